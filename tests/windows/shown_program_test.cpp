// Unit test of src/windows/shown_program.cpp, built for Windows and run under Wine by
// tests/windows/wine_test.cpp: the ghost rule through stand-ins for USER32's
// HungWindowFromGhostWindow, which Wine lacks, and the class names and
// children the rules go by, on windows of this one process.
//
// Prints a line for each check ("ok NAME" or "FAILED NAME") and exits 0 when
// all passed, 1 otherwise.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <array>
#include <cstdio>

#include "windows/shown_program.hpp"

namespace {

using shown_program::window_kind;

int failures = 0;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

void check(bool passed, const char* name)
{
    std::printf("%s %s\n", passed ? "ok" : "FAILED", name);
    failures += passed ? 0 : 1;
}

HWND make_window(const char* class_name, HWND parent = nullptr)
{
    WNDCLASSA window_class{};
    window_class.lpfnWndProc = DefWindowProcA;
    window_class.hInstance = GetModuleHandleA(nullptr);
    window_class.lpszClassName = class_name;
    if (RegisterClassA(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return nullptr;
    }
    DWORD style = parent != nullptr ? WS_CHILD : WS_OVERLAPPEDWINDOW;
    return CreateWindowExA(0, class_name, "fgpid test", style, 0, 0, 100, 100, parent, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
}

// The stand-ins for HungWindowFromGhostWindow: one names the hung window,
// one names none; both count their calls.
HWND hung = nullptr;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
int calls = 0;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
HWND names_the_hung_window(HWND /*ghost*/)
{
    ++calls;
    return hung;
}
HWND names_none(HWND /*ghost*/)
{
    ++calls;
    return nullptr;
}

}  // namespace

int main()
{
    HWND ghost = make_window("Ghost");
    HWND frame = make_window("ApplicationFrameWindow");
    HWND plain = make_window("fgpid_test_window");
    hung = make_window("fgpid_test_window");
    HWND longer = make_window("ApplicationFrameWindowAndMoreThanTheBufferHolds");
    HWND ghostly = make_window("Ghostly");
    if (ghost == nullptr || frame == nullptr || plain == nullptr || hung == nullptr || longer == nullptr ||
        ghostly == nullptr) {
        std::puts("FAILED the windows could not be made");
        return 1;
    }

    check(shown_program::kind_of(ghost) == window_kind::ghost, "a Ghost is a ghost");
    check(shown_program::kind_of(frame) == window_kind::frame, "an ApplicationFrameWindow is a frame");
    check(shown_program::kind_of(plain) == window_kind::own, "another class is its own");
    check(shown_program::kind_of(longer) == window_kind::own, "a longer name that begins like the frame's is its own");
    check(shown_program::kind_of(ghostly) == window_kind::own, "a longer name that begins like the ghost's is its own");
    check(shown_program::kind_of(nullptr) == window_kind::own, "no window is its own");

    // The ghost rule, through the stand-ins.
    calls = 0;
    check(shown_program::shown_window(ghost, window_kind::ghost, names_the_hung_window) == hung && calls == 1,
          "a ghost shows the window the lookup names");
    calls = 0;
    check(shown_program::shown_window(ghost, window_kind::ghost, names_none) == ghost && calls == 1,
          "a ghost the lookup names no window for is its own");
    check(shown_program::shown_window(ghost, window_kind::ghost, nullptr) == ghost, "a ghost without a lookup is its own");
    calls = 0;
    check(shown_program::shown_window(plain, window_kind::own, names_the_hung_window) == plain &&
              shown_program::shown_window(frame, window_kind::frame, names_the_hung_window) == frame && calls == 0,
          "the lookup is asked about ghosts alone");

    // USER32's own: Wine exports no HungWindowFromGhostWindow, and Windows
    // names no hung window for a window that is no ghost of dwm.exe's.
    check(shown_program::shown_window(ghost, window_kind::ghost) == ghost, "USER32's lookup leaves this ghost its own");
    HMODULE user32 = GetModuleHandleA("user32.dll");
    std::printf("HungWindowFromGhostWindow: %s\n",
                user32 != nullptr && GetProcAddress(user32, "HungWindowFromGhostWindow") != nullptr ? "exported"
                                                                                                    : "absent");

    // The frame rule: a child of the app's class that another process owns,
    // and no other (tests/windows/wine_test.cpp has windows of two programs).
    HWND own_app = make_window("Windows.UI.Core.CoreWindow", frame);
    check(own_app != nullptr && shown_program::shown_window(frame, window_kind::frame) == frame,
          "a frame's CoreWindow child of the frame's own process is not its app");
    HWND plains_app = make_window("Windows.UI.Core.CoreWindow", plain);
    check(plains_app != nullptr && shown_program::shown_window(plain, shown_program::kind_of(plain)) == plain,
          "another class's CoreWindow child is not asked for");

    std::fflush(stdout);
    return failures == 0 ? 0 : 1;
}
