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
//
// Following Wayfire is follower.cpp's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/deadline.hpp"
#include "linux/desktops/desktops.hpp"
#include "linux/desktops/wayfire/messages.hpp"
#include "linux/wire/ipc.hpp"
#include "linux/wire/json.hpp"

namespace wayfire {

namespace {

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

}  // namespace

std::string framed(std::string_view json)
{
    std::string bytes(header_size, '\0');
    auto length = static_cast<std::uint32_t>(json.size());
    for (std::size_t i = 0; i < header_size; ++i) {
        bytes[i] = static_cast<char>((length >> (8U * i)) & 0xFFU);
    }
    return bytes + std::string(json);
}

std::uint32_t length_of(std::span<const char> header)
{
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < header_size; ++i) {
        length |= std::uint32_t{static_cast<unsigned char>(header[i])} << (8U * i);
    }
    return length;
}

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

bool message_reader::start(bool object, std::size_t depth)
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

bool message_reader::end(bool /*object*/, std::size_t depth)
{
    if (depth == 2) {
        described_ = false;
    }
    return true;
}

bool message_reader::key(std::string_view name, std::size_t depth)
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

bool message_reader::value(const json::scalar& v, std::size_t depth)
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

message_reader::kind message_reader::what() const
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

desktop::answer message_reader::answer() const
{
    return view_given_ ? desktop::owner(pid_) : desktop::nothing_focused;
}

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
