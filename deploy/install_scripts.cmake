# Run by `cmake --install` and cpack: writes the interface program with the
# path of vorfilter under the prefix being installed to.
if(IS_ABSOLUTE "${vorprint_bindir}")
  set(VORPRINT_FILTER "${vorprint_bindir}/vorfilter")
else()
  set(VORPRINT_FILTER "${CMAKE_INSTALL_PREFIX}/${vorprint_bindir}/vorfilter")
endif()

macro(vorprint_install_script source destination)
  message(STATUS "Installing: $ENV{DESTDIR}${destination}")
  configure_file("${vorprint_deploy_source}/${source}" "$ENV{DESTDIR}${destination}" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}")
endmacro()

vorprint_install_script(vorprint-interface.in
                        "${CMAKE_INSTALL_PREFIX}/${vorprint_datadir}/vorprint/vorprint-interface")
