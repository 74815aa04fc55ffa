# The native Linux tool and the test suite.
include(CTest)

add_library(fgpid_report OBJECT src/report.cpp)
target_include_directories(fgpid_report PUBLIC src)

find_package(PkgConfig REQUIRED)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-res)
find_package(nlohmann_json 3.9 REQUIRED)

# A run is over in a few milliseconds, so loading shared libraries is a good
# part of its cost: the X libraries (libxcb drags in libXau, libXdmcp and
# through it libbsd and libmd) and the C++ runtime are linked in statically,
# which leaves only the C library to load.
add_executable(fgpid src/linux.cpp src/x11.cpp src/sway.cpp)
target_compile_options(fgpid PRIVATE -fno-exceptions -fno-rtti ${XCB_STATIC_CFLAGS_OTHER})
target_include_directories(fgpid PRIVATE ${XCB_STATIC_INCLUDE_DIRS})
target_link_directories(fgpid PRIVATE ${XCB_STATIC_LIBRARY_DIRS})
target_link_libraries(fgpid PRIVATE fgpid_report nlohmann_json::nlohmann_json
    -Wl,-Bstatic ${XCB_STATIC_LIBRARIES} -Wl,-Bdynamic)
target_link_options(fgpid PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed)

# The benchmark's floor for sway: the compositor's reply alone.
add_executable(fgpid_sway_reply bench/sway_reply.cpp)

if(BUILD_TESTING)
    find_package(GTest REQUIRED)
    include(GoogleTest)

    set(FGPID_WINDOWS_DIR "${CMAKE_SOURCE_DIR}/build/windows"
        CACHE PATH "Build folder of the windows preset, whose programs the Wine tests run")

    add_library(fgpid_test_support STATIC tests/support/process.cpp tests/support/xvfb.cpp tests/support/stand_in.cpp)
    target_include_directories(fgpid_test_support PUBLIC tests)
    find_package(Threads REQUIRED)
    target_link_libraries(fgpid_test_support PUBLIC Threads::Threads)

    # The report linked against a desktop of the test's choosing.
    add_executable(fgpid_fake tests/fake_desktop.cpp)
    target_link_libraries(fgpid_fake PRIVATE fgpid_report)

    add_executable(report_test tests/report_test.cpp)
    target_link_libraries(report_test PRIVATE fgpid_test_support GTest::gtest_main)
    target_compile_definitions(report_test PRIVATE FGPID_FAKE="$<TARGET_FILE:fgpid_fake>")
    add_dependencies(report_test fgpid_fake)
    gtest_discover_tests(report_test)

    add_executable(x11_client tests/x11/client.cpp)
    target_compile_options(x11_client PRIVATE ${XCB_CFLAGS_OTHER})
    target_link_libraries(x11_client PRIVATE PkgConfig::XCB)

    add_executable(x11_test tests/x11_test.cpp)
    target_link_libraries(x11_test PRIVATE fgpid_test_support GTest::gtest_main)
    target_compile_definitions(x11_test PRIVATE
        FGPID="$<TARGET_FILE:fgpid>" X11_CLIENT="$<TARGET_FILE:x11_client>")
    add_dependencies(x11_test fgpid x11_client)
    gtest_discover_tests(x11_test PROPERTIES LABELS x11)

    add_executable(sway_test tests/sway_test.cpp)
    target_link_libraries(sway_test PRIVATE fgpid_test_support GTest::gtest_main)
    target_compile_definitions(sway_test PRIVATE
        FGPID="$<TARGET_FILE:fgpid>" X11_CLIENT="$<TARGET_FILE:x11_client>")
    add_dependencies(sway_test fgpid x11_client)
    gtest_discover_tests(sway_test PROPERTIES LABELS sway)

    add_executable(install_test tests/install_test.cpp)
    target_link_libraries(install_test PRIVATE fgpid_test_support GTest::gtest_main)
    target_compile_definitions(install_test PRIVATE
        FGPID="$<TARGET_FILE:fgpid>" X11_CLIENT="$<TARGET_FILE:x11_client>"
        BUILD_DIR="${CMAKE_BINARY_DIR}" MAN_PAGE="${CMAKE_SOURCE_DIR}/doc/fgpid.1")
    add_dependencies(install_test fgpid x11_client)
    gtest_discover_tests(install_test PROPERTIES LABELS install)

    # The benchmark, once, quickly: so that it keeps working.
    add_test(NAME bench_quick COMMAND ${CMAKE_SOURCE_DIR}/bench/run --quick
        --markdown ${CMAKE_CURRENT_BINARY_DIR}/bench-quick.md --plot ${CMAKE_CURRENT_BINARY_DIR}/bench-quick.png)
    set_tests_properties(bench_quick PROPERTIES LABELS bench TIMEOUT 900 RUN_SERIAL TRUE)

    add_executable(wine_test tests/wine_test.cpp)
    target_link_libraries(wine_test PRIVATE fgpid_test_support GTest::gtest_main)
    target_compile_definitions(wine_test PRIVATE
        FGPID_EXE="${FGPID_WINDOWS_DIR}/fgpid.exe"
        FGPID_WINDOW_EXE="${FGPID_WINDOWS_DIR}/fgpid_window.exe"
        FGPID_WINDOWS_DIR="${FGPID_WINDOWS_DIR}"
        OBJDUMP_NAME="i686-w64-mingw32-objdump")
    gtest_discover_tests(wine_test PROPERTIES TIMEOUT 600 LABELS wine)
endif()
