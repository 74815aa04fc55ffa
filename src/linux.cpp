// The report's two window-manager queries on a Linux desktop.
//
// In a sway session the compositor answers them (sway.cpp), for native
// Wayland and XWayland windows alike; elsewhere the X server does (x11.cpp).
// A handle is the desktop's own record of the one window this run is about;
// the owner query is made on it alone.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "desktop.hpp"
#include "sway.hpp"
#include "x11.hpp"

struct desktop_window {
    std::uint32_t sway_pid = 0;    // sway names the owner along with the window
    std::uint32_t x11_window = 0;  // the X server is asked about the owner next
};

namespace {

// The one window a run is about; handles point here.
desktop_window foreground;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// A closed standard stream would hand its number to the next descriptor
// opened, the desktop's socket among them, and the line meant for standard
// output would go to the X server. A read-only /dev/null holds the place
// instead: a write to it fails, as a write to the closed stream would.
void hold_closed_standard_streams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            (void)open("/dev/null", O_RDONLY);  // takes the lowest free number: this one
        }
    }
}

}  // namespace

HWND GetForegroundWindow()
{
    // A desktop that hangs up must not kill the tool; nor must a reader that
    // goes away: the failed write is then reported by the exit status.
    (void)std::signal(SIGPIPE, SIG_IGN);
    hold_closed_standard_streams();

    sway::focus focus = sway::focused_window();
    if (focus.answered) {
        foreground = {focus.pid, 0};
        return focus.pid != 0 ? &foreground : nullptr;
    }
    foreground = {0, x11::active_window()};
    return foreground.x11_window != 0 ? &foreground : nullptr;
}

DWORD GetWindowThreadProcessId(HWND window, DWORD* process_id)
{
    if (window != &foreground) {
        return 0;
    }
    DWORD pid = window->sway_pid != 0 ? window->sway_pid : x11::owner_pid(window->x11_window);
    if (pid == 0) {
        return 0;
    }
    *process_id = pid;
    // Linux has no separate owner thread to name: a process's main thread
    // has the process's own id.
    return pid;
}
