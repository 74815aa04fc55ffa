// The focused window and its owner, from Hyprland's request socket.
//
// Hyprland serves requests on $XDG_RUNTIME_DIR/hypr/$HYPRLAND_INSTANCE_SIGNATURE/
// .socket.sock (before 0.40: /tmp/hypr/..., where only a folder and a
// socket of this user's own count, as ipc::connection checks): one request
// a connection, the reply up to the end of the connection. "j/activewindow"
// answers with a JSON
// object whose "pid" Hyprland took from the client's Wayland connection, or
// with {} when no window is active. It serves the socket synchronously: while
// a client keeps its connection, the whole compositor waits, so fgpid closes
// it as soon as the reply is in.
//
// For an XWayland window ("xwayland": true) the X server's own record of its
// client is asked instead, as on X11, while it names that same window.
//
// Followed, Hyprland pushes its events on .socket2.sock in the same folder:
// one a line, "EVENT>>DATA", the data cut at 1024 bytes and any newline in
// it made a space. "activewindowv2>>ADDRESS" says the focus moved: the
// window's address in lowercase hex without "0x" (empty, or "," in older
// versions, for none). The event carries no pid, so j/activewindow is asked
// then, and its answer counts only if its "address" (written "0x" and the
// same digits) is the event's: otherwise the focus has moved on since, and
// the event saying so is on its way.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux/desktops/desktops.hpp"
#include "linux/wire/ipc.hpp"
#include "linux/wire/event_lines.hpp"
#include "linux/wire/json.hpp"

namespace hyprland {

namespace {

constexpr std::string_view request = "j/activewindow";
// The reply describes one window: a few hundred bytes, a title and a group
// list more. Anything this long is no such reply.
constexpr std::size_t max_reply = 1U << 20U;
// An event line: a name of a few letters, ">>", data of at most 1024 bytes.
constexpr std::size_t max_event_line = 4096;
// Hex digits of a 64-bit address.
constexpr std::size_t max_address_digits = 16;

// The window Hyprland names: none ({}), or its pid and whether it is an
// XWayland window.
struct named_window {
    bool any = false;
    std::uint32_t pid = 0;
    bool xwayland = false;
};

// Hyprland names the window. Its pid for an XWayland window is what the
// window claims of itself (_NET_WM_PID): the X server's record of the
// window's client is the answer instead, but only while the X server names
// that same window; until then (one has moved in a switch, the other not
// yet) there is none to give.
desktop::answer answer_for(const named_window& window, const x11::active_window& x)
{
    if (!window.any) {
        return desktop::nothing_focused;  // {}: no window is active
    }
    if (!window.xwayland) {
        return desktop::owner(window.pid);
    }
    return x11::same_window(x, window.pid) ? x.owner : desktop::nothing_focused_passing;
}

desktop::answer answer_for(const named_window& window, x11::server& x_server)
{
    return window.any && window.xwayland ? answer_for(window, x_server.active()) : answer_for(window, {});
}

// The members of the reply object itself (never of the objects inside it).
class window_reader : public json::handler {
public:
    bool start(bool object, std::size_t depth) override
    {
        if (depth == 1) {
            is_object_ = object;
        }
        return true;
    }
    bool end(bool /*object*/, std::size_t /*depth*/) override { return true; }
    bool key(std::string_view name, std::size_t depth) override
    {
        if (depth == 1) {
            key_ = name == "pid"        ? member::pid
                   : name == "xwayland" ? member::xwayland
                   : name == "address"  ? member::address
                                        : member::other;
            ++members_;
        }
        return true;
    }
    bool value(const json::scalar& v, std::size_t depth) override
    {
        if (depth != 1 || !is_object_) {
            return true;
        }
        if (key_ == member::pid) {
            pid_ = json::pid_of(v);
        } else if (key_ == member::xwayland) {
            xwayland_ = v.what == json::scalar::kind::boolean && v.boolean;
        } else if (key_ == member::address) {
            address_ = v.what == json::scalar::kind::string ? v.string : std::string_view();
        }
        return true;
    }

    // The window the reply names.
    [[nodiscard]] named_window named() const
    {
        return {is_object_ && members_ != 0, pid_, xwayland_};
    }
    // The window's address as the reply writes it ("0x" and hex digits);
    // empty when it named none. Points into the reply.
    [[nodiscard]] std::string_view address() const { return is_object_ ? address_ : std::string_view(); }

private:
    enum class member : std::uint8_t { other, pid, xwayland, address };
    bool is_object_ = false;
    std::size_t members_ = 0;
    member key_ = member::other;
    std::uint32_t pid_ = 0;
    bool xwayland_ = false;
    std::string_view address_;
};

// The signature names a folder inside hypr/: a name, never a path.
bool is_file_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The instance's folders, where fgpid looks first to last: the runtime
// folder's, then the one Hyprland used before 0.40. None without a valid
// signature.
std::vector<std::string> instance_folders()
{
    const char* signature = std::getenv("HYPRLAND_INSTANCE_SIGNATURE");
    if (signature == nullptr || !is_file_name(signature)) {
        return {};
    }
    std::vector<std::string> folders;
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    for (std::string_view base : {std::string_view(runtime_dir != nullptr ? runtime_dir : ""), std::string_view("/tmp")}) {
        if (!base.empty()) {
            folders.push_back(std::string(base) + "/hypr/" + signature + "/");
        }
    }
    return folders;
}

// Sends the request to the folder's request socket and reads the reply,
// closing the connection at once. False when nothing listens there; reply
// stays empty when the reply did not arrive in full before the deadline.
// The reply ends in a NUL, ready for the JSON reader.
bool ask(const std::string& folder, std::vector<char>& reply)
{
    ipc::connection hyprland(folder + ".socket.sock");
    if (!hyprland.open()) {
        return false;
    }
    if (!hyprland.send(request) || !hyprland.read(reply, max_reply, ipc::connection::until::hang_up, deadline::at())) {
        reply.clear();
    }
    reply.push_back('\0');
    return true;
}

// What an activewindowv2 event names: the address as the event writes it,
// empty for no window; nothing when the data is no address.
std::optional<std::string_view> event_address(std::string_view data)
{
    if (data.empty() || data == ",") {
        return std::string_view();
    }
    bool hex = data.size() <= max_address_digits &&
               std::ranges::all_of(data, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    return hex ? std::optional(data) : std::nullopt;
}

// Whether a reply's address ("0x" and hex digits) is the one an event named.
bool same_address(std::string_view reply_address, std::string_view event_address)
{
    return reply_address.size() == event_address.size() + 2 && reply_address.starts_with("0x") &&
           reply_address.substr(2) == event_address;
}

class focus_follower final : public desktop::follower {
public:
    focus_follower(x11::server& x_server, const std::string& folder)
        : x_server_(x_server), folder_(folder), events_(folder + ".socket2.sock", max_event_line)
    {
    }

    [[nodiscard]] bool open() const { return events_.open(); }

    // Follows the X server as well, where there is one: an XWayland
    // window's answer changes when the X server moves after Hyprland.
    void follow_x_server() { x_followed_ = std::make_unique<x11::followed_beside>(x_server_, events_.fd()); }

    // The window Hyprland named last.
    void name(const named_window& window) { named_ = window; }

    [[nodiscard]] int fd() const override { return x_followed_ ? x_followed_->fd() : events_.fd(); }

    bool read(const desktop::sink& answers) override
    {
        read_x_server(answers);
        bool sane = read_events(answers);
        // The question on the way let X events that came meanwhile wait in
        // libxcb, not on the socket the wait watches: looked at again.
        read_x_server(answers);
        return sane;
    }

private:
    // What the X server's changes come to for the XWayland window Hyprland named last.
    void read_x_server(const desktop::sink& answers)
    {
        if (x_followed_) {
            x_followed_->read([this, &answers](const x11::active_window& x) {
                if (named_.any && named_.xwayland) {
                    answers(answer_for(named_, x));
                }
            });
        }
    }

    bool read_events(const desktop::sink& answers)
    {
        // Of the focus changes read at once only the last still holds, and
        // j/activewindow can only tell the present: one question for them all.
        std::optional<std::string> named;
        bool sane = events_.read([&named](std::span<char> line) {
            std::string_view text(line.data(), line.size() - 1);
            std::size_t separator = text.find(">>");
            if (separator == std::string_view::npos || !is_event_name(text.substr(0, separator))) {
                return false;
            }
            if (text.substr(0, separator) != "activewindowv2") {
                return true;
            }
            std::optional<std::string_view> address = event_address(text.substr(separator + 2));
            if (address) {
                named = std::string(*address);
            }
            return address.has_value();
        });
        if (!sane) {
            return false;
        }
        if (!named) {
            return true;
        }
        if (named->empty()) {
            named_ = {};
            answers(desktop::nothing_focused);
            return true;
        }
        std::vector<char> reply;
        if (!ask(folder_, reply)) {
            return false;  // its request socket is gone: so is Hyprland
        }
        window_reader window;
        if (!json::read(reply, window)) {
            return false;
        }
        if (same_address(window.address(), *named)) {
            named_ = window.named();
            answers(answer_for(named_, x_server_));
        }
        return true;
    }

    // Hyprland's events are named in lowercase letters and digits; plugins
    // name theirs, so any printable name without spaces passes.
    static bool is_event_name(std::string_view name)
    {
        return !name.empty() && std::ranges::all_of(name, [](char c) { return c > ' ' && c <= '~'; });
    }

    x11::server& x_server_;
    std::string folder_;
    ipc::event_lines events_;
    named_window named_;
    std::unique_ptr<x11::followed_beside> x_followed_;
};

}  // namespace

desktop::answer focused_window(x11::server& x_server)
{
    std::vector<char> reply;
    for (const std::string& folder : instance_folders()) {
        if (ask(folder, reply)) {
            window_reader window;
            return json::read(reply, window) ? answer_for(window.named(), x_server) : desktop::nothing_focused;
        }
    }
    return desktop::not_here;
}

desktop::followed follow_focus(x11::server& x_server, const desktop::sink& answers)
{
    std::vector<char> reply;
    for (const std::string& folder : instance_folders()) {
        // Subscribed before asking: a change after the answer is then an
        // event, never lost between the two.
        auto follower = std::make_unique<focus_follower>(x_server, folder);
        if (follower->open()) {
            follower->follow_x_server();  // so too the X server's
        }
        if (ask(folder, reply)) {
            window_reader window;
            bool read = json::read(reply, window);
            follower->name(read ? window.named() : named_window{});
            answers(read ? answer_for(window.named(), x_server) : desktop::nothing_focused);
            if (!follower->open()) {
                return desktop::answered_only();  // an instance without its event socket cannot be followed
            }
            return desktop::following_by(std::move(follower));
        }
    }
    return desktop::not_here_to_follow();
}

}  // namespace hyprland
