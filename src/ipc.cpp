#include "ipc.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ipc {

connection::connection(std::string_view path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    socket_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket_.valid() && connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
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
