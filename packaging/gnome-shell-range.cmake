# Prints the GNOME Shell releases the module extension says it works with
# (its metadata.json's shell-version), as "LOWEST NEXT": the lowest major
# release, and the first above the highest. The distributions' packages of
# the extension depend on GNOME Shell in that range, taken from the one list
# that GNOME Shell itself checks.
#
#   cmake [-DMETADATA=gnome-shell/module/metadata.json] -P packaging/gnome-shell-range.cmake
if(NOT METADATA)
    set(METADATA ${CMAKE_CURRENT_LIST_DIR}/../gnome-shell/module/metadata.json)
endif()
file(READ ${METADATA} metadata)
string(JSON count ERROR_VARIABLE failed LENGTH "${metadata}" shell-version)
if(failed OR count EQUAL 0)
    message(FATAL_ERROR "${METADATA}: no shell-version list (${failed})")
endif()
math(EXPR last "${count} - 1")
set(lowest "")
set(highest "")
foreach(index RANGE ${last})
    string(JSON version GET "${metadata}" shell-version ${index})
    # A major release (48), as GNOME Shell 40 and later name theirs.
    if(NOT version MATCHES "^[1-9][0-9]*$")
        message(FATAL_ERROR "${METADATA}: shell-version ${version} is not a major release")
    endif()
    if(lowest STREQUAL "" OR version LESS lowest)
        set(lowest ${version})
    endif()
    if(highest STREQUAL "" OR version GREATER highest)
        set(highest ${version})
    endif()
endforeach()
math(EXPR next "${highest} + 1")
# A range says every release in it: a list with a hole (45, 47) is refused.
math(EXPR span "${next} - ${lowest}")
if(NOT span EQUAL count)
    message(FATAL_ERROR "${METADATA}: shell-version is not one run of releases from ${lowest} to ${highest}")
endif()
# To standard output: message() writes to standard error.
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${lowest} ${next}")
