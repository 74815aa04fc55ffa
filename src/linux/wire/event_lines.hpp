// The event streams that come one event a line (Hyprland's, niri's), read as
// they arrive: never waiting for more, each line bounded, the memory they
// take bounded by the longest line allowed.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "linux/wire/ipc.hpp"

namespace ipc {

// A whole line, its newline replaced by a NUL (the last byte of the span),
// in a buffer the handler may change: JSON can be read from it in place.
// Returning false says the line makes no sense, and stops the reading.
using line_handler = std::function<bool(std::span<char> line)>;

class event_lines {
public:
    // Connects to the socket at path; a line longer than max_line bytes
    // (newline not counted) is no event of this desktop.
    event_lines(std::string_view path, std::size_t max_line);

    [[nodiscard]] bool open() const { return connection_.open(); }
    [[nodiscard]] int fd() const { return connection_.fd(); }
    [[nodiscard]] bool send(std::string_view request) const { return connection_.send(request); }
    // Waits until something arrives, the peer hangs up or the time is up:
    // whether there is something to read.
    [[nodiscard]] bool wait(deadline::clock::time_point give_up) const;

    // Takes what has arrived and hands each line it completes to each_line,
    // in order. False once the stream has ended: the peer hung up (a line it
    // cut short counts for nothing), a line grew past the limit, a handler
    // said false, or a NUL came inside a line.
    bool read(const line_handler& each_line);

private:
    ipc::connection connection_;
    std::size_t max_line_;
    std::vector<char> pending_;  // the start of a line not yet complete
};

}  // namespace ipc
