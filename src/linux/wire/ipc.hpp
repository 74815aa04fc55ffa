// The Unix-socket side of the compositors' IPC (sway, Hyprland, niri,
// Wayfire): connect, send a request, read a reply of bounded size before a
// deadline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/deadline.hpp"
#include "linux/wire/unique_fd.hpp"

namespace ipc {

// Whether the process listening at the other end of a connected socket
// runs as this user (SO_PEERCRED).
bool peer_is_this_user(int fd);
// That process's pid, as the kernel recorded it at the connect: 0 if not told.
std::uint32_t peer_pid(int fd);

class connection {
public:
    // Connects to the socket at path; open() tells whether that worked. The
    // connect never waits. Outside the runtime folder ($XDG_RUNTIME_DIR) a
    // path counts only as this user's socket in a folder no other user can
    // change (this user's, or root's and sticky, as /tmp is), and only if
    // this user's process listens there: anything else is not here.
    explicit connection(std::string_view path);

    [[nodiscard]] bool open() const { return socket_.valid(); }
    [[nodiscard]] bool send(std::string_view request) const;

    // How a reply ends: after a given number of bytes, when the peer hangs
    // up, or with a newline (which is not kept).
    enum class until : unsigned char { size, hang_up, newline };
    // Appends the reply to into, at most limit bytes in all. Whether it ended
    // as said before the time was up; into holds what arrived either way.
    bool read(std::vector<char>& into, std::size_t limit, until end, deadline::clock::time_point give_up);

    // For a connection that is followed: the descriptor to wait on, and what
    // has arrived, appended to into without waiting, up to limit bytes in
    // all (at least one byte of room: an event stream's reader makes sure).
    // False once the peer has hung up or the connection broke.
    [[nodiscard]] int fd() const { return socket_.get(); }
    bool receive(std::vector<char>& into, std::size_t limit) const;
    // Hands the connected socket on (to a library that speaks for fgpid).
    [[nodiscard]] int release() { return socket_.release(); }

private:
    unique_fd socket_;
};

}  // namespace ipc
