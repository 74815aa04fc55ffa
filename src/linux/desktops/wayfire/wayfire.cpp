// The focused window and its owner, from Wayfire's IPC.
//
// Wayfire serves its IPC on a Unix socket when its "ipc" plugin is loaded;
// the "ipc-rules" plugin adds the methods about windows. Every message,
// both ways, is a 4-byte little-endian length and then that many bytes of
// JSON; a request is {"method": ..., "data": {...}}. Wayfire takes and
// sends messages of at most 1 MiB.
//
// "window-rules/get-focused-view" answers {"result":"ok","info":{...}} with
// the view that has the keyboard focus, or with "info": null when none has.
// Its "pid" is the one Wayfire took from the client's Wayland connection;
// for an XWayland view, the one wlroots asked the X server for (X-Resource):
// the compositor's record, never the window's claim. A view not yet mapped
// carries -1. A view whose title is not UTF-8 (an X window's WM_NAME in
// Latin-1, say) cannot be written as JSON: Wayfire 0.10 then sends an empty
// message in place of the reply or the event, which says that the focused
// view's owner cannot be told.
//
// Where the socket is: $_WAYFIRE_SOCKET, the name Wayfire is told to use,
// then $WAYFIRE_SOCKET, the name Wayfire hands to the programs it starts;
// without either, the names Wayfire picks itself for the Wayland display:
// $XDG_RUNTIME_DIR/wayfire-$WAYLAND_DISPLAY-.socket (0.10), and
// /tmp/wayfire-$WAYLAND_DISPLAY.socket (0.9). The first that accepts a
// connection is asked. A socket counts only if the process that listens on
// it is this user's (SO_PEERCRED): any other is not this user's Wayfire.
// In /tmp, which is everyone's, ipc::connection refuses another user's
// socket or link at the name before connecting to it.
#include <poll.h>

#include <cstdlib>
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

namespace {

constexpr std::size_t header_size = 4;
// The longest message Wayfire sends (its MAX_MESSAGE_LEN).
constexpr std::uint32_t max_message = 1U << 20U;
// Wayfire answers in milliseconds; a socket that stays silent this long is
// not Wayfire's, and the desktops after it still have time to answer.
constexpr std::chrono::milliseconds patience{1000};

constexpr std::string_view get_focused_view = R"({"method":"window-rules/get-focused-view","data":{}})";
constexpr std::string_view watch_focus =
    R"({"method":"window-rules/events/watch","data":{"events":["view-focused"]}})";

// A message as Wayfire frames it.
std::string framed(std::string_view json)
{
    std::string bytes(header_size, '\0');
    auto length = static_cast<std::uint32_t>(json.size());
    for (std::size_t i = 0; i < header_size; ++i) {
        bytes[i] = static_cast<char>((length >> (8U * i)) & 0xFFU);
    }
    return bytes + std::string(json);
}

// The length a header gives, little-endian as Wayfire writes it.
std::uint32_t length_of(std::span<const char> header)
{
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < header_size; ++i) {
        length |= std::uint32_t{static_cast<unsigned char>(header[i])} << (8U * i);
    }
    return length;
}

// Whether WAYLAND_DISPLAY names a socket in the runtime folder (it may
// also be a path, which Wayfire's own names never hold).
bool is_display_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Where Wayfire's socket may be, first to last.
std::vector<std::string> socket_paths()
{
    std::vector<std::string> paths;
    for (const char* variable : {"_WAYFIRE_SOCKET", "WAYFIRE_SOCKET"}) {
        const char* path = std::getenv(variable);
        if (path != nullptr && *path != '\0') {
            paths.emplace_back(path);
        }
    }
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (display != nullptr && is_display_name(display)) {
        const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
        if (runtime_dir != nullptr && *runtime_dir == '/') {
            paths.push_back(std::string(runtime_dir) + "/wayfire-" + display + "-.socket");
        }
        paths.push_back(std::string("/tmp/wayfire-") + display + ".socket");
    }
    return paths;
}

// A connection to the first of the paths that accepts one and is this
// user's Wayfire; null when none is.
std::unique_ptr<ipc::connection> connect_to_wayfire()
{
    for (const std::string& path : socket_paths()) {
        auto wayfire = std::make_unique<ipc::connection>(path);
        if (wayfire->open() && ipc::peer_is_this_user(wayfire->fd())) {
            return wayfire;
        }
    }
    return nullptr;
}

// One message from Wayfire: a reply ("result", and "info" for the focused
// view) or an event ("event", and "view").
class message_reader : public json::handler {
public:
    enum class kind : std::uint8_t { other, reply_ok, focused_view_reply, view_focused_event, other_event };

    bool start(bool object, std::size_t depth) override
    {
        if (depth == 1) {
            return object;  // every message is an object
        }
        if (depth == 2 && (key_ == member::info || key_ == member::view)) {
            if (!object) {
                return false;  // a view is an object or null
            }
            view_given_ = true;
            described_ = true;
        }
        return true;
    }
    bool end(bool /*object*/, std::size_t depth) override
    {
        if (depth == 2) {
            described_ = false;
        }
        return true;
    }
    bool key(std::string_view name, std::size_t depth) override
    {
        if (depth == 1) {
            key_ = name == "result" ? member::result
                   : name == "info" ? member::info
                   : name == "event" ? member::event
                   : name == "view"  ? member::view
                                     : member::other;
            if (key_ == member::info) {
                info_ = true;
            }
            if (key_ == member::view) {
                view_ = true;
            }
        } else if (described_ && depth == 2) {
            pid_key_ = name == "pid";
        }
        return true;
    }
    bool value(const json::scalar& v, std::size_t depth) override
    {
        if (depth == 0) {
            return false;
        }
        if (described_) {
            if (depth == 2 && pid_key_) {
                pid_ = json::pid_of(v);  // 0 for none, -1 (not mapped yet) included
            }
            return true;
        }
        if (depth != 1) {
            return true;
        }
        using scalar = json::scalar::kind;
        switch (key_) {
        case member::result:
            ok_ = v.what == scalar::string && v.string == "ok";
            break;
        case member::event:
            event_ = v.what == scalar::string;
            focus_event_ = event_ && v.string == "view-focused";
            break;
        case member::info:
        case member::view:
            return v.what == scalar::null;  // no view; anything else is no view at all
        case member::other:
            break;
        }
        return true;
    }

    [[nodiscard]] kind what() const
    {
        if (event_) {
            if (!focus_event_) {
                return kind::other_event;
            }
            return view_ ? kind::view_focused_event : kind::other;  // a focus event names its view, or null
        }
        if (ok_ && info_) {
            return kind::focused_view_reply;
        }
        return ok_ ? kind::reply_ok : kind::other;
    }
    // For a focused view reply or a view-focused event: what it says.
    [[nodiscard]] desktop::answer answer() const
    {
        return view_given_ ? desktop::owner(pid_) : desktop::nothing_focused;
    }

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
std::optional<std::vector<char>> read_message(ipc::connection& wayfire, bool& answered)
{
    std::vector<char> header;
    auto until = ipc::connection::until::size;
    bool whole_header =
        wayfire.read(header, 1, until, std::min(deadline::clock::now() + patience, deadline::at())) &&
        wayfire.read(header, header_size, until, deadline::at());
    answered = !header.empty();
    if (!whole_header) {
        return std::nullopt;
    }
    std::uint32_t length = length_of(header);
    if (length > max_message) {
        return std::nullopt;
    }
    std::vector<char> json;
    json.reserve(std::size_t{length} + 1);
    if (!wayfire.read(json, length, until, deadline::at())) {
        return std::nullopt;
    }
    json.push_back('\0');
    return json;
}

}  // namespace

desktop::answer focused_window()
{
    std::unique_ptr<ipc::connection> wayfire = connect_to_wayfire();
    if (!wayfire || !wayfire->send(framed(get_focused_view))) {
        return desktop::not_here;
    }
    bool answered = false;
    std::optional<std::vector<char>> reply = read_message(*wayfire, answered);
    if (!answered) {
        return desktop::not_here;  // nothing there answers: not Wayfire
    }
    message_reader message;
    if (!reply || !json::read(*reply, message) || message.what() != message_reader::kind::focused_view_reply) {
        return desktop::nothing_focused;
    }
    return message.answer();
}

}  // namespace wayfire

// Following the focus: "window-rules/events/watch" with the events limited
// to "view-focused". Wayfire answers {"result":"ok"}, then sends an event
// each time the keyboard focus moves, with the view that has it now ("view":
// null for none), on the same connection. The focused view is asked for
// right after the watch: its reply takes its place among the events, so it
// is the truth at that point of the stream.
//
// Every message is checked (length within Wayfire's bound, JSON, its
// shape); anything else is Wayfire no longer making sense. An empty one
// stands for the reply while it is awaited, and for a view-focused event
// after it (the only event asked for): either way, no owner to name.
namespace wayfire {

namespace {

// What the buffer keeps between reads, once a large message has passed.
constexpr std::size_t kept_capacity = 256U << 10U;

class focus_follower final : public desktop::follower {
public:
    explicit focus_follower(std::unique_ptr<ipc::connection> wayfire) : wayfire_(std::move(wayfire)) {}

    // Asks for the events and the focused view; whether Wayfire answered
    // at all (answered) and took the watch (the result).
    bool start(bool& answered)
    {
        answered = false;
        if (!wayfire_->send(framed(watch_focus) + framed(get_focused_view))) {
            return false;
        }
        std::optional<std::vector<char>> reply = read_message(*wayfire_, answered);
        message_reader message;
        return reply && json::read(*reply, message) && message.what() == message_reader::kind::reply_ok;
    }

    // Reads, waiting up to the run's deadline, until the focused view asked
    // for with the watch has answered.
    bool read_first_answer(const desktop::sink& answers)
    {
        while (!answered_) {
            pollfd ready{wayfire_->fd(), POLLIN, 0};
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline::at() - deadline::clock::now());
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0 || !read(answers)) {
                return false;
            }
        }
        return true;
    }

    [[nodiscard]] int fd() const override { return wayfire_->fd(); }

    bool read(const desktop::sink& answers) override
    {
        std::size_t had = in_.size();
        if (!wayfire_->receive(in_, header_size + max_message)) {
            return false;
        }
        if (in_.size() != had && !take_messages(answers)) {
            return false;
        }
        if (in_.capacity() > kept_capacity && in_.size() < kept_capacity) {
            in_.shrink_to_fit();
        }
        return true;
    }

private:
    // Handles each whole message at the front of the buffer.
    bool take_messages(const desktop::sink& answers)
    {
        std::size_t taken = 0;
        while (in_.size() - taken >= header_size) {
            std::span<const char> rest(in_.data() + taken, in_.size() - taken);
            std::uint32_t length = length_of(rest);
            if (length > max_message) {
                return false;
            }
            if (rest.size() - header_size < length) {
                break;  // the rest is on its way
            }
            payload_.assign(rest.begin() + header_size, rest.begin() + header_size + length);
            payload_.push_back('\0');
            taken += header_size + length;
            if (!take(answers)) {
                return false;
            }
        }
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(taken));
        if (payload_.capacity() > kept_capacity) {
            payload_ = {};
        }
        return true;
    }

    bool take(const desktop::sink& answers)
    {
        if (payload_.size() == 1) {
            answered_ = true;
            answers(desktop::nothing_focused);  // a view Wayfire could not write
            return true;
        }
        message_reader message;
        if (!json::read(payload_, message)) {
            return false;
        }
        switch (message.what()) {
        case message_reader::kind::focused_view_reply:
            if (answered_) {
                return false;  // a reply to nothing asked
            }
            answered_ = true;
            answers(message.answer());
            return true;
        case message_reader::kind::view_focused_event:
            answers(message.answer());
            return true;
        case message_reader::kind::other_event:
            return true;  // none was asked for, and none moves the focus
        default:
            return false;  // no other reply was asked for
        }
    }

    std::unique_ptr<ipc::connection> wayfire_;
    bool answered_ = false;  // the focused view asked for has answered
    std::vector<char> in_;
    std::vector<char> payload_;
};

}  // namespace

desktop::followed follow_focus(const desktop::sink& answers)
{
    std::unique_ptr<ipc::connection> wayfire = connect_to_wayfire();
    if (!wayfire) {
        return desktop::not_here_to_follow();
    }
    auto follower = std::make_unique<focus_follower>(std::move(wayfire));
    bool answered = false;
    if (!follower->start(answered) || !follower->read_first_answer(answers)) {
        if (!answered) {
            return desktop::not_here_to_follow();
        }
        answers(desktop::nothing_focused);
        return desktop::answered_only();
    }
    return desktop::following_by(std::move(follower));
}

}  // namespace wayfire
