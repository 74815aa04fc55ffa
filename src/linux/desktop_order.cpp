// The report's two window-manager queries on a Linux desktop, and the order
// of desktops that fgpid asks and fgpid-watch follows.
//
// The desktops are asked in the order below until one answers: the Wayland
// compositors, then the X server. Each answers with the owner it found: the
// foreground query keeps it in the handle of the one window this run is
// about, and the owner query reads it there.
#include "linux/desktop_order.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

#include "common/deadline.hpp"
#include "common/foreground_queries.hpp"

struct desktop_window {
    std::uint32_t pid = 0;
};

namespace {

// Every row is handed the run's X server; those that show no X windows never ask it.
struct desktop_row {
    desktop::answer (*ask)(x11::server&);
    desktop::followed (*follow)(x11::server&, const desktop::sink&);
};

template <desktop::answer (*ask)(), desktop::followed (*follow)(const desktop::sink&)>
constexpr desktop_row without_x_server()
{
    return {[](x11::server& /*x_server*/) { return ask(); },
            [](x11::server& /*x_server*/, const desktop::sink& answers) { return follow(answers); }};
}

// Whom to ask, first to last. The compositors with sockets of their own say
// "not here" unless their session variable names one that answers (Wayfire:
// or the names it gives its socket for the Wayland display); GNOME
// Shell and KWin, unless they own their name on the session bus of a Wayland
// session. Any other Wayland compositor of this user's is asked through the
// toplevel lists it offers every client. The X server comes last: XWayland
// serves DISPLAY in Wayland sessions too, and knows only its X windows.
constexpr desktop_row desktops[] = {
    without_x_server<sway::focused_window, sway::follow_focus>(),
    {hyprland::focused_window, hyprland::follow_focus},
    {niri::focused_window, niri::follow_focus},
    without_x_server<wayfire::focused_window, wayfire::follow_focus>(),
    // one round trip to tell it is not there, or to answer
    without_x_server<gnome_shell::focused_window, gnome_shell::follow_focus>(),
    {kwin::focused_window, kwin::follow_focus},
    {toplevels::focused_window, toplevels::follow_focus},  // any other Wayland compositor of this user's
    {x11::focused_window, x11::follow_focus},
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

desktop::answer first_answer(x11::server& x_server)
{
    for (const desktop_row& row : desktops) {
        desktop::answer answer = row.ask(x_server);
        if (answer.what != desktop::answer::kind::not_here) {
            return answer;
        }
    }
    return desktop::nothing_focused;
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

following follow_first(x11::server& x_server, const sink& answers)
{
    for (const desktop_row& row : desktops) {
        followed tried = row.follow(x_server, answers);
        if (tried.here) {
            return std::move(tried.follower);
        }
    }
    answers(nothing_focused);
    return nullptr;
}

}  // namespace desktop

HWND GetForegroundWindow()
{
    desktop::start_run();

    // Asked by this query alone: the owner is found on the way.
    x11::server x_server;
    desktop::answer focus = first_answer(x_server);
    if (focus.what != desktop::answer::kind::owner) {
        deadline::stop();  // no owner query follows
        return nullptr;
    }
    foreground.pid = focus.pid;
    return &foreground;
}

// cppcheck-suppress constParameterPointer ; USER32's signature, whose handle is not const
DWORD GetWindowThreadProcessId(HWND window, DWORD* process_id)
{
    DWORD pid = window == &foreground ? window->pid : 0;
    deadline::stop();
    if (pid == 0) {
        return 0;
    }
    *process_id = pid;
    // Linux has no separate owner thread to name: a process's main thread
    // has the process's own id.
    return pid;
}
