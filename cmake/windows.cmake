# The Windows console program, and the small Windows programs its tests use.
#
# Everything is linked statically, so that the programs import only what
# every Windows installation has (KERNEL32, USER32, msvcrt) and never a
# toolchain DLL such as libgcc_s_dw2-1.dll or libstdc++-6.dll.
function(fgpid_windows_program name)
    add_executable(${name} ${ARGN})
    target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti)
    target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--subsystem,console -s)
endfunction()

fgpid_windows_program(fgpid src/programs/fgpid.cpp src/windows/shown_program.cpp src/common/lines.cpp)
target_include_directories(fgpid PRIVATE src)

# The stream of answers: a line each time the owner of the foreground changes.
fgpid_windows_program(fgpid-watch src/programs/fgpid_watch_windows.cpp src/common/lines.cpp src/common/settling.cpp)
target_include_directories(fgpid-watch PRIVATE src)
target_link_libraries(fgpid-watch PRIVATE user32)
# Its lines name the program the user sees, by fgpid.exe's rule.
target_sources(fgpid-watch PRIVATE src/windows/shown_program.cpp)

# Test fixture: opens a window, brings it to the foreground, prints its pid.
fgpid_windows_program(fgpid_window tests/support/windows/window.cpp)
target_link_libraries(fgpid_window PRIVATE user32)

# Test of the rule for the program the user sees (src/windows/shown_program.cpp),
# with stand-ins for what Wine lacks; the Wine tests run it.
fgpid_windows_program(fgpid_shown_program_test tests/windows/shown_program_test.cpp src/windows/shown_program.cpp)
target_include_directories(fgpid_shown_program_test PRIVATE src)

# The floor for the benchmark: a console program that does nothing.
fgpid_windows_program(fgpid_empty bench/floors/empty.cpp)
