// One line of niri's event stream read (follower.cpp follows it): which
// event it is, and what it says of the windows. Nothing in it is trusted:
// an event that does not say all its kind must say is no event.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "linux/wire/json.hpp"

namespace niri {

// A session with more windows open than this is none anyone works in.
constexpr std::size_t max_windows = 4096;

struct window_record {
    std::uint64_t id = 0;
    std::uint32_t pid = 0;  // 0 when niri cannot name the client
    bool focused = false;
};

// One event line: which event it is, and what it says of the windows.
class event_reader : public json::handler {
public:
    enum class kind : std::uint8_t { none, other, windows_changed, window_opened_or_changed, window_closed, focus_changed };

    bool start(bool object, std::size_t depth) override
    {
        if (depth >= roles_.size()) {
            return true;
        }
        role parent = roles_.at(depth - 1);
        std::string_view named = keys_.at(depth - 1);
        role now = role::other;
        if (depth == 1) {
            now = object ? role::event : role::nonsense;
        } else if (parent == role::event) {
            now = object ? role::body : role::other;
        } else if ((parent == role::body && what_ == kind::window_opened_or_changed && named == "window") ||
                   parent == role::window_list) {
            now = object ? role::window : role::nonsense;
        } else if (parent == role::body && what_ == kind::windows_changed && named == "windows") {
            now = object ? role::nonsense : role::window_list;
            listed_ = true;
        }
        if (now == role::nonsense) {
            return false;
        }
        if (now == role::window) {
            if (windows_.size() == max_windows) {
                return false;  // more windows than any session has
            }
            windows_.emplace_back();
            seen_ = {};
        }
        roles_.at(depth) = now;
        keys_.at(depth) = {};
        return true;
    }
    bool end(bool /*object*/, std::size_t depth) override
    {
        // A window without its id or its focus is no window niri described.
        return depth >= roles_.size() || roles_.at(depth) != role::window || (seen_.id && seen_.focused);
    }
    bool key(std::string_view name, std::size_t depth) override
    {
        if (depth == 1) {
            // An event is an object with one member: the event's name.
            if (what_ != kind::none) {
                return false;
            }
            what_ = name == "WindowsChanged"          ? kind::windows_changed
                    : name == "WindowOpenedOrChanged" ? kind::window_opened_or_changed
                    : name == "WindowClosed"          ? kind::window_closed
                    : name == "WindowFocusChanged"    ? kind::focus_changed
                                                      : kind::other;
        }
        if (depth < keys_.size()) {
            keys_.at(depth) = name;
        }
        return true;
    }
    bool value(const json::scalar& v, std::size_t depth) override
    {
        if (depth == 0 || depth >= roles_.size()) {
            return depth != 0;  // the whole line a bare value: no event
        }
        std::string_view named = keys_.at(depth);
        switch (roles_.at(depth)) {
        case role::body:
            if (named == "id" && (what_ == kind::window_closed || what_ == kind::focus_changed)) {
                return take_id(v);
            }
            return true;
        case role::window:
            return take_window_member(named, v);
        case role::window_list:
            return false;  // a list of windows holds windows alone
        default:
            return true;
        }
    }

    // Once the line is read: whether it said all its event must say.
    [[nodiscard]] bool complete() const
    {
        switch (what_) {
        case kind::windows_changed:
            return listed_;
        case kind::window_opened_or_changed:
            return windows_.size() == 1;
        case kind::window_closed:
            return id_.has_value();
        case kind::focus_changed:
            return id_given_;
        case kind::other:
            return true;
        default:
            return false;  // not one member
        }
    }
    [[nodiscard]] kind what() const { return what_; }
    [[nodiscard]] const std::vector<window_record>& windows() const { return windows_; }
    // The window a WindowClosed or a WindowFocusChanged is about (none: the
    // focus went to no window).
    [[nodiscard]] std::optional<std::uint64_t> id() const { return id_; }

private:
    enum class role : std::uint8_t { other, nonsense, event, body, window, window_list };

    bool take_id(const json::scalar& v)
    {
        id_given_ = true;
        if (v.what == json::scalar::kind::unsigned_integer) {
            id_ = v.unsigned_integer;
            return true;
        }
        return v.what == json::scalar::kind::null && what_ == kind::focus_changed;
    }
    bool take_window_member(std::string_view key, const json::scalar& v)
    {
        window_record& window = windows_.back();
        if (key == "id") {
            seen_.id = v.what == json::scalar::kind::unsigned_integer;
            window.id = v.unsigned_integer;
            return seen_.id;
        }
        if (key == "pid") {
            window.pid = json::pid_of(v);  // null: niri cannot name the client
        } else if (key == "is_focused") {
            seen_.focused = v.what == json::scalar::kind::boolean;
            window.focused = v.boolean;
            return seen_.focused;
        }
        return true;
    }

    // Depth 1 the event, 2 its body, 3 a window or the list, 4 a listed window.
    std::array<role, 5> roles_{};
    std::array<std::string_view, 5> keys_{};  // the last key at each depth, into the line
    kind what_ = kind::none;  // until the event's name is read
    std::vector<window_record> windows_;
    struct {
        bool id = false;
        bool focused = false;
    } seen_;
    bool listed_ = false;
    bool id_given_ = false;
    std::optional<std::uint64_t> id_;
};

}  // namespace niri
