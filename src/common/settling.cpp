#include "common/settling.hpp"

namespace lines {

std::optional<unsigned long> settling::take(unsigned long pid, bool passing, clock::time_point now)
{
    if (!written_any_ || (!passing && pid != 0)) {
        held_.reset();
        return written(pid);
    }
    if (pid == last_) {
        held_.reset();  // back where the last line is: it stands
        return std::nullopt;
    }
    // The hold counts from the moment the last line stopped being true,
    // however often the held answer changes since: answers that alternate
    // faster than the hold (the focus following a pointer across windows)
    // would otherwise keep a false line standing until they stop.
    if (held_) {
        held_->pid = pid;
    } else {
        held_ = held_answer{pid, now};
    }
    return std::nullopt;
}

std::optional<unsigned long> settling::due(clock::time_point now)
{
    if (!held_ || now - held_->since < hold_time) {
        return std::nullopt;
    }
    unsigned long pid = held_->pid;
    held_.reset();
    return written(pid);
}

std::optional<settling::clock::duration> settling::until_due(clock::time_point now) const
{
    if (!held_) {
        return std::nullopt;
    }
    clock::duration left = held_->since + hold_time - now;
    return left > clock::duration::zero() ? left : clock::duration::zero();
}

std::optional<unsigned long> settling::written(unsigned long pid)
{
    if (written_any_ && pid == last_) {
        return std::nullopt;
    }
    written_any_ = true;
    last_ = pid;
    return pid;
}

}  // namespace lines
