// The report's two window-manager queries on a Linux desktop.
//
// The desktops are asked in the order below until one answers: the Wayland
// compositors, then the X server. A handle
// is the desktop's own record of the one window this run is about; the owner
// query is made on it alone.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "deadline.hpp"
#include "desktop.hpp"
#include "desktops.hpp"

struct desktop_window {
    desktop::answer focus;
};

namespace {

// Whom to ask, first to last. The compositors with sockets of their own say
// "not here" unless their session variable names one that answers; GNOME
// Shell and KWin, unless they own their name on the session bus of a Wayland
// session. The X server comes last, since XWayland serves DISPLAY in Wayland
// sessions too.
constexpr desktop::answer (*const desktops[])() = {
    sway::focused_window,
    hyprland::focused_window,
    niri::focused_window,
    gnome_shell::focused_window,  // one round trip to tell it is not there, or to answer
    kwin::focused_window,
    x11::active_window,
};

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

desktop::answer first_answer()
{
    for (auto ask : desktops) {
        desktop::answer answer = ask();
        if (answer.what != desktop::answer::kind::not_here) {
            return answer;
        }
    }
    return desktop::nothing_focused;
}

}  // namespace

HWND GetForegroundWindow()
{
    // A desktop that hangs up must not kill the tool; nor must a reader that
    // goes away: the failed write is then reported by the exit status.
    (void)std::signal(SIGPIPE, SIG_IGN);
    hold_closed_standard_streams();
    deadline::start();

    desktop::answer focus = first_answer();
    if (focus.what == desktop::answer::kind::x_window && focus.value == 0) {
        focus = x11::active_window();  // the X server names its active window itself
    }
    using kind = desktop::answer::kind;
    if (focus.what != kind::owner && focus.what != kind::x_window) {
        deadline::stop();  // no owner query follows
        return nullptr;
    }
    foreground.focus = focus;
    return &foreground;
}

// cppcheck-suppress constParameterPointer ; USER32's signature, whose handle is not const
DWORD GetWindowThreadProcessId(HWND window, DWORD* process_id)
{
    DWORD pid = 0;
    if (window == &foreground) {
        const desktop::answer& focus = window->focus;
        pid = focus.what == desktop::answer::kind::owner ? focus.value : x11::owner_pid(focus.value);
    }
    deadline::stop();
    if (pid == 0) {
        return 0;
    }
    *process_id = pid;
    // Linux has no separate owner thread to name: a process's main thread
    // has the process's own id.
    return pid;
}
