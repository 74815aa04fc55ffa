#include "linux/wire/ipc.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ipc {

namespace {

// Whether path lies in the runtime folder ($XDG_RUNTIME_DIR), which is this
// user's alone: no other user can put a socket there, nor a link.
bool in_runtime_folder(std::string_view path)
{
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (runtime_dir == nullptr || *runtime_dir != '/') {
        return false;
    }
    std::string_view folder(runtime_dir);
    while (folder.size() > 1 && folder.back() == '/') {
        folder.remove_suffix(1);
    }
    if (path.size() <= folder.size() + 1 || !path.starts_with(folder) || path[folder.size()] != '/') {
        return false;
    }
    // Nor a way back out of it.
    std::string rest = std::string(path.substr(folder.size())) + "/";
    return rest.find("/../") == std::string::npos;
}

// Elsewhere (/tmp, which every user may write) a socket counts only if it
// is one, not a link, this user made, in a folder that is this user's or
// root's and sticky (where no other user can move it or put another in its
// place). Anything else at the name is another user's.
bool is_this_users_socket(const std::string& path)
{
    struct stat socket_file {};
    struct stat folder {};
    std::size_t slash = path.find_last_of('/');
    std::string folder_path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (lstat(path.c_str(), &socket_file) != 0 || !S_ISSOCK(socket_file.st_mode) || socket_file.st_uid != geteuid() ||
        lstat(folder_path.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        return false;
    }
    return folder.st_uid == geteuid() || (folder.st_uid == 0 && (folder.st_mode & S_ISVTX) != 0);
}

}  // namespace

std::uint32_t peer_pid(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer || peer.pid <= 0) {
        return 0;
    }
    return static_cast<std::uint32_t>(peer.pid);
}

bool peer_is_this_user(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
           peer.uid == geteuid();
}

connection::connection(std::string_view path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return;
    }
    bool in_shared_folder = !in_runtime_folder(path);
    if (in_shared_folder && !is_this_users_socket(std::string(path))) {
        return;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    // Never blocking: a listener whose backlog is full (one nobody accepts
    // from, say) refuses at once, and the desktops after it are asked.
    socket_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket_.valid() && connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        socket_.reset();
    }
    // The name may have been another's socket by the time of the connect.
    if (socket_.valid() && in_shared_folder && !peer_is_this_user(socket_.get())) {
        socket_.reset();
    }
}

bool connection::send(std::string_view request) const
{
    // MSG_NOSIGNAL: a compositor that hung up already is an answer, not a signal.
    return ::send(socket_.get(), request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
}

bool connection::read(std::vector<char>& into, std::size_t limit, until end, deadline::clock::time_point give_up)
{
    while (true) {
        if (end == until::size && into.size() == limit) {
            return true;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - deadline::clock::now()).count();
        pollfd ready{socket_.get(), POLLIN, 0};
        if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        // What has arrived is taken in one piece, and the buffer grows by
        // that much alone: a large reply in few reads, a reply that trickles
        // in or claims a size it never sends without a large buffer to fill.
        // One byte past the limit is room enough to tell a reply that is too long.
        int queued = 0;
        if (ioctl(socket_.get(), FIONREAD, &queued) != 0) {
            return false;
        }
        std::size_t room = std::min(limit + (end == until::size ? 0 : 1) - into.size(),
                                    std::max<std::size_t>(static_cast<std::size_t>(std::max(queued, 0)), 1));
        std::size_t had = into.size();
        into.resize(had + room);
        ssize_t n = recv(socket_.get(), into.data() + had, room, 0);
        into.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n <= 0) {
            return n == 0 && end == until::hang_up;
        }
        if (into.size() > limit) {
            return false;
        }
        if (end == until::newline) {
            auto newline = std::find(into.begin() + static_cast<std::ptrdiff_t>(had), into.end(), '\n');
            if (newline != into.end()) {
                into.erase(newline, into.end());
                return true;
            }
        }
    }
}

bool connection::receive(std::vector<char>& into, std::size_t limit) const
{
    constexpr std::size_t chunk = 64U << 10U;
    std::size_t had = into.size();
    std::size_t room = std::min(chunk, limit - std::min(limit, had));
    if (room == 0) {
        return false;
    }
    into.resize(had + room);
    ssize_t n = recv(socket_.get(), into.data() + had, room, MSG_DONTWAIT);
    into.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

}  // namespace ipc
