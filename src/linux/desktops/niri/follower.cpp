// Following niri (niri.cpp asks it once): it is sent "EventStream",
// answers {"Ok":"Handled"}, then writes one event a line, each an object
// with the event's name as its one member: first the whole state
// (WindowsChanged with every window among it), then each change. The
// windows come with their pid and is_focused; WindowOpenedOrChanged,
// WindowClosed and WindowFocusChanged keep the list and the focus up to
// date, so the answer comes from the list fgpid keeps.
// niri's own record of the stream has each event name only windows it
// named before: an event about any other is no event of niri's.
//
// Followed, an X program's window is the X server's word, and niri's event
// and the X server's change come in no set order: xwayland-satellite moves
// the X focus once niri has given it the keyboard, and niri may tell of the
// focus before or after. So the X server is followed too, and its answers
// count while niri's focused window is the satellite's. Each niri window of
// the satellite's shows one X window: the one the X server named when the
// two first agreed is kept for it. An X window kept for another niri window
// than the focused one, or another than the one kept for it, is the two
// records disagreeing, in the middle of a switch (niri first, the X server
// still names the window before; or the X server first): an answer the
// watch holds until the other side has moved (settling.hpp). A disagreement
// that lasts as long as the watch holds an answer is no switch: the X
// window the X server names then is the one kept for the focused window,
// and for no other. So a pairing learnt at a moment that was itself the
// middle of a switch (a watch started there) gives way to the X server's
// later word.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "linux/desktops/desktops.hpp"
#include "linux/wire/ipc.hpp"
#include "linux/wire/event_lines.hpp"
#include "linux/wire/json.hpp"
#include "linux/desktops/niri/events.hpp"
#include "linux/desktops/niri/niri.hpp"
#include "common/settling.hpp"
#include "linux/wire/unique_fd.hpp"

namespace niri {

namespace {

constexpr std::string_view event_stream_request = "\"EventStream\"\n";
constexpr std::string_view event_stream_reply = R"({"Ok":"Handled"})";
// The longest event is the list of every window; one window's description
// is well under a kilobyte (a title and an app id come in Wayland messages
// of at most 4 KiB), so this holds the longest list with room to spare.
constexpr std::size_t max_event_line = 16U << 20U;

class focus_follower final : public desktop::follower {
public:
    using clock = lines::settling::clock;

    focus_follower(x11::server& x_server, std::string_view path) : x_(x_server), events_(path, max_event_line) {}

    [[nodiscard]] bool open() const { return events_.open(); }
    [[nodiscard]] int fd() const override { return x_server_ ? x_server_->fd() : events_.fd(); }

    // Follows the X server of $DISPLAY too, if there is one. Started before
    // niri's state is read, so that no change of the X server falls between.
    void follow_x_server() { x_server_ = std::make_unique<x11::followed_beside>(x_, events_.fd()); }

    // Asks for the stream and reads it up to the whole state, which the
    // answer then comes from. Whether niri went along before the deadline.
    bool start(const desktop::sink& answers)
    {
        if (!events_.send(event_stream_request)) {
            return false;
        }
        while (!state_known_) {
            if (!events_.wait(deadline::at()) || !read(answers)) {
                return false;
            }
        }
        return true;
    }

    bool read(const desktop::sink& answers) override
    {
        // Either may be what woke the wait; each reads only what has come.
        if (!events_.read([this, &answers](std::span<char> line) { return take(line, answers); })) {
            return false;
        }
        // Always read: niri's answer may have asked the X server, and the
        // X events that came meanwhile wait in libxcb, not on the socket.
        if (x_server_) {
            x_server_->read([this, &answers](const x11::active_window& x) {
                if (x_decides_) {
                    answers(judged(x));
                }
            });
        }
        return true;
    }

private:
    bool take(std::span<char> line, const desktop::sink& answers)
    {
        if (!handled_) {
            handled_ = std::string_view(line.data(), line.size() - 1) == event_stream_reply;
            return handled_;
        }
        event_reader event;
        if (!json::read(line, event) || !event.complete() || !apply(event)) {
            return false;
        }
        if (!state_known_) {
            return true;
        }
        // An answer each time the focused window or its pid changes: two
        // windows with one pid may still be two owners (X programs, all
        // named by the pid of niri's X window manager), which the answer
        // itself then tells apart.
        auto window = focused_ ? pids_.find(*focused_) : pids_.end();
        focus now{focused_, window != pids_.end() ? window->second : 0};
        if (!answered_ || now.window != last_.window || now.pid != last_.pid) {
            answered_ = true;
            last_ = now;
            desktop::answer answer = desktop::owner(now.pid);
            x_decides_ = names_satellite(x_, answer);
            if (!x_decides_) {
                lasted_until(clock::now());
                disagreement_.reset();  // niri's focus is on no X window
            }
            answers(x_decides_ ? judged(x_.active()) : answer);
        }
        return true;
    }

    // The X server's answer while niri's focused window is the satellite's,
    // marked passing where the two disagree; the X window kept for the
    // focused window when they first agree, or once they have disagreed
    // for as long as the watch holds an answer.
    desktop::answer judged(const x11::active_window& x)
    {
        const clock::time_point now = clock::now();
        lasted_until(now);
        desktop::answer answer = x.owner;
        if (x.window == 0 || !focused_) {
            disagreement_.reset();
            return answer;
        }
        const bool x_server_agrees = !answer.passing;  // its focus and its active window
        auto kept = x_windows_.find(*focused_);
        if (kept != x_windows_.end()) {
            answer.passing = answer.passing || kept->second != x.window;
        } else if (std::ranges::any_of(x_windows_, [&x](const auto& each) { return each.second == x.window; })) {
            answer.passing = true;  // still the X window of the niri window focused before
        } else if (!answer.passing) {
            x_windows_[*focused_] = x.window;
        }
        if (!answer.passing || !x_server_agrees) {
            disagreement_.reset();
        } else if (!disagreement_ || disagreement_->window != *focused_ || disagreement_->x_window != x.window) {
            disagreement_ = disagreement{*focused_, x.window, now};  // the same again: its time runs on
        }
        return answer;
    }

    // Before niri or the X server says anything new: if the two have
    // disagreed until now for as long as the watch holds an answer, that
    // was no switch but how things are, and the watch has written it as
    // such. The X window named then is the one the niri window shows; the
    // pairing it contradicts (learnt, say, at a watch's start in the middle
    // of a switch) goes.
    void lasted_until(clock::time_point now)
    {
        if (!disagreement_ || now - disagreement_->since < lines::settling::hold_time) {
            return;
        }
        if (pids_.contains(disagreement_->window)) {
            const std::uint32_t shown = disagreement_->x_window;
            std::erase_if(x_windows_, [shown](const auto& each) { return each.second == shown; });
            x_windows_[disagreement_->window] = shown;
        }
        disagreement_.reset();
    }

    // Keeps what the event says; false when it cannot be true of niri's
    // windows as named so far.
    bool apply(const event_reader& event)
    {
        using kind = event_reader::kind;
        switch (event.what()) {
        case kind::windows_changed: {
            std::unordered_map<std::uint64_t, std::uint32_t> pids;
            std::optional<std::uint64_t> focused;
            for (const window_record& window : event.windows()) {
                if (window.focused && focused && *focused != window.id) {
                    return false;  // niri focuses one window at most
                }
                pids[window.id] = window.pid;
                if (window.focused) {
                    focused = window.id;
                }
            }
            std::erase_if(x_windows_, [&pids](const auto& each) { return !pids.contains(each.first); });
            pids_ = std::move(pids);
            focused_ = focused;
            state_known_ = true;
            return true;
        }
        case kind::window_opened_or_changed: {
            const window_record& window = event.windows().front();
            if (!pids_.contains(window.id) && pids_.size() == max_windows) {
                return false;
            }
            pids_[window.id] = window.pid;
            if (window.focused) {
                focused_ = window.id;
            } else if (focused_ == window.id) {
                focused_.reset();
            }
            return true;
        }
        case kind::window_closed: {
            const std::optional<std::uint64_t> closed = event.id();
            if (!closed || pids_.erase(*closed) == 0) {
                return false;
            }
            x_windows_.erase(*closed);
            if (focused_ == closed) {
                focused_.reset();
            }
            return true;
        }
        case kind::focus_changed: {
            const std::optional<std::uint64_t> focused = event.id();
            if (focused && !pids_.contains(*focused)) {
                return false;
            }
            focused_ = focused;
            return true;
        }
        default:
            return true;
        }
    }

    x11::server& x_;
    ipc::event_lines events_;
    bool handled_ = false;      // niri said yes to the stream
    bool state_known_ = false;  // the whole list of windows has come
    std::unordered_map<std::uint64_t, std::uint32_t> pids_;  // window id -> pid, 0 when unknown
    std::optional<std::uint64_t> focused_;
    struct focus {
        std::optional<std::uint64_t> window;
        std::uint32_t pid = 0;
    };
    bool answered_ = false;
    focus last_;  // what the last answer was about
    bool x_decides_ = false;  // niri's focused window is the satellite's
    std::unordered_map<std::uint64_t, std::uint32_t> x_windows_;  // niri window id -> the X window it shows
    // The two disagreeing now about the focused window, since when.
    struct disagreement {
        std::uint64_t window = 0;
        std::uint32_t x_window = 0;
        clock::time_point since;
    };
    std::optional<disagreement> disagreement_;
    std::unique_ptr<x11::followed_beside> x_server_;  // with niri's socket, one descriptor
};
}  // namespace

desktop::followed follow_focus(x11::server& x_server, const desktop::sink& answers)
{
    const char* path = std::getenv("NIRI_SOCKET");
    if (path == nullptr) {
        return desktop::not_here_to_follow();
    }
    auto follower = std::make_unique<focus_follower>(x_server, path);
    if (!follower->open()) {
        return desktop::not_here_to_follow();
    }
    follower->follow_x_server();
    if (!follower->start(answers)) {
        // niri answered, but not with its stream: the answer a bad reply gets.
        answers(desktop::nothing_focused);
        return desktop::answered_only();
    }
    return desktop::following_by(std::move(follower));
}

}  // namespace niri
