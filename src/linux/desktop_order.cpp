// The report's two window-manager queries on a Linux desktop, and the order
// of desktops that fgpid asks and fgpid-watch follows.
//
// The desktops are asked in the order below until one answers: the Wayland
// compositors, then the X server. A handle is the desktop's own record of
// the one window this run is about; the owner query is made on it alone.
#include "linux/desktop_order.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "common/deadline.hpp"
#include "common/foreground_queries.hpp"

struct desktop_window {
    desktop::answer focus;
};

namespace {

struct desktop_row {
    desktop::answer (*ask)();
    desktop::followed (*follow)(const desktop::sink&);
};

// Whom to ask, first to last. The compositors with sockets of their own say
// "not here" unless their session variable names one that answers (Wayfire:
// or the names it gives its socket for the Wayland display); GNOME
// Shell and KWin, unless they own their name on the session bus of a Wayland
// session. Any other Wayland compositor of this user's is asked through the
// toplevel lists it offers every client. The X server comes last: XWayland
// serves DISPLAY in Wayland sessions too, and knows only its X windows.
constexpr desktop_row desktops[] = {
    {sway::focused_window, sway::follow_focus},
    {hyprland::focused_window, hyprland::follow_focus},
    {niri::focused_window, niri::follow_focus},
    {wayfire::focused_window, wayfire::follow_focus},
    {gnome_shell::focused_window, gnome_shell::follow_focus},  // one round trip to tell it is not there, or to answer
    {kwin::focused_window, kwin::follow_focus},
    {toplevels::focused_window, toplevels::follow_focus},  // any other Wayland compositor of this user's
    {x11::active_window, x11::follow_focus},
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
    for (const desktop_row& row : desktops) {
        desktop::answer answer = row.ask();
        if (answer.what != desktop::answer::kind::not_here) {
            return answer;
        }
    }
    return desktop::nothing_focused;
}

// Asks the X server which window it names active, where the desktop left it to.
desktop::answer named_by_x_server(const desktop::answer& focus)
{
    if (focus.what == desktop::answer::kind::x_server_active) {
        return x11::active_window();
    }
    return focus;
}

}  // namespace

namespace desktop {

void start_run()
{
    // A desktop that hangs up must not kill the tool; nor must a reader that
    // goes away: the failed write is then reported by the exit status.
    (void)std::signal(SIGPIPE, SIG_IGN);
    hold_closed_standard_streams();
    deadline::start();
}

following follow_first(const sink& answers)
{
    for (const desktop_row& row : desktops) {
        followed tried = row.follow(answers);
        if (tried.here) {
            return std::move(tried.follower);
        }
    }
    answers(nothing_focused);
    return nullptr;
}

std::uint32_t pid_of(const answer& focus)
{
    answer named = named_by_x_server(focus);
    switch (named.what) {
    case answer::kind::owner:
        return named.value;
    case answer::kind::x_window:
        return x11::owner_pid(named.value);
    case answer::kind::not_here:
    case answer::kind::nothing_focused:
    case answer::kind::x_server_active:  // named_by_x_server() asked the X server already
        break;
    }
    return 0;
}

}  // namespace desktop

HWND GetForegroundWindow()
{
    desktop::start_run();

    desktop::answer focus = named_by_x_server(first_answer());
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
    DWORD pid = window == &foreground ? desktop::pid_of(window->focus) : 0;
    deadline::stop();
    if (pid == 0) {
        return 0;
    }
    *process_id = pid;
    // Linux has no separate owner thread to name: a process's main thread
    // has the process's own id.
    return pid;
}
