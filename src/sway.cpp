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

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace sway {

namespace {

constexpr std::string_view magic = "i3-ipc";
constexpr std::uint32_t get_tree = 4;
constexpr std::size_t header_size = magic.size() + 2 * sizeof(std::uint32_t);
// A tree grows by about a KiB a window: this is tens of thousands of windows.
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

// Finds the focused node while the tree streams past, and checks the whole
// reply as JSON on the way. A node is the root or an element of a node's
// "nodes" or "floating_nodes"; only its own members count.
class focus_finder {
public:
    using json = nlohmann::json;

    // The focused window's pid, 0 if the focused node is no window; false
    // when the reply is not a well-formed tree or nothing has the focus.
    bool found(std::uint32_t& pid) const
    {
        pid = focused_pid_;
        return found_;
    }

    bool start_object(std::size_t /*elements*/)
    {
        bool node = depth_ == 0 || (top().array && top().node_list);
        return push({.node = node});
    }
    bool end_object()
    {
        const frame& node = top();
        if (node.node && node.focused && !found_) {
            found_ = true;
            focused_pid_ = node.window && node.pid_valid ? node.pid : 0;
        }
        --depth_;
        return true;
    }
    bool start_array(std::size_t /*elements*/)
    {
        bool node_list = depth_ > 0 && !top().array && top().node && (top().key == member::nodes);
        return push({.array = true, .node_list = node_list});
    }
    bool end_array()
    {
        --depth_;
        return true;
    }
    bool key(const json::string_t& name)
    {
        top().key = name == "focused"                               ? member::focused
                    : name == "type"                                ? member::type
                    : name == "pid"                                 ? member::pid
                    : (name == "nodes" || name == "floating_nodes") ? member::nodes
                                                                    : member::other;
        return true;
    }
    bool boolean(bool value)
    {
        if (is_member(member::focused)) {
            top().focused = value;
        }
        return not_a_pid();
    }
    bool string(const json::string_t& value)
    {
        if (is_member(member::type)) {
            top().window = value == "con" || value == "floating_con";
        }
        return not_a_pid();
    }
    bool number_unsigned(json::number_unsigned_t value)
    {
        if (is_member(member::pid)) {
            top().pid_valid = value > 0 && value <= UINT32_MAX;
            top().pid = static_cast<std::uint32_t>(value);
        }
        return true;
    }
    // Negative, fractional or any other kind of value: no pid.
    bool number_integer(json::number_integer_t /*value*/) { return not_a_pid(); }
    bool number_float(json::number_float_t /*value*/, const json::string_t& /*text*/) { return not_a_pid(); }
    bool null() { return not_a_pid(); }
    static bool binary(const json::binary_t& /*value*/) { return false; }
    static bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const nlohmann::detail::exception& /*error*/)
    {
        return false;
    }

private:
    enum class member : std::uint8_t { other, focused, type, pid, nodes };
    struct frame {
        bool array = false;
        bool node = false;       // an object that is a node of the tree
        bool node_list = false;  // an array of nodes
        member key = member::other;
        bool focused = false;
        bool window = false;
        bool pid_valid = false;
        std::uint32_t pid = 0;
    };

    // The parser keeps objects and arrays balanced: there is a top whenever
    // a member or an end comes.
    frame& top() { return stack_.at(depth_ - 1); }
    [[nodiscard]] const frame& top() const { return stack_.at(depth_ - 1); }
    bool push(frame f)
    {
        if (depth_ == stack_.size()) {
            return false;  // deeper than any real tree
        }
        stack_.at(depth_++) = f;
        return true;
    }
    [[nodiscard]] bool is_member(member m) const { return depth_ > 0 && !top().array && top().node && top().key == m; }
    bool not_a_pid()
    {
        if (is_member(member::pid)) {
            top().pid_valid = false;
        }
        return true;
    }

    std::array<frame, max_depth> stack_{};
    std::size_t depth_ = 0;
    bool found_ = false;
    std::uint32_t focused_pid_ = 0;
};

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

    std::vector<char> tree(length);
    if (read_exact(sock.fd, tree.data(), length, deadline) != length) {
        return answer;
    }
    focus_finder finder;
    std::uint32_t pid = 0;
    if (nlohmann::json::sax_parse(tree.begin(), tree.end(), &finder) && finder.found(pid)) {
        answer.pid = pid;
    }
    return answer;
}

}  // namespace sway
