# The Debian package `vorprint`: `cpack -G DEB` in the build directory.
# It holds what `cmake --install` installs, under /usr; its postinst gives
# vorfilter its last-request directory, owned by lp with mode 0755.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorprint)
set(CPACK_PACKAGE_VENDOR "vorprint")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Host software for the network print server: vorset, vorfilter, a CUPS backend")
# Installed under DESTDIR with the prefix /usr itself, whatever the build's
# own prefix, so that the scripts that name vorfilter by its path name
# /usr/bin/vorfilter.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "vorprint maintainers <root@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# vorfilter starts the system's banner command for the big letters of the
# banner page.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "sysvbanner")
find_program(VORPRINT_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VORPRINT_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

set(vorprint_debian_dir ${PROJECT_BINARY_DIR}/debian)
foreach(script postinst postrm)
  configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/${script}.in
                 ${vorprint_debian_dir}/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${vorprint_debian_dir}/postinst ${vorprint_debian_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
