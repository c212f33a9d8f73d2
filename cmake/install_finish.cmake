# Run last by `cmake --install` and cpack, over the files this installation
# has put in place (whichever rules installed them): compresses the manual
# pages with `gzip -9n`, as Debian's man expects them, and with --strip (as
# cpack installs for the package) strips every ELF file as Debian's packages
# ship them. Only files of this installation are touched, never others
# under the prefix.
set(vorprint_entries ${CMAKE_INSTALL_MANIFEST_FILES})
list(REMOVE_DUPLICATES vorprint_entries)
set(vorprint_manifest "")
# cpack, with CPACK_SET_DESTDIR, installs under DESTDIR and records the
# paths without it; a plain `cmake --install` with DESTDIR records them with
# it, and the scripts of deploy/ record theirs without. A path is taken as
# it stands only when it already lies under DESTDIR: one that exists
# outside (the installed package's own /usr/bin/vorset, say) is never
# touched.
set(vorprint_destdir "$ENV{DESTDIR}")
string(REGEX REPLACE "/+$" "" vorprint_destdir "${vorprint_destdir}")
foreach(entry IN LISTS vorprint_entries)
  set(file "${entry}")
  if(NOT vorprint_destdir STREQUAL "")
    string(FIND "${entry}" "${vorprint_destdir}/" at)
    if(NOT at EQUAL 0)
      set(file "${vorprint_destdir}${entry}")
    endif()
  endif()
  if(IS_SYMLINK "${file}" OR NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    list(APPEND vorprint_manifest "${entry}")
  elseif(file MATCHES "/${vorprint_mandir}/man[1-9]/[^/]+\\.[1-9][a-z]*$")
    message(STATUS "Compressing: ${file}")
    execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip -9n ${file} failed")
    endif()
    list(APPEND vorprint_manifest "${entry}.gz")
  else()
    list(APPEND vorprint_manifest "${entry}")
    if(CMAKE_INSTALL_DO_STRIP)
      file(READ "${file}" magic LIMIT 4 HEX)
      if(magic STREQUAL "7f454c46")
        message(STATUS "Stripping: ${file}")
        execute_process(COMMAND "${vorprint_strip}" --remove-section=.comment
                                --remove-section=.note --strip-unneeded "${file}"
                        RESULT_VARIABLE failed)
        if(failed)
          message(FATAL_ERROR "${vorprint_strip} ${file} failed")
        endif()
      endif()
    endif()
  endif()
endforeach()
set(CMAKE_INSTALL_MANIFEST_FILES "${vorprint_manifest}")
