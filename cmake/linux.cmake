# The native Linux tool and the test suite.
include(CTest)
include(cmake/gnome-shell.cmake)

# The sanitize preset: every hostile reply, property and socket the tests
# try is a memory-safety test too.
option(FGPID_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(FGPID_SANITIZE)
    # GCC warns of uninitialized values it cannot prove set once the
    # sanitizers' checks are in the way (in <regex>, say): noise, not findings.
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
        -Wno-maybe-uninitialized)
    add_link_options(-fsanitize=address,undefined)
endif()

add_library(fgpid_report OBJECT src/programs/fgpid.cpp src/common/lines.cpp)
target_include_directories(fgpid_report PUBLIC src)

find_package(PkgConfig REQUIRED)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-res)
# Headers only: libdbus-1 is loaded at run time, in Wayland sessions alone;
# libwayland-client too, and only where a compositor's socket accepts.
pkg_check_modules(DBUS REQUIRED dbus-1)
pkg_check_modules(WAYLAND REQUIRED wayland-client)
find_package(RapidJSON 1.1 REQUIRED)

# A run is over in a few milliseconds, so loading shared libraries is a good
# part of its cost: the X libraries (libxcb drags in libXau, libXdmcp and
# through it libbsd and libmd) and the C++ runtime are linked in statically,
# which leaves only the C library to load.
# The desktops, shared by fgpid and fgpid-watch.
# The wires first, then the desktops in the order they are asked, then the order itself.
add_library(fgpid_desktops OBJECT src/common/deadline.cpp
    src/linux/wire/ipc.cpp src/linux/wire/event_lines.cpp src/linux/wire/json.cpp
    src/linux/wire/dbus_library.cpp src/linux/wire/dbus.cpp src/linux/wire/dbus_messages.cpp
    src/linux/wire/x_protocol.cpp src/linux/wire/wayland.cpp src/linux/wire/wayland_protocols.cpp
    src/linux/desktops/sway/sway.cpp src/linux/desktops/sway/tree.cpp src/linux/desktops/sway/follower.cpp
    src/linux/desktops/hyprland/hyprland.cpp
    src/linux/desktops/niri/niri.cpp src/linux/desktops/niri/follower.cpp
    src/linux/desktops/wayfire/wayfire.cpp src/linux/desktops/wayfire/follower.cpp
    src/linux/desktops/gnome_shell/gnome_shell.cpp
    src/linux/desktops/gnome_shell/extension_state.cpp
    src/linux/desktops/kwin/kwin.cpp src/linux/desktops/kwin/follower.cpp src/linux/desktops/kwin/script.cpp
    src/linux/desktops/toplevels/toplevels.cpp src/linux/desktops/toplevels/lists.cpp src/linux/desktops/toplevels/cosmic.cpp
    src/linux/desktops/toplevels/follower.cpp
    src/linux/desktops/x11/server.cpp src/linux/desktops/x11/active_window.cpp src/linux/desktops/x11/owner.cpp
    src/linux/desktops/x11/names.cpp src/linux/desktops/x11/follower.cpp
    src/linux/desktop_order.cpp)
target_compile_options(fgpid_desktops PRIVATE -fno-exceptions -fno-rtti ${XCB_STATIC_CFLAGS_OTHER})
target_include_directories(fgpid_desktops PRIVATE src)
target_include_directories(fgpid_desktops SYSTEM PRIVATE
    ${XCB_STATIC_INCLUDE_DIRS} ${RapidJSON_INCLUDE_DIRS} ${DBUS_INCLUDE_DIRS} ${WAYLAND_INCLUDE_DIRS})

# Distributions turn this off: they link every program against the shared
# libraries they ship, so that one update of a library mends them all (and
# Fedora has no static libxcb).
option(FGPID_STATIC_LIBRARIES "Link the X libraries and the C++ runtime into the programs" ON)

# Links target against the X libraries, as described above.
function(fgpid_link_x target)
    if(FGPID_STATIC_LIBRARIES)
        target_link_directories(${target} PRIVATE ${XCB_STATIC_LIBRARY_DIRS})
        target_link_libraries(${target} PRIVATE -Wl,-Bstatic ${XCB_STATIC_LIBRARIES} -Wl,-Bdynamic)
        target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed)
    else()
        target_link_libraries(${target} PRIVATE PkgConfig::XCB)
        target_link_options(${target} PRIVATE -Wl,--as-needed)
    endif()
endfunction()

# A program of the desktops, linked as described above.
function(fgpid_program name)
    add_executable(${name} ${ARGN} $<TARGET_OBJECTS:fgpid_desktops>)
    target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti)
    target_include_directories(${name} PRIVATE src)
    fgpid_link_x(${name})
endfunction()

fgpid_program(fgpid)
target_link_libraries(fgpid PRIVATE fgpid_report)
# Each time the answer changes, a line: the desktops push their changes.
fgpid_program(fgpid-watch src/programs/fgpid_watch.cpp src/common/lines.cpp src/common/settling.cpp)

# The benchmark's floors: sway's reply alone, and the X server's answers to
# fgpid's requests, linked as fgpid is so that the two differ in the checks
# and the code around the requests alone.
add_executable(fgpid_sway_reply bench/floors/sway_reply.cpp)
# The same for a compositor without an IPC: a bare client of its toplevel lists.
pkg_check_modules(WAYLAND_CLIENT_LINKED REQUIRED IMPORTED_TARGET wayland-client)
add_executable(fgpid_toplevels_floor bench/floors/toplevels_floor.cpp src/linux/wire/wayland_protocols.cpp)
target_include_directories(fgpid_toplevels_floor PRIVATE src)
target_link_libraries(fgpid_toplevels_floor PRIVATE PkgConfig::WAYLAND_CLIENT_LINKED)
add_executable(fgpid_x11_requests bench/floors/x11_requests.cpp)
target_compile_options(fgpid_x11_requests PRIVATE ${XCB_STATIC_CFLAGS_OTHER})
target_include_directories(fgpid_x11_requests SYSTEM PRIVATE ${XCB_STATIC_INCLUDE_DIRS})
fgpid_link_x(fgpid_x11_requests)

if(BUILD_TESTING)
    find_package(GTest REQUIRED)
    include(GoogleTest)

    set(FGPID_WINDOWS_DIR "${CMAKE_SOURCE_DIR}/build/windows"
        CACHE PATH "Build folder of the windows preset, whose programs the Wine tests run")

    add_library(fgpid_test_support STATIC tests/support/process.cpp tests/support/background.cpp
        tests/support/files.cpp tests/support/stream.cpp
        tests/support/stand_in.cpp tests/support/event_stand_in.cpp tests/support/x11/xvfb.cpp
        tests/support/dbus/desktop_session.cpp tests/support/sway/sway_session.cpp
        tests/support/wayfire/wayfire_session.cpp tests/support/toplevels/toplevel_session.cpp
        tests/support/user_compositor.cpp tests/support/windows/wine_session.cpp)
    target_include_directories(fgpid_test_support PUBLIC tests)
    target_compile_definitions(fgpid_test_support PRIVATE
        TEST_EXTENSIONS="${CMAKE_SOURCE_DIR}/tests/support/gnome_shell/extensions" GNOME_EXTENSIONS="${CMAKE_SOURCE_DIR}/gnome-shell"
        PICK_GNOME_EXTENSION="${CMAKE_CURRENT_BINARY_DIR}/pick-gnome-extension")
    find_package(Threads REQUIRED)
    pkg_check_modules(DBUS_LINKED REQUIRED IMPORTED_TARGET dbus-1)
    target_link_libraries(fgpid_test_support PUBLIC Threads::Threads PRIVATE PkgConfig::DBUS_LINKED)

    # The tests' fixtures that check as they go, with GoogleTest's expectations.
    add_library(fgpid_test_fixtures STATIC tests/support/watch_stand_in.cpp tests/support/watch_start.cpp)
    target_link_libraries(fgpid_test_fixtures PUBLIC fgpid_test_support GTest::gtest)
    target_compile_definitions(fgpid_test_fixtures PRIVATE FGPID_WATCH="$<TARGET_FILE:fgpid-watch>")

    # The report linked against a desktop of the test's choosing.
    add_executable(fgpid_fake tests/report/fake_desktop.cpp)
    target_link_libraries(fgpid_fake PRIVATE fgpid_report)

    # A GoogleTest program tests/FOLDER/NAME.cpp, named NAME, its tests each a CTest test. Every
    # one gets the paths of the tool and the X fixture client. SOURCES names the program's other
    # parts (beside tests/FOLDER/NAME.cpp, relative to tests/).
    function(fgpid_test path)
        cmake_parse_arguments(PARSE_ARGV 1 ARG "" "LABEL;LOCK" "DEFINITIONS;SOURCES")
        get_filename_component(name ${path} NAME)
        list(TRANSFORM ARG_SOURCES PREPEND tests/)
        add_executable(${name} tests/${path}.cpp ${ARG_SOURCES})
        target_link_libraries(${name} PRIVATE fgpid_test_fixtures GTest::gtest_main)
        target_compile_definitions(${name} PRIVATE
            FGPID="$<TARGET_FILE:fgpid>" FGPID_WATCH="$<TARGET_FILE:fgpid-watch>" X11_CLIENT="$<TARGET_FILE:x11_client>"
            ${ARG_DEFINITIONS})
        add_dependencies(${name} fgpid fgpid-watch x11_client fgpid_fake)
        set(lock)
        if(ARG_LOCK)
            set(lock RESOURCE_LOCK ${ARG_LOCK})
        endif()
        gtest_discover_tests(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 600 ${lock})
    endfunction()

    add_executable(x11_client tests/support/x11/client.cpp tests/support/x11/windows.cpp tests/support/x11/focus.cpp)
    target_include_directories(x11_client PRIVATE tests)
    target_compile_options(x11_client PRIVATE ${XCB_CFLAGS_OTHER})
    target_link_libraries(x11_client PRIVATE PkgConfig::XCB)

    fgpid_test(report/report_test LABEL report DEFINITIONS FGPID_FAKE="$<TARGET_FILE:fgpid_fake>")
    # When fgpid-watch writes a line, on a clock of the test's own.
    add_executable(settling_test tests/common/settling_test.cpp src/common/settling.cpp)
    target_include_directories(settling_test PRIVATE src)
    target_link_libraries(settling_test PRIVATE GTest::gtest_main)
    gtest_discover_tests(settling_test PROPERTIES LABELS watch)
    fgpid_test(x11/x11_test LABEL x11 SOURCES x11/x11_failures.cpp)
    fgpid_test(sway/sway_test LABEL sway)
    fgpid_test(hyprland/hyprland_test LABEL hyprland)
    fgpid_test(niri/niri_test LABEL niri)
    fgpid_test(x11/watch_x11_test LABEL x11 SOURCES x11/watch_x11_switching.cpp)
    fgpid_test(sway/watch_sway_test LABEL sway)
    fgpid_test(hyprland/watch_hyprland_test LABEL hyprland SOURCES hyprland/watch_hyprland_hostile.cpp)
    fgpid_test(niri/watch_niri_test LABEL niri SOURCES niri/watch_niri_x.cpp)
    fgpid_test(wayfire/wayfire_test LABEL wayfire)
    fgpid_test(wayfire/watch_wayfire_test LABEL wayfire)
    # A real Wayfire 0.10: only in script/wayfire's Debian unstable root.
    fgpid_test(wayfire/wayfire_session_test LABEL wayfire-session)
    # Real labwc 0.20 and phoc 0.58: only in script/wayfire's root, beside Wayfire.
    fgpid_test(toplevels/toplevel_session_test LABEL toplevel-session)
    # The benchmark's rows for them, in the same root (script/wayfire bench).
    add_executable(fgpid_bench_toplevels bench/rows/toplevels.cpp)
    target_link_libraries(fgpid_bench_toplevels PRIVATE fgpid_test_support)
    target_compile_definitions(fgpid_bench_toplevels PRIVATE FGPID="$<TARGET_FILE:fgpid>"
        TOPLEVELS_FLOOR="$<TARGET_FILE:fgpid_toplevels_floor>")
    add_dependencies(fgpid_bench_toplevels fgpid fgpid_toplevels_floor)
    add_executable(silent_resolver tests/common/silent_resolver.cpp)
    add_executable(dbus_stand_in tests/support/dbus/stand_in.cpp tests/support/dbus/gnome_watch.cpp
        tests/support/dbus/bus_in_front.cpp)
    target_include_directories(dbus_stand_in PRIVATE tests)
    # A Wayland compositor that speaks the toplevel protocols, for the tests.
    pkg_check_modules(WAYLAND_SERVER REQUIRED IMPORTED_TARGET wayland-server)
    add_executable(wayland_stand_in tests/support/toplevels/stand_in.cpp tests/support/toplevels/protocols.cpp
        tests/support/toplevels/cosmic.cpp tests/support/toplevels/x_relay.cpp src/linux/wire/wayland_protocols.cpp)
    target_include_directories(wayland_stand_in PRIVATE src tests)
    target_link_libraries(wayland_stand_in PRIVATE PkgConfig::WAYLAND_SERVER PkgConfig::XCB)
    target_link_libraries(dbus_stand_in PRIVATE PkgConfig::DBUS_LINKED)
    fgpid_test(kwin/kwin_test LABEL kwin DEFINITIONS DBUS_STAND_IN="$<TARGET_FILE:dbus_stand_in>")
    fgpid_test(gnome_shell/gnome_shell_test LABEL gnome-shell DEFINITIONS DBUS_STAND_IN="$<TARGET_FILE:dbus_stand_in>")
    add_dependencies(kwin_test dbus_stand_in)
    add_dependencies(gnome_shell_test dbus_stand_in)
    fgpid_test(kwin/watch_kwin_test LABEL kwin DEFINITIONS DBUS_STAND_IN="$<TARGET_FILE:dbus_stand_in>"
        FGPID_WATCH="$<TARGET_FILE:fgpid-watch>")
    fgpid_test(gnome_shell/watch_gnome_shell_test LABEL gnome-shell DEFINITIONS DBUS_STAND_IN="$<TARGET_FILE:dbus_stand_in>"
        FGPID_WATCH="$<TARGET_FILE:fgpid-watch>")
    add_dependencies(watch_kwin_test dbus_stand_in fgpid-watch)
    add_dependencies(watch_gnome_shell_test dbus_stand_in fgpid-watch)
    # The benchmark's fgpid-watch rows for KDE Plasma and GNOME, on the tests' sessions.
    add_executable(fgpid_bench_watch_dbus bench/rows/watch_dbus.cpp)
    target_link_libraries(fgpid_bench_watch_dbus PRIVATE fgpid_test_support PkgConfig::XCB PkgConfig::DBUS_LINKED)
    target_compile_definitions(fgpid_bench_watch_dbus PRIVATE FGPID="$<TARGET_FILE:fgpid>"
        FGPID_WATCH="$<TARGET_FILE:fgpid-watch>" X11_CLIENT="$<TARGET_FILE:x11_client>")
    add_dependencies(fgpid_bench_watch_dbus fgpid fgpid-watch x11_client)
    fgpid_test(toplevels/toplevels_test LABEL toplevels DEFINITIONS WAYLAND_STAND_IN="$<TARGET_FILE:wayland_stand_in>")
    add_dependencies(toplevels_test wayland_stand_in)
    fgpid_test(toplevels/cosmic_test LABEL toplevels DEFINITIONS WAYLAND_STAND_IN="$<TARGET_FILE:wayland_stand_in>")
    add_dependencies(cosmic_test wayland_stand_in)
    fgpid_test(common/deadline_test LABEL deadline DEFINITIONS SILENT_RESOLVER="$<TARGET_FILE:silent_resolver>")
    # Sockets and links of another user's where fgpid looks in /tmp.
    fgpid_test(wire/other_users_test LABEL other-users)
    add_dependencies(deadline_test silent_resolver)
    # Each package test runs CPack, which builds in the build tree: one at a time.
    fgpid_test(packages/install_test LABEL install LOCK build_tree SOURCES packages/packages.cpp
        DEFINITIONS BUILD_DIR="${CMAKE_BINARY_DIR}" MAN_PAGE="${CMAKE_SOURCE_DIR}/doc/fgpid.1"
        WATCH_MAN_PAGE="${CMAKE_SOURCE_DIR}/doc/fgpid-watch.1"
        RPMLINT_CONFIG="${CMAKE_SOURCE_DIR}/tests/packages/rpmlint.toml" SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        GNOME_EXTENSIONS="${CMAKE_SOURCE_DIR}/gnome-shell")
    fgpid_test(windows/wine_test LABEL wine DEFINITIONS
        FGPID_EXE="${FGPID_WINDOWS_DIR}/fgpid.exe"
        FGPID_WATCH_EXE="${FGPID_WINDOWS_DIR}/fgpid-watch.exe"
        FGPID_WINDOW_EXE="${FGPID_WINDOWS_DIR}/fgpid_window.exe"
        FGPID_SHOWN_PROGRAM_TEST_EXE="${FGPID_WINDOWS_DIR}/fgpid_shown_program_test.exe"
        FGPID_WINDOWS_DIR="${FGPID_WINDOWS_DIR}"
        OBJDUMP_NAME="i686-w64-mingw32-objdump")
    fgpid_test(windows/watch_wine_test LABEL wine DEFINITIONS
        FGPID_WATCH_EXE="${FGPID_WINDOWS_DIR}/fgpid-watch.exe"
        FGPID_WINDOW_EXE="${FGPID_WINDOWS_DIR}/fgpid_window.exe")

    # The benchmark of following Hyprland and niri, on the tests' stand-ins.
    add_executable(fgpid_watch_bench bench/rows/watch_stand_ins.cpp)
    target_link_libraries(fgpid_watch_bench PRIVATE fgpid_test_support)
    # The benchmark of fgpid-watch and its peers on X11 and sway: latency and cost of a change.
    add_executable(fgpid_watch_latency bench/rows/watch_latency.cpp)
    target_link_libraries(fgpid_watch_latency PRIVATE fgpid_test_support PkgConfig::XCB)

    # The benchmark, once, quickly: so that it keeps working.
    add_test(NAME bench_quick COMMAND ${CMAKE_SOURCE_DIR}/bench/run --quick
        --markdown ${CMAKE_CURRENT_BINARY_DIR}/bench-quick.md --plot ${CMAKE_CURRENT_BINARY_DIR}/bench-quick.png)
    set_tests_properties(bench_quick PROPERTIES LABELS bench TIMEOUT 900 RUN_SERIAL TRUE)
endif()
