// What each Linux desktop says when asked about the focused window: not
// here, no window, or the owner it found itself. And the functions each
// desktop file offers: one question (fgpid), and, where the desktop can
// push, following the focus (fgpid-watch); the desktops that show X windows
// are handed the X server, one a run, to ask about them. desktop_order.cpp
// decides whom to ask first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "linux/wire/either_fd.hpp"

namespace desktop {

struct answer {
    enum class kind : std::uint8_t {
        not_here,         // nothing of this desktop answered: ask the next one
        nothing_focused,  // it answered: no window has the focus (or it answered badly)
        owner,            // pid: the owning client's, from the desktop's own record (or the X server's)
    };
    kind what = kind::not_here;
    std::uint32_t pid = 0;  // 0 but for an owner
    // The desktop's own records disagree as it answers (the X focus and the
    // active window; niri's focus and the X server's): a state it passes
    // through in a switch. fgpid answers for the instant all the same; a
    // follower holds such an answer until it has lasted (settling.hpp).
    bool passing = false;
};

constexpr answer not_here{};
constexpr answer nothing_focused{answer::kind::nothing_focused, 0};
// No window while the desktop's records disagree: a state of a switch.
constexpr answer nothing_focused_passing{answer::kind::nothing_focused, 0, true};
// No owner to name with a pid of 0: nothing focused, passing or not.
constexpr answer owner(std::uint32_t pid, bool passing = false)
{
    return {pid != 0 ? answer::kind::owner : answer::kind::nothing_focused, pid, passing};
}

// Where a followed desktop's answers go, in the order the desktop gives them.
using sink = std::function<void(const answer&)>;

// A desktop being followed. One loop owns the waiting: it waits on fd() and
// calls read() when something arrived there; the follower owns its protocol.
// Whatever the desktop keeps for the follower (a subscription, a script) is
// released when it is destroyed.
class follower {
public:
    follower() = default;
    follower(const follower&) = delete;
    follower& operator=(const follower&) = delete;
    follower(follower&&) = delete;
    follower& operator=(follower&&) = delete;
    virtual ~follower() = default;

    // The one descriptor to wait on (readable, or hung up).
    [[nodiscard]] virtual int fd() const = 0;
    // Takes what has arrived and hands each answer it means to the sink.
    // Never waits for more events; a question it asks the desktop on the way
    // is bounded in size and time. False once the desktop has gone away or
    // what it sends stops making sense.
    virtual bool read(const sink& answers) = 0;
};
using following = std::unique_ptr<follower>;

// What starting to follow a desktop came to. Each answer it gave on the way
// has gone to the sink as it came; this says what they were.
struct followed {
    // False: the desktop is not here (as its question would say "not here")
    // and nothing went to the sink. True: its current answer has gone there.
    bool here = false;
    // Null while here: it answered but cannot be followed (fgpid-watch ends
    // as when the desktop goes away).
    following follower;
};

inline followed not_here_to_follow()
{
    return {};
}
inline followed answered_only()
{
    return {true, nullptr};
}
inline followed following_by(following follower)
{
    return {true, std::move(follower)};
}

// A follower that says in start() whether the desktop answered at all, and
// then reads its first answer: not here while it has not answered, and
// no window where it answered and then made no sense.
template <typename Follower>
followed started(std::unique_ptr<Follower> follower, const sink& answers)
{
    bool answered = false;
    if (!follower->start(answered) || !follower->read_first_answer(answers)) {
        if (!answered) {
            return not_here_to_follow();
        }
        answers(nothing_focused);
        return answered_only();
    }
    return following_by(std::move(follower));
}

}  // namespace desktop

namespace x11 {

struct session;

// What the X server names active: the window, and the owner its record of
// the window's client gives (the window's own _NET_WM_PID claim only where
// it has none, and only from this host).
// A window of the window manager's own (an EWMH window manager's, made by
// the client that made its check window) is none: KWin 6.5 and later, and
// mutter, name one of theirs while a native Wayland window has the focus.
struct active_window {
    std::uint32_t window = 0;  // 0: it names none
    // desktop::owner(pid, passing), passing while its records disagree
    // (settling.hpp); nothing_focused when it names none, or cannot tell
    // the window's owner.
    desktop::answer owner = desktop::nothing_focused;
    // The window's own _NET_WM_PID claim (from this host), 0 for none: what
    // a compositor that reads the claim (KWin, Hyprland) names the window
    // by, so that its answer and the X server's can be told to be about
    // the same window.
    std::uint32_t claimed_pid = 0;
};
using window_sink = std::function<void(const active_window&)>;

// Whether the X server names the X window a compositor named by the pid it
// gave (its _NET_WM_PID claim, or its client's): only then is the X
// server's record of that window's client the answer.
inline bool same_window(const active_window& x, std::uint32_t compositor_said)
{
    return x.window != 0 && (x.claimed_pid == compositor_said || x.owner.pid == compositor_said);
}

// The X server's focus followed on the server's connection: it says when
// what the active window is made of may have changed, and the server is
// asked again.
class follower : public desktop::follower {
public:
    // Takes what has arrived; the active window after each burst of
    // changes goes to the sink. False once the connection broke.
    virtual bool read_windows(const window_sink& windows) = 0;
    // The owners alone, for fgpid-watch following the X server itself.
    bool read(const desktop::sink& answers) final
    {
        return read_windows([&answers](const active_window& x) { answers(x.owner); });
    }
};

// The class (of WM_CLASS) and the name (_NET_WM_NAME, else WM_NAME) of an X
// window, as a compositor's toplevel list shows it.
struct window_names {
    std::string class_name;
    std::string name;
};

// The X server of $DISPLAY, one a run, handed to the desktops that ask it.
// It connects on the first question (a run that a compositor answers never
// connects), and keeps the connection while it works; once it is
// followed, for good, broken or not. libxcb has no timeouts: a server that
// takes the connection and then says nothing is left to the run's deadline.
class server {
public:
    server();
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;
    server(server&&) = delete;
    server& operator=(server&&) = delete;

    // Its active window with its owner: three round trips after connecting.
    active_window active();
    // The pid it recorded for the client that holds the window-manager
    // selection of $DISPLAY's screen (WM_S<n>): 0 if none does, or it cannot tell.
    std::uint32_t window_manager_pid();
    // The names of a window (the one active() named): nothing if it has not both.
    std::optional<window_names> names_of(std::uint32_t window);
    // Whether any of its windows (a child of the root, as Xwayland keeps
    // them) has these names: a compositor's toplevel that may be an X window.
    bool has_window_named(const window_names& names);
    // The pid of its own process: 0 if no X server answers, or it cannot tell.
    std::uint32_t server_pid();
    // Its focus followed: the connection stays from now on. Null when no X
    // server answers.
    std::unique_ptr<follower> follow();

private:
    std::unique_ptr<session> session_;
};

// The X server followed beside a compositor that hands its X windows to it
// (niri, the toplevel lists): asked once as it starts, its answer left to
// the compositor's follower to ask for. Null when no X server answers, or
// it broke at once.
std::unique_ptr<follower> follow_beside(server& x_server);

// The X server followed beside a compositor's own descriptor (follow_beside),
// and the one descriptor the watch's wait takes for both.
class followed_beside {
public:
    followed_beside(server& x_server, int compositor_fd);
    ~followed_beside();
    followed_beside(const followed_beside&) = delete;
    followed_beside& operator=(const followed_beside&) = delete;
    followed_beside(followed_beside&&) = delete;
    followed_beside& operator=(followed_beside&&) = delete;

    // Readable when either is; the compositor's alone without an X server.
    [[nodiscard]] int fd() const;
    // Takes what the X server sent: each active window after a burst of
    // changes goes to windows. Once its connection broke it is followed no
    // more, and the compositor goes on alone.
    void read(const window_sink& windows);

private:
    std::unique_ptr<follower> x_;
    int compositor_fd_;
    int x_fd_ = -1;
    std::unique_ptr<either_fd> both_;
};

// The X server as the last desktop of the order: its answer is never "not here".
desktop::answer focused_window(server& x_server);
desktop::followed follow_focus(server& x_server, const desktop::sink& answers);

}  // namespace x11

namespace sway {
desktop::answer focused_window();  // sway-ipc(7) at $SWAYSOCK
desktop::followed follow_focus(const desktop::sink& answers);
}  // namespace sway

// For an XWayland window, the X server's record of its client.
namespace hyprland {
desktop::answer focused_window(x11::server& x_server);  // Hyprland's request socket for $HYPRLAND_INSTANCE_SIGNATURE
desktop::followed follow_focus(x11::server& x_server,
                               const desktop::sink& answers);  // its event socket, .socket2.sock
}  // namespace hyprland

// For xwayland-satellite's windows, the X server's.
namespace niri {
desktop::answer focused_window(x11::server& x_server);  // niri's IPC at $NIRI_SOCKET
desktop::followed follow_focus(x11::server& x_server, const desktop::sink& answers);  // its event stream
}  // namespace niri

namespace wayfire {
desktop::answer focused_window();  // Wayfire's IPC (its ipc and ipc-rules plugins)
desktop::followed follow_focus(const desktop::sink& answers);  // its view-focused events
}  // namespace wayfire

// For an XWayland window, the X server's record of its client.
namespace kwin {
desktop::answer focused_window(x11::server& x_server);  // KWin's scripting, over the session bus
desktop::followed follow_focus(x11::server& x_server,
                               const desktop::sink& answers);  // a script KWin keeps running
}  // namespace kwin

namespace gnome_shell {
desktop::answer focused_window();  // the fgpid extension of GNOME Shell, over the session bus
desktop::followed follow_focus(const desktop::sink& answers);  // the extension's signal
}  // namespace gnome_shell

namespace toplevels {
// A Wayland compositor without an IPC of its own: the toplevel in front in
// the wlr foreign-toplevel list, its owner from the X server (an X window)
// or from the compositor's pidfd of the client.
desktop::answer focused_window(x11::server& x_server);
desktop::followed follow_focus(x11::server& x_server, const desktop::sink& answers);
}  // namespace toplevels
