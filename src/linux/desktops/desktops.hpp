// What each Linux desktop says when asked about the focused window, and the
// functions each desktop file offers: one question (fgpid), and, where the
// desktop can push, following the focus (fgpid-watch). desktop_order.cpp decides
// whom to ask first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace desktop {

struct answer {
    enum class kind : std::uint8_t {
        not_here,         // nothing of this desktop answered: ask the next one
        nothing_focused,  // it answered: no window has the focus (or it answered badly)
        owner,            // value: the desktop's own record of the owning client's pid
        x_window,         // an X window: the X server knows its owner (value: its id)
        x_server_active,  // an XWayland window the desktop does not name: the one the X
                          // server itself names active is asked for when needed
    };
    kind what = kind::not_here;
    std::uint32_t value = 0;
    // The desktop's own records disagree as it answers (the X focus and the
    // active window; niri's focus and the X server's): a state it passes
    // through in a switch. fgpid answers for the instant all the same; a
    // follower holds such an answer until it has lasted (settling.hpp).
    bool passing = false;
};

constexpr answer not_here{};
constexpr answer nothing_focused{answer::kind::nothing_focused, 0};
constexpr answer x_server_active{answer::kind::x_server_active, 0};
constexpr answer owner(std::uint32_t pid)
{
    return pid != 0 ? answer{answer::kind::owner, pid} : nothing_focused;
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
// has gone to the sink as it came (an X window's owner can be asked only
// while it is the window just named); this says what they were.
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

}  // namespace desktop

namespace sway {
desktop::answer focused_window();  // sway-ipc(7) at $SWAYSOCK
desktop::followed follow_focus(const desktop::sink& answers);
}  // namespace sway

namespace hyprland {
desktop::answer focused_window();  // Hyprland's request socket for $HYPRLAND_INSTANCE_SIGNATURE
desktop::followed follow_focus(const desktop::sink& answers);  // its event socket, .socket2.sock
}  // namespace hyprland

namespace niri {
desktop::answer focused_window();  // niri's IPC at $NIRI_SOCKET
desktop::followed follow_focus(const desktop::sink& answers);  // its event stream
}  // namespace niri

namespace wayfire {
desktop::answer focused_window();  // Wayfire's IPC (its ipc and ipc-rules plugins)
desktop::followed follow_focus(const desktop::sink& answers);  // its view-focused events
}  // namespace wayfire

namespace kwin {
desktop::answer focused_window();  // KWin's scripting, over the session bus
desktop::followed follow_focus(const desktop::sink& answers);  // a script KWin keeps running
}

namespace gnome_shell {
desktop::answer focused_window();  // the fgpid extension of GNOME Shell, over the session bus
desktop::followed follow_focus(const desktop::sink& answers);  // the extension's signal
}

namespace x11 {
// The X server of $DISPLAY: its active window, as an x_window answer.
desktop::answer active_window();
// The pid of the process that created that window, 0 if it cannot be told.
// Only for the window active_window() just named.
std::uint32_t owner_pid(std::uint32_t window);
// The pid the X server recorded for the client that holds the window-manager
// selection of $DISPLAY's screen (WM_S<n>): 0 if none does, or it cannot tell.
std::uint32_t window_manager_pid();
// Its answers are x_window answers about the window it just named.
desktop::followed follow_focus(const desktop::sink& answers);
// The class (of WM_CLASS) and the name (_NET_WM_NAME, else WM_NAME) of the
// window active_window() just named, as a compositor's toplevel list shows
// an X window: nothing if it has not both.
struct window_names {
    std::string class_name;
    std::string name;
};
std::optional<window_names> names_of(std::uint32_t window);
// Whether any window of the X server's (a child of the root, as Xwayland
// keeps them) has these names: a compositor's toplevel that may be an X window.
bool has_window_named(const window_names& names);
// The pid of the X server's own process, where the connection tells it: 0 if not.
std::uint32_t server_pid();
}  // namespace x11

namespace toplevels {
// A Wayland compositor without an IPC of its own: the toplevel in front in
// the wlr foreign-toplevel list, its owner from the X server (an X window)
// or from the compositor's pidfd of the client.
desktop::answer focused_window();
desktop::followed follow_focus(const desktop::sink& answers);
}  // namespace toplevels
