# The Debian package `vorprint`: `cpack -G DEB` in the build directory.
# It holds what `cmake --install` installs, under /usr; its postinst gives
# vorfilter its last-request directory, owned by lp with mode 0755.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorprint)
set(CPACK_PACKAGE_VENDOR "vorprint")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host software for the network print server")
set(CPACK_PACKAGE_DESCRIPTION
    "The network print server takes print jobs over TCP/IP and passes them to
the printers on its four ports. This package holds the software for the
machines that print through it: vorset checks a positional settings file
and sends it to the print server over its configuration exchange; the
spooler filter vorfilter sends a job to the print server with a banner page
once per request; the CUPS backend vorprint and a System V interface
program run vorfilter for a spooler's queues; and voremu emulates the print
server, for trying settings and queues without one at hand.")
# Installed under DESTDIR with the prefix /usr itself, whatever the build's
# own prefix, so that the scripts that name vorfilter by its path name
# /usr/bin/vorfilter. The README's package build is configured with
# CMAKE_INSTALL_PREFIX /usr too, so that whatever is compiled from the
# prefix agrees with where the package puts the files.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The project's own contact: a reserved domain, so that it names nobody.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "vorprint developers <vorprint@localhost.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Stripped binaries, as Debian ships them (install_finish.cmake strips every
# ELF file that the install rules put in the package).
set(CPACK_STRIP_FILES ON)
# vorfilter starts the system's banner command for the big letters of the
# banner page. The backend is built against libcups2's headers and speaks its
# side channel with the filters that CUPS's library runs, but links no part
# of it (loading it was most of a small job), so dpkg-shlibdeps no longer
# finds it: it is stated here.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "sysvbanner, libcups2")
find_program(VORPRINT_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VORPRINT_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

set(vorprint_debian_dir ${PROJECT_BINARY_DIR}/debian)
# Where postinst lists the directories it made, for postrm's purge.
set(VORPRINT_MADE_LIST /var/lib/vorprint/postinst-directories)

# The copyright file in the machine-readable format and, for a package
# without a separate upstream, the changelog as changelog.gz; both in the
# package's documentation directory.
add_custom_command(
  OUTPUT ${vorprint_debian_dir}/changelog.gz
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/deploy/debian/changelog > ${vorprint_debian_dir}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/deploy/debian/changelog
  COMMENT "Compressing the package's changelog")
add_custom_target(vorprint_changelog ALL DEPENDS ${vorprint_debian_dir}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/copyright ${vorprint_debian_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Last of all install rules: compress the manual pages, strip the binaries.
install(CODE "set(vorprint_mandir \"${CMAKE_INSTALL_MANDIR}\")
set(vorprint_strip \"${CMAKE_STRIP}\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_finish.cmake)
# The check that both scripts make before they act on a directory, written once.
set(vorprint_roots_own_path ${PROJECT_SOURCE_DIR}/deploy/debian/roots_own_path.sh)
file(READ ${vorprint_roots_own_path} VORPRINT_ROOTS_OWN_PATH)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vorprint_roots_own_path})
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
