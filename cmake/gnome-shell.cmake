# The GNOME Shell extension that names the focused window to fgpid. GNOME
# Shell 43 and 44 load only the format before ES modules (legacy/), 45 and
# later only the module (module/); one file cannot serve both.
include(GNUInstallDirs)
set(FGPID_GNOME_EXTENSION_UUID fgpid@fgpid.github.io)

# `cmake --install` puts the format of the GNOME Shell found here, looked up
# on every configure (GNOME Shell may come or change between two), unless
# FGPID_GNOME_EXTENSION names one; without a GNOME Shell, the module.
set(FGPID_GNOME_EXTENSION "" CACHE STRING
    "The GNOME Shell extension to install: legacy (GNOME Shell 43-44), module (45 and later), or empty for the one of the GNOME Shell found")
set_property(CACHE FGPID_GNOME_EXTENSION PROPERTY STRINGS "" legacy module)
if(FGPID_GNOME_EXTENSION STREQUAL "")
    find_program(GNOME_SHELL gnome-shell)
    set(gnome_extension module)
    set(gnome_shell_version "")
    if(GNOME_SHELL)
        execute_process(COMMAND ${GNOME_SHELL} --version OUTPUT_VARIABLE gnome_shell_version ERROR_QUIET TIMEOUT 10)
        if(gnome_shell_version MATCHES "GNOME Shell ([0-9]+)" AND CMAKE_MATCH_1 LESS 45)
            set(gnome_extension legacy)
        endif()
    endif()
    string(STRIP "${gnome_shell_version}" gnome_shell_version)
    if(gnome_shell_version STREQUAL "")
        set(gnome_shell_version "no GNOME Shell found")
    endif()
    message(STATUS "GNOME Shell extension: ${gnome_extension} (${gnome_shell_version})")
elseif(FGPID_GNOME_EXTENSION MATCHES "^(legacy|module)$")
    set(gnome_extension ${FGPID_GNOME_EXTENSION})
else()
    message(FATAL_ERROR "FGPID_GNOME_EXTENSION is legacy, module or empty, not ${FGPID_GNOME_EXTENSION}")
endif()
# In a component of its own, which the packages leave out.
install(FILES gnome-shell/${gnome_extension}/extension.js gnome-shell/${gnome_extension}/metadata.json
    DESTINATION ${CMAKE_INSTALL_DATADIR}/gnome-shell/extensions/${FGPID_GNOME_EXTENSION_UUID}
    COMPONENT gnome_extension_of_this_build)

# Both formats, and the script that puts the one of the GNOME Shell there in
# place: the packages run it when installed and whenever GNOME Shell is
# installed, upgraded or removed after them; after `cmake --install`, run it
# when GNOME Shell changes.
install(DIRECTORY gnome-shell/legacy gnome-shell/module DESTINATION ${CMAKE_INSTALL_DATADIR}/fgpid/gnome-shell)
file(RELATIVE_PATH picker_to_datadir /${CMAKE_INSTALL_LIBEXECDIR}/fgpid /${CMAKE_INSTALL_DATADIR})
configure_file(gnome-shell/pick-extension.in pick-gnome-extension @ONLY)
install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/pick-gnome-extension DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/fgpid)

# The packages: everything but the build's own choice, and the maintainer
# scripts that run the picker (packaging/).
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};${CMAKE_INSTALL_DEFAULT_COMPONENT_NAME};/")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/deb/postinst ${CMAKE_SOURCE_DIR}/packaging/deb/prerm
    ${CMAKE_SOURCE_DIR}/packaging/deb/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${CMAKE_SOURCE_DIR}/packaging/rpm/post)
# CPack RPM has no setting for triggers, but it pastes a script file into
# the .spec file as it is: the trigger sections follow the %preun script there.
file(READ packaging/rpm/preun rpm_preun)
file(READ packaging/rpm/triggers rpm_triggers)
file(CONFIGURE OUTPUT rpm-preun-and-triggers CONTENT "${rpm_preun}\n${rpm_triggers}" @ONLY)
set(CPACK_RPM_PRE_UNINSTALL_SCRIPT_FILE ${CMAKE_CURRENT_BINARY_DIR}/rpm-preun-and-triggers)
