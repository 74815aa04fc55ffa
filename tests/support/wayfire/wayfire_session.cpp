/*
 * Starts a Wayfire for a test, opens and closes windows in it and asks its IPC about them. The
 * constructor takes the socket and display names from what the session script told, then waits for
 * a first reply; a failure on the way leaves its text in problem_, which ready() tests. Windows
 * are known by their process id in decimal, which view_of turns into the view id that focus needs.
 * Each request has a connection of its own, so no reply can be left over for the next.
 */
#include "support/wayfire/wayfire_session.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <rapidjson/reader.h>

#include <cstring>
#include <fstream>

#include "support/user_compositor.hpp"

namespace test {

namespace {

// Reads size bytes within the time; whether all came.
bool read_all(int fd, char* into, std::size_t size, std::chrono::milliseconds within)
{
    // One deadline covers all the pieces, so a peer that sends a byte at a time cannot stretch the
    // wait.
    auto until = std::chrono::steady_clock::now() + within;
    while (size > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        ssize_t n = recv(fd, into, size, 0);
        if (n <= 0) {
            return false;
        }
        into += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

wayfire_session::wayfire_session()
{
    // Wayfire hands its programs its displays and its socket: the session
    // script tells them to the test.
    std::ofstream(path("wayfire.ini")) << "[core]\nplugins = ipc ipc-rules autostart\nxwayland = true\n"
                                          "[autostart]\nautostart_wf_shell = false\nsession = "
                                       << path("session.sh") << "\n";
    // The temporary ofstream is closed by now, so wayfire.ini is complete before Wayfire reads it.
    started_compositor started = start_user_compositor(
        dir_.path(), {.name = "Wayfire",
                      .needed = {"wayfire", "foot", "xmessage", "setpriv"},
                      .argv = {"wayfire", "-c", path("wayfire.ini")},
                      .then = "",
                      .files = {"wayfire.ini"},
                      .unset = {},
                      .told = {"DISPLAY=", "WAYLAND_DISPLAY=", "WAYFIRE_SOCKET="},
                      .log = "wayfire.log"});
    compositor_ = std::move(started.process);
    problem_ = started.problem;
    if (!ready()) {
        return;
    }
    session_env_ = started.env;
    for (const std::string& line : session_env_) {
        if (line.starts_with("WAYFIRE_SOCKET=")) {
            // Keeps what follows the first '=', so a value may hold further ones.
            socket_ = line.substr(line.find('=') + 1);
        } else if (line.starts_with("WAYLAND_DISPLAY=")) {
            wayland_display_ = line.substr(line.find('=') + 1);
        }
    }
    if (socket_.empty() || wayland_display_.empty()) {
        problem_ = "Wayfire named no IPC socket or no Wayland display; what it gave its programs:\n" + started.told;
        return;
    }
    // A socket that has a name may not answer yet, so a query that changes nothing is repeated
    // until a reply comes. ask() needs socket_, set above.
    if (!eventually([&] { return ask("window-rules/list-views").has_value(); })) {
        problem_ = "Wayfire's IPC does not answer; its log ends:\n" + log_tail();
    }
}

wayfire_session::~wayfire_session()
{
    // The clients go while their display is still there; dir_, being a member, is destroyed only
    // after this body.
    windows_.clear();
    compositor_.reset();
}

std::vector<std::string> wayfire_session::env(const std::vector<std::string>& more) const
{
    std::vector<std::string> all = session_env_;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

std::vector<std::string> wayfire_session::as_user(const std::vector<std::string>& argv)
{
    return as_session_user(argv);
}

std::string wayfire_session::runnable(const std::string& program) const
{
    return copy_for_session_user(program, dir_.path());
}

std::string wayfire_session::open_wayland_window()
{
    command terminal{as_user({"foot", "sleep", "3600"}), env()};
    terminal.cwd = dir_.path();
    windows_.push_back(std::make_unique<background>(terminal));
    return std::to_string(windows_.back()->pid());
}

std::string wayfire_session::open_x_window(const std::string& title)
{
    // In the C locale Xt writes the title's bytes as they are (WM_NAME, type STRING).
    command message{as_user({"xmessage", "-title", title, "fgpid test"}), env({"LC_ALL=C", "LANG"})};
    message.cwd = dir_.path();
    windows_.push_back(std::make_unique<background>(message));
    return std::to_string(windows_.back()->pid());
}

void wayfire_session::close_windows_of(const std::string& pid)
{
    // Dropping the background object ends its process; a pid that matches none changes nothing.
    std::erase_if(windows_, [&](const std::unique_ptr<background>& window) { return std::to_string(window->pid()) == pid; });
}

// Sends one framed request and reads one framed reply. method and data are pasted in unescaped, so
// the caller must pass text that is already valid there. A failed step gives nothing, but an error
// that Wayfire reports is still a reply, returned as it came.
std::optional<std::string> wayfire_session::ask(const std::string& method, const std::string& data) const
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    std::optional<std::string> reply;
    const std::string request = framed(R"({"method":")" + method + R"(","data":)" + data + "}");
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        unsigned char header[4] = {};
        if (read_all(fd, reinterpret_cast<char*>(header), sizeof header, std::chrono::seconds(5))) {
            // Lowest byte first: 2, 1, 0, 0 gives 2 + 256 = 258.
            std::uint32_t length = header[0] | (header[1] << 8U) | (header[2] << 16U) | (std::uint32_t{header[3]} << 24U);
            std::string json(length, '\0');
            if (length <= (1U << 20U) && read_all(fd, json.data(), json.size(), std::chrono::seconds(5))) {
                reply = json;
            }
        }
    }
    close(fd);
    return reply;
}

namespace {

// The views of a list-views reply: each one's id, pid and whether it is mapped.
struct view_list_reader : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, view_list_reader> {
    struct view {
        std::uint64_t id = 0;
        std::int64_t pid = 0;
        bool mapped = false;
    };
    std::vector<view> views;
    std::string key;
    // Counts open objects and arrays together. In [{"id":7,"geometry":{"x":1}}] the array is 1,
    // the view 2 and geometry 3, so fields nested deeper are not taken for the view's own.
    int depth = 0;

    bool StartObject()
    {
        // An object opened at depth 2 starts a new view, which the fields that follow fill through
        // views.back().
        if (++depth == 2) {
            views.emplace_back();
        }
        return true;
    }
    bool EndObject(rapidjson::SizeType /*members*/)
    {
        --depth;
        return true;
    }
    bool StartArray()
    {
        ++depth;
        return true;
    }
    bool EndArray(rapidjson::SizeType /*elements*/)
    {
        --depth;
        return true;
    }
    bool Key(const char* text, rapidjson::SizeType length, bool /*copy*/)
    {
        key.assign(text, length);
        return true;
    }
    // RapidJSON picks the callback by the value: a pid of 42 comes as Uint, -1 as Int. All meet in
    // number(), where a negative value passes 0 as its unsigned form, since it can be no id.
    bool Uint64(std::uint64_t u) { return number(static_cast<std::int64_t>(u), u); }
    bool Uint(unsigned u) { return number(u, u); }
    bool Int(int i) { return number(i, 0); }
    bool Int64(std::int64_t i) { return number(i, 0); }
    bool Bool(bool b)
    {
        if (depth == 2 && key == "mapped") {
            views.back().mapped = b;
        }
        return true;
    }
    // Takes the kinds of value not handled above; returning false would stop the parse.
    static bool Default() { return true; }

    bool number(std::int64_t as_signed, std::uint64_t as_unsigned)
    {
        if (depth == 2 && key == "id") {
            views.back().id = as_unsigned;
        } else if (depth == 2 && key == "pid") {
            views.back().pid = as_signed;
        }
        return true;
    }
};

}  // namespace

unsigned long wayfire_session::view_of(const std::string& pid) const
{
    std::optional<std::string> reply = ask("window-rules/list-views");
    if (!reply) {
        return 0;
    }
    view_list_reader list;
    rapidjson::StringStream text(reply->c_str());
    rapidjson::Reader reader;
    if (reader.Parse(text, list).IsError()) {
        return 0;
    }
    // A window not mapped yet is passed over, so the result can be 0 just after a start, as it is
    // when the reply is absent or does not parse.
    for (const view_list_reader::view& view : list.views) {
        if (view.mapped && std::to_string(view.pid) == pid) {
            return view.id;
        }
    }
    return 0;
}

bool wayfire_session::focus(unsigned long view) const
{
    std::optional<std::string> reply = ask("window-rules/focus-view", R"({"id":)" + std::to_string(view) + "}");
    // Matched as text, so the reply must spell this without a space after the colon.
    return reply && reply->find(R"("result":"ok")") != std::string::npos;
}

std::string wayfire_session::log_tail() const
{
    return test::log_tail(path("wayfire.log"));
}

// The length is written as given, whatever the size of json: 258 becomes the bytes 2, 1, 0, 0.
std::string framed_as(std::uint32_t length, const std::string& json)
{
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8) {
        bytes += static_cast<char>((length >> static_cast<unsigned>(shift)) & 0xFFU);
    }
    return bytes + json;
}

std::string framed(const std::string& json)
{
    // Counts bytes, not characters: a two-byte UTF-8 letter adds 2.
    return framed_as(static_cast<std::uint32_t>(json.size()), json);
}

}  // namespace test
