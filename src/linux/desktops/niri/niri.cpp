// The focused window and its owner, from niri's IPC.
//
// niri listens on $NIRI_SOCKET for requests in JSON, one a line, and answers
// each with one line: {"Ok":{"FocusedWindow":{..., "pid": N, ...}}}, with
// null in place of the window when nothing is focused, or {"Err":"..."}.
// The pid is the one niri took from the client's Wayland connection; null
// when it cannot name the client.
//
// For an X program that client is xwayland-satellite, the X window manager
// niri starts for Xwayland, whatever X program owns the window. It is told
// by the X server's own record, which no window or process can forge: the
// pid the server of $DISPLAY recorded for the client holding its
// window-manager selection. Then the answer is the X server's, the owner of
// its active window; a window's own claims never count. Following niri is
// follower.cpp's.
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/deadline.hpp"
#include "linux/desktops/desktops.hpp"
#include "linux/wire/ipc.hpp"
#include "linux/wire/json.hpp"
#include "linux/desktops/niri/niri.hpp"

namespace niri {

namespace {

constexpr std::string_view request = "\"FocusedWindow\"\n";
// One window's description: a title, an app id, a few numbers.
constexpr std::size_t max_reply = 1U << 20U;

// Follows the path Ok > FocusedWindow > pid and nothing else.
class reply_reader : public json::handler {
public:
    bool start(bool object, std::size_t depth) override
    {
        // Each level of the path is an object named by the key before it.
        if (object && depth <= 3 && depth == on_path_ + 1 && (depth == 1 || key_ == expected_key(depth - 1))) {
            on_path_ = depth;
        }
        return true;
    }
    bool end(bool /*object*/, std::size_t depth) override
    {
        if (on_path_ >= depth) {
            on_path_ = depth - 1;
        }
        return true;
    }
    bool key(std::string_view name, std::size_t depth) override
    {
        if (depth == on_path_) {
            key_ = name;
            if (depth == 2 && name == "FocusedWindow") {
                answered_ = true;
            }
        }
        return true;
    }
    bool value(const json::scalar& v, std::size_t depth) override
    {
        if (depth == 3 && on_path_ == 3 && key_ == "pid") {
            pid_ = json::pid_of(v);
        }
        return true;
    }

    // An Err, or an Ok that is not about the focused window, says nothing.
    [[nodiscard]] desktop::answer answer() const
    {
        return answered_ ? desktop::owner(pid_) : desktop::nothing_focused;
    }

private:
    static std::string_view expected_key(std::size_t depth) { return depth == 1 ? "Ok" : "FocusedWindow"; }

    std::size_t on_path_ = 0;  // how deep the open objects follow the path
    std::string_view key_;
    bool answered_ = false;
    std::uint32_t pid_ = 0;
};
}  // namespace

bool names_satellite(x11::server& x_server, const desktop::answer& answer)
{
    return answer.what == desktop::answer::kind::owner && answer.pid == x_server.window_manager_pid();
}

desktop::answer focused_window(x11::server& x_server)
{
    const char* path = std::getenv("NIRI_SOCKET");
    if (path == nullptr) {
        return desktop::not_here;
    }
    std::vector<char> reply;
    {
        ipc::connection niri(path);
        if (!niri.open()) {
            return desktop::not_here;
        }
        if (!niri.send(request) ||
            !niri.read(reply, max_reply, ipc::connection::until::newline, deadline::at())) {
            return desktop::nothing_focused;
        }
    }
    reply.push_back('\0');
    reply_reader focused;
    if (!json::read(reply, focused)) {
        return desktop::nothing_focused;
    }
    desktop::answer answer = focused.answer();
    return names_satellite(x_server, answer) ? x_server.active().owner : answer;
}
}  // namespace niri
