// What Wayfire's question (wayfire.cpp) and its follower (follower.cpp)
// share: the connection to this user's Wayfire, and its messages, how they
// are framed and read and what one says.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "linux/desktops/desktops.hpp"
#include "linux/wire/ipc.hpp"
#include "linux/wire/json.hpp"

namespace wayfire {

constexpr std::size_t header_size = 4;
// The longest message Wayfire sends (its MAX_MESSAGE_LEN).
constexpr std::uint32_t max_message = 1U << 20U;
// Wayfire answers in milliseconds; a socket that stays silent this long is
// not Wayfire's, and the desktops after it still have time to answer.
constexpr std::chrono::milliseconds patience{1000};

constexpr std::string_view get_focused_view = R"({"method":"window-rules/get-focused-view","data":{}})";

// A message as Wayfire frames it.
std::string framed(std::string_view json);

// The length a header gives, little-endian as Wayfire writes it.
std::uint32_t length_of(std::span<const char> header);

// A connection to the first of the paths that accepts one and is this
// user's Wayfire; null when none is.
std::unique_ptr<ipc::connection> connect_to_wayfire();

// One message from Wayfire: a reply ("result", and "info" for the focused
// view) or an event ("event", and "view").
class message_reader : public json::handler {
public:
    enum class kind : std::uint8_t { other, reply_ok, focused_view_reply, view_focused_event, other_event };

    bool start(bool object, std::size_t depth) override;
    bool end(bool object, std::size_t depth) override;
    bool key(std::string_view name, std::size_t depth) override;
    bool value(const json::scalar& v, std::size_t depth) override;

    [[nodiscard]] kind what() const;
    // For a focused view reply or a view-focused event: what it says.
    [[nodiscard]] desktop::answer answer() const;

private:
    enum class member : std::uint8_t { other, result, info, event, view };
    member key_ = member::other;
    bool ok_ = false;
    bool info_ = false;
    bool view_ = false;
    bool event_ = false;
    bool focus_event_ = false;
    bool view_given_ = false;  // an object, not null
    bool described_ = false;   // inside the view's object
    bool pid_key_ = false;     // the view's member being read is its pid
    std::uint32_t pid_ = 0;
};

// Reads one whole message: the first byte within the patience, the rest
// within the run's time. Nothing when nothing came at all (answered false)
// or what came is no message of Wayfire's.
std::optional<std::vector<char>> read_message(ipc::connection& wayfire, bool& answered);

}  // namespace wayfire
