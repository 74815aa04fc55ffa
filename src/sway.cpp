// The focused window and its owner, from the sway compositor's IPC.
//
// On Wayland no common protocol names the focused window; sway answers over
// the socket $SWAYSOCK names (sway-ipc(7)). GET_TREE returns the layout tree
// as JSON: the focused node has "focused": true and, when it is a window
// (native Wayland or XWayland), the "pid" sway took from the client's own
// connection: the compositor's record, not the window's claim.
//
// Everything read from the socket is untrusted: the header, the length, the
// JSON and every field are checked, and anything off means no answer.
#include "sway.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <simdjson.h>
#include <string_view>

namespace sway {

namespace {

constexpr std::string_view magic = "i3-ipc";
constexpr std::uint32_t get_tree = 4;
constexpr std::size_t header_size = magic.size() + 2 * sizeof(std::uint32_t);
// A tree grows by a few KiB a window: this is thousands of windows.
constexpr std::uint32_t max_reply = 32U << 20U;
// A real tree nests a few dozen levels at most.
constexpr std::size_t max_depth = 256;
// sway answers in milliseconds; a socket silent this long is not sway.
constexpr std::chrono::milliseconds patience{3000};

using clock = std::chrono::steady_clock;

struct socket_fd {
    int fd = -1;
    socket_fd() = default;
    socket_fd(const socket_fd&) = delete;
    socket_fd& operator=(const socket_fd&) = delete;
    socket_fd(socket_fd&&) = delete;
    socket_fd& operator=(socket_fd&&) = delete;
    ~socket_fd()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

bool connect_to(const char* path, socket_fd& sock)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path, length);
    sock.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return sock.fd >= 0 && connect(sock.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool send_request(int fd)
{
    char request[header_size];
    std::uint32_t words[2] = {0, get_tree};  // no payload
    std::memcpy(request, magic.data(), magic.size());
    std::memcpy(request + magic.size(), words, sizeof words);
    return send(fd, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request);
}

// Reads exactly size bytes before the deadline; returns how many arrived.
std::size_t read_exact(int fd, char* into, std::size_t size, clock::time_point deadline)
{
    std::size_t got = 0;
    while (got < size) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        pollfd ready{fd, POLLIN, 0};
        if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        ssize_t n = recv(fd, into + got, size - got, 0);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::uint32_t window_pid(simdjson::dom::element node)
{
    std::string_view type;
    if (node["type"].get(type) != simdjson::SUCCESS || (type != "con" && type != "floating_con")) {
        return 0;  // a workspace, an output or the root: no window has the focus
    }
    std::int64_t pid = 0;
    if (node["pid"].get(pid) != simdjson::SUCCESS || pid <= 0 || pid > std::int64_t{UINT32_MAX}) {
        return 0;
    }
    return static_cast<std::uint32_t>(pid);
}

// The focused node at or under node; false if there is none.
bool find_focused(simdjson::dom::element node, simdjson::dom::element& focused)
{
    bool is_focused = false;
    if (node["focused"].get(is_focused) == simdjson::SUCCESS && is_focused) {
        focused = node;
        return true;
    }
    for (const char* children : {"nodes", "floating_nodes"}) {
        simdjson::dom::array list;
        if (node[children].get(list) != simdjson::SUCCESS) {
            continue;
        }
        for (simdjson::dom::element child : list) {
            if (child.is_object() && find_focused(child, focused)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

focus focused_window()
{
    const char* path = std::getenv("SWAYSOCK");
    socket_fd sock;
    if (path == nullptr || !connect_to(path, sock) || !send_request(sock.fd)) {
        return {};
    }

    auto deadline = clock::now() + patience;
    char header[header_size];
    std::size_t got = read_exact(sock.fd, header, sizeof header, deadline);
    if (got == 0) {
        return {};  // nothing there answers: not sway
    }
    focus answer{true, 0};
    std::uint32_t length = 0;
    std::uint32_t type = 0;
    std::memcpy(&length, header + magic.size(), sizeof length);
    std::memcpy(&type, header + magic.size() + sizeof length, sizeof type);
    if (got != sizeof header || std::string_view(header, magic.size()) != magic || type != get_tree ||
        length > max_reply) {
        return answer;
    }

    simdjson::padded_string tree(length);
    if (read_exact(sock.fd, tree.data(), length, deadline) != length) {
        return answer;
    }
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    simdjson::dom::element focused;
    if (parser.allocate(length, max_depth) != simdjson::SUCCESS || parser.parse(tree).get(root) != simdjson::SUCCESS ||
        !root.is_object() || !find_focused(root, focused)) {
        return answer;
    }
    answer.pid = window_pid(focused);
    return answer;
}

}  // namespace sway
