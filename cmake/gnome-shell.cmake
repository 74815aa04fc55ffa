# The GNOME Shell extension that names the focused window to fgpid.
include(GNUInstallDirs)

# Installed where GNOME Shell looks for system-wide extensions:
# in the format before ES modules for GNOME Shell 43 and 44, as a module
# for 45 and later. By default the one for the GNOME Shell found here.
find_program(GNOME_SHELL gnome-shell)
set(gnome_extension_default module)
if(GNOME_SHELL)
    execute_process(COMMAND ${GNOME_SHELL} --version OUTPUT_VARIABLE gnome_shell_version ERROR_QUIET)
    if(gnome_shell_version MATCHES "GNOME Shell ([0-9]+)" AND CMAKE_MATCH_1 LESS 45)
        set(gnome_extension_default legacy)
    endif()
endif()
set(FGPID_GNOME_EXTENSION ${gnome_extension_default} CACHE STRING
    "Which GNOME Shell extension to install: legacy (GNOME Shell 43-44) or module (45 and later)")
set_property(CACHE FGPID_GNOME_EXTENSION PROPERTY STRINGS legacy module)
if(NOT FGPID_GNOME_EXTENSION MATCHES "^(legacy|module)$")
    message(FATAL_ERROR "FGPID_GNOME_EXTENSION is legacy or module, not ${FGPID_GNOME_EXTENSION}")
endif()
set(FGPID_GNOME_EXTENSION_UUID fgpid@fgpid.github.io)
install(FILES gnome-shell/${FGPID_GNOME_EXTENSION}/extension.js gnome-shell/${FGPID_GNOME_EXTENSION}/metadata.json
    DESTINATION ${CMAKE_INSTALL_DATADIR}/gnome-shell/extensions/${FGPID_GNOME_EXTENSION_UUID})
