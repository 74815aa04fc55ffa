# What `cmake --install` puts under the prefix, and the packages CPack makes
# of it: a .deb and an .rpm of the native tool, a .zip of the Windows program.
set(CPACK_PACKAGE_NAME fgpid)
set(CPACK_PACKAGE_VENDOR "The fgpid developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "print the process id of the window in the foreground")
set(CPACK_PACKAGE_CONTACT "The fgpid developers <fgpid@users.noreply.github.com>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://github.com/fgpid/fgpid")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${CMAKE_SOURCE_DIR}/README.md)

if(WIN32)
    install(TARGETS fgpid fgpid-watch RUNTIME DESTINATION .)
    install(FILES README.md LICENSE DESTINATION .)

    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME win32)
else()
    include(GNUInstallDirs)
    install(TARGETS fgpid fgpid-watch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES doc/fgpid.1 doc/fgpid-watch.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES README.md LICENSE doc/copyright doc/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
    # Where the README's links lead: the desktops in detail, the benchmark,
    # the testing records.
    install(FILES doc/desktops.md doc/benchmark.md doc/testing.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc)

    set(CPACK_GENERATOR DEB RPM)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_STRIP_FILES ON)
    set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/compress_docs.cmake)
    set(description
        "fgpid asks the desktop which window is in the foreground and which process\n"
        "owns it, and prints that process id. With no window in the foreground it says\n"
        "so, with exit status 1.\n"
        "It answers on X11 desktops, from the X server's own record of the client, and\n"
        "in sway, Hyprland, niri, Wayfire, KDE Plasma and GNOME sessions and on\n"
        "compositors that list their windows to clients (labwc, phoc), from the\n"
        "compositor.\n"
        "fgpid-watch writes the same answer again each time it changes, as the\n"
        "desktop announces it, for time trackers and focus loggers.")
    string(REPLACE ";" "" description "${description}")

    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # Depends: from the shared libraries the tool links (dpkg-shlibdeps).
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${description}")
    # Loaded at run time, libdbus-1 in KDE Plasma and GNOME Wayland sessions
    # alone, libwayland-client on the compositors without an IPC of their
    # own, so dpkg-shlibdeps cannot see them.
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libdbus-1-3, libwayland-client0")

    set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
    set(CPACK_RPM_PACKAGE_SUMMARY "Print the process id of the window in the foreground")
    set(CPACK_RPM_PACKAGE_LICENSE MIT)
    set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
    set(CPACK_RPM_PACKAGE_URL "${CPACK_PACKAGE_HOMEPAGE_URL}")
    set(CPACK_RPM_PACKAGE_DESCRIPTION "${description}")
    set(CPACK_RPM_PACKAGE_RELEASE 1)
    # Requires: from the binary, as for the .deb (rpm's own dependency finder).
    set(CPACK_RPM_PACKAGE_AUTOREQ ON)
    set(CPACK_RPM_PACKAGE_AUTOPROV OFF)
    set(CPACK_RPM_PACKAGE_SUGGESTS "libdbus-1.so.3()(64bit), libwayland-client.so.0()(64bit)")
    set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${CPACK_PACKAGE_CONTACT}")
    # The filesystem package owns these.
    set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1)
endif()

include(CPack)
