# Run by CPack in its staging folder, before each package is made: manual
# pages go in compressed, as Debian and Fedora policy both ask, and for the
# .deb the changelog too (gzip -n: no name or time stamp, so that builds
# repeat).
file(GLOB_RECURSE staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file IN LISTS staged)
    if(file MATCHES "/share/man/man[1-9]/[^/]+\\.[1-9]$" OR
       (CPACK_GENERATOR STREQUAL "DEB" AND file MATCHES "/share/doc/[^/]+/changelog$"))
        execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "gzip ${file} failed")
        endif()
    endif()
endforeach()
