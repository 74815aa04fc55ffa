#include "linux/wire/event_lines.hpp"

#include <poll.h>

namespace ipc {

namespace {

// Room for what one read takes at most (the connection reads in chunks of
// this size): a flood is then read in turns with whatever else the caller
// waits for.
constexpr std::size_t chunk = 64U << 10U;

}  // namespace

event_lines::event_lines(std::string_view path, std::size_t max_line) : connection_(path), max_line_(max_line) {}

bool event_lines::wait(deadline::clock::time_point give_up) const
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - deadline::clock::now()).count();
    pollfd ready{connection_.fd(), POLLIN, 0};
    return left > 0 && poll(&ready, 1, static_cast<int>(left)) > 0;
}

bool event_lines::read(const line_handler& each_line)
{
    std::size_t scanned = pending_.size();
    // What is pending between reads is never longer than a line may be.
    bool still_open = connection_.receive(pending_, max_line_ + chunk);
    std::size_t start = 0;
    for (std::size_t end = scanned; end < pending_.size(); ++end) {
        char& c = pending_[end];
        if (c == '\0') {
            return false;  // no text event holds one; a reader would take it for the line's end
        }
        if (c != '\n') {
            continue;
        }
        if (end - start > max_line_) {
            return false;
        }
        c = '\0';
        if (!each_line(std::span<char>(pending_.data() + start, end - start + 1))) {
            return false;
        }
        start = end + 1;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start));
    return still_open && pending_.size() <= max_line_;
}

}  // namespace ipc
