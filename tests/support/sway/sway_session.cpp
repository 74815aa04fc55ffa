/*
 * Starts a headless sway in a private folder and talks to it in two ways: through the swaymsg
 * program, one process per call, and through sway_client, which keeps a socket open and frames
 * messages itself. The session writes its configuration, starts the compositor and asks for its
 * version until it answers; the same env_ then serves its clients and swaymsg. sway_client gathers
 * received bytes in in_ and cuts whole messages from them by the length in their headers.
 */
#include "support/sway/sway_session.hpp"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace test {

namespace {

using strings = std::vector<std::string>;

// sway refuses to run as root: run by root, the session runs it and its
// clients as this user; anyone else runs them as themselves.
constexpr const char* unprivileged = session_user;

strings as_unprivileged(const strings& argv)
{
    return as_session_user(argv);
}

// 6 bytes of magic, 4 of length, 4 of type.
constexpr std::size_t header_size = 14;

}  // namespace

// On the wire the length precedes the type, the reverse of the parameters. magic must have at
// least 6 bytes.
std::string sway_header(std::uint32_t type, std::uint32_t length, const char* magic)
{
    std::string bytes(magic, 6);
    bytes.append(reinterpret_cast<const char*>(&length), 4);
    bytes.append(reinterpret_cast<const char*>(&type), 4);
    return bytes;
}

// With type 0 and payload "exit" the length field is 4 and the message 14 + 4 = 18 bytes.
std::string sway_message(std::uint32_t type, const std::string& payload, const char* magic)
{
    return sway_header(type, static_cast<std::uint32_t>(payload.size()), magic) + payload;
}

// socket_ is built from runtime_, which must therefore be declared before it. On destruction the
// clients go first, then sway, then the folder.
sway_session::sway_session(const std::string& config) : socket_(runtime_.path() + "/sway-ipc.sock")
{
    // The folder is made by root, so it is handed to the user sway will run as. If that fails,
    // nothing is started and ready_ stays false.
    if (geteuid() == 0) {
        const passwd* user = getpwnam(unprivileged);
        if (user == nullptr || chown(runtime_.path().c_str(), user->pw_uid, user->pw_gid) != 0) {
            return;
        }
    }
    // The temporary stream closes at the end of this statement, so the file is complete before
    // sway reads it.
    std::ofstream(runtime_.path() + "/config") << config;
    // A session of its own: nothing of the caller's desktop leaks in.
    env_ = {"XDG_RUNTIME_DIR=" + runtime_.path(), "HOME=" + runtime_.path(), "SWAYSOCK=" + socket_,
            "WAYLAND_DISPLAY", "DISPLAY", "WLR_BACKENDS=headless", "WLR_RENDERER=pixman",
            "WLR_LIBINPUT_NO_DEVICES=1"};
    command compositor{as_unprivileged({"sway", "-c", runtime_.path() + "/config"}), env_};
    compositor.cwd = runtime_.path();
    compositor_ = std::make_unique<background>(compositor);
    // 500 tries with 20 ms between them: at least 10 seconds before giving up.
    for (int tries = 0; tries < 500 && !ready_; ++tries) {
        ready_ = run({{"swaymsg", "-t", "get_version"}, env_}).exit_status == 0;
        if (!ready_) {
            sleep_for(std::chrono::milliseconds(20));
        }
    }
}

// The process is held in clients_, which keeps it for the length of the session even if sway is
// stopped before.
std::string sway_session::open(const strings& argv, const strings& env)
{
    strings all = env_;
    all.insert(all.end(), env.begin(), env.end());
    command client{as_unprivileged(argv), all};
    client.cwd = runtime_.path();
    clients_.push_back(std::make_unique<background>(client));
    return std::to_string(clients_.back()->pid());
}

bool sway_session::swaymsg(const strings& args) const
{
    strings argv = {"swaymsg"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run({argv, env_}).exit_status == 0;
}

sway_client::sway_client(const std::string& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the field: the zeroed address keeps its terminator.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

sway_client::~sway_client()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool sway_client::send(std::uint32_t type, const std::string& payload) const
{
    std::string bytes = sway_message(type, payload);
    // With MSG_NOSIGNAL a sway that has hung up makes this return false instead of killing the
    // test with SIGPIPE.
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The first payload to complete is taken as the reply, so no earlier reply may be outstanding. One
// read may complete no message, hence the loop.
bool sway_client::run(const std::string& command)
{
    strings replies;
    if (!send(0, command)) {
        return false;
    }
    while (replies.empty()) {
        if (!receive(replies)) {
            return false;
        }
    }
    return replies.front().find("\"success\": true") != std::string::npos;
}

// A read may hold part of a message or several. With a length of 20, a message is cut out once 34
// bytes are there; with 30 it waits in in_ for the next call.
bool sway_client::receive(strings& payloads)
{
    char bytes[65536];
    ssize_t n = recv(fd_, bytes, sizeof bytes, 0);
    if (n <= 0) {
        return false;
    }
    in_.append(bytes, static_cast<std::size_t>(n));
    while (in_.size() >= header_size) {
        std::uint32_t length = 0;
        std::memcpy(&length, in_.data() + 6, 4);
        if (in_.size() < header_size + length) {
            break;
        }
        payloads.push_back(in_.substr(header_size, length));
        in_.erase(0, header_size + length);
    }
    return true;
}

// Stops when nothing is waiting. in_ is emptied too, since the rest of a message begun there may
// just have been dropped.
void sway_client::discard_arrived()
{
    char bytes[4096];
    while (recv(fd_, bytes, sizeof bytes, MSG_DONTWAIT) > 0) {
    }
    in_.clear();
}

}  // namespace test
