// The focused window and its owner, from Hyprland's request socket.
//
// Hyprland serves requests on $XDG_RUNTIME_DIR/hypr/$HYPRLAND_INSTANCE_SIGNATURE/
// .socket.sock (before 0.40: /tmp/hypr/...): one request a connection, the
// reply up to the end of the connection. "j/activewindow" answers with a JSON
// object whose "pid" Hyprland took from the client's Wayland connection, or
// with {} when no window is active. It serves the socket synchronously: while
// a client keeps its connection, the whole compositor waits, so fgpid closes
// it as soon as the reply is in.
//
// For an XWayland window ("xwayland": true) the X server's own record of its
// client is asked instead, as on X11.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "desktops.hpp"
#include "ipc.hpp"
#include "json.hpp"

namespace hyprland {

namespace {

constexpr std::string_view request = "j/activewindow";
// The reply describes one window: a few hundred bytes, a title and a group
// list more. Anything this long is no such reply.
constexpr std::size_t max_reply = 1U << 20U;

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
            key_ = name == "pid" ? member::pid : name == "xwayland" ? member::xwayland : member::other;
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
        }
        return true;
    }

    [[nodiscard]] desktop::answer answer() const
    {
        if (!is_object_ || members_ == 0) {
            return desktop::nothing_focused;  // {}: no window is active
        }
        if (xwayland_) {
            return {desktop::answer::kind::x_window, 0};
        }
        return desktop::owner(pid_);
    }

private:
    enum class member : std::uint8_t { other, pid, xwayland };
    bool is_object_ = false;
    std::size_t members_ = 0;
    member key_ = member::other;
    std::uint32_t pid_ = 0;
    bool xwayland_ = false;
};

// The signature names a folder inside hypr/: a name, never a path.
bool is_file_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::string socket_in(std::string_view runtime_dir, std::string_view signature)
{
    std::string path(runtime_dir);
    path += "/hypr/";
    path += signature;
    path += "/.socket.sock";
    return path;
}

// Sends the request to the socket at path and reads the reply, closing the
// connection at once. False when nothing listens there; reply stays empty
// when the reply did not arrive in full.
bool ask(const std::string& path, std::vector<char>& reply)
{
    ipc::connection hyprland(path);
    if (!hyprland.open()) {
        return false;
    }
    if (!hyprland.send(request) || !hyprland.read(reply, max_reply, ipc::connection::until::hang_up, deadline::at())) {
        reply.clear();
    }
    return true;
}

}  // namespace

desktop::answer focused_window()
{
    const char* signature = std::getenv("HYPRLAND_INSTANCE_SIGNATURE");
    if (signature == nullptr || !is_file_name(signature)) {
        return desktop::not_here;
    }
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    std::vector<char> reply;
    bool asked = runtime_dir != nullptr && *runtime_dir != '\0' && ask(socket_in(runtime_dir, signature), reply);
    if (!asked && !ask(socket_in("/tmp", signature), reply)) {
        return desktop::not_here;
    }
    reply.push_back('\0');
    window_reader window;
    return json::read(reply, window) ? window.answer() : desktop::nothing_focused;
}

}  // namespace hyprland
