// Following Wayfire (wayfire.cpp asks it once): "window-rules/events/watch"
// with the events limited to "view-focused". Wayfire answers
// {"result":"ok"}, then sends an event each time the keyboard focus moves,
// with the view that has it now ("view": null for none), on the same
// connection. The focused view is asked for right after the watch: its
// reply takes its place among the events, so it is the truth at that point
// of the stream.
//
// Every message is checked (length within Wayfire's bound, JSON, its
// shape); anything else is Wayfire no longer making sense. An empty one
// stands for the reply while it is awaited, and for a view-focused event
// after it (the only event asked for): either way, no owner to name.
#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/deadline.hpp"
#include "linux/desktops/desktops.hpp"
#include "linux/desktops/wayfire/messages.hpp"
#include "linux/wire/ipc.hpp"
#include "linux/wire/json.hpp"

namespace wayfire {

namespace {

constexpr std::string_view watch_focus =
    R"({"method":"window-rules/events/watch","data":{"events":["view-focused"]}})";

// What the buffer keeps between reads, once a large message has passed.
constexpr std::size_t kept_capacity = 256U << 10U;

class focus_follower final : public desktop::follower {
public:
    explicit focus_follower(std::unique_ptr<ipc::connection> wayfire) : wayfire_(std::move(wayfire)) {}

    // Asks for the events and the focused view; whether Wayfire answered
    // at all (answered) and took the watch (the result).
    bool start(bool& answered)
    {
        answered = false;
        if (!wayfire_->send(framed(watch_focus) + framed(get_focused_view))) {
            return false;
        }
        std::optional<std::vector<char>> reply = read_message(*wayfire_, answered);
        message_reader message;
        return reply && json::read(*reply, message) && message.what() == message_reader::kind::reply_ok;
    }

    // Reads, waiting up to the run's deadline, until the focused view asked
    // for with the watch has answered.
    bool read_first_answer(const desktop::sink& answers)
    {
        while (!answered_) {
            pollfd ready{wayfire_->fd(), POLLIN, 0};
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline::at() - deadline::clock::now());
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0 || !read(answers)) {
                return false;
            }
        }
        return true;
    }

    [[nodiscard]] int fd() const override { return wayfire_->fd(); }

    bool read(const desktop::sink& answers) override
    {
        std::size_t had = in_.size();
        if (!wayfire_->receive(in_, header_size + max_message)) {
            return false;
        }
        if (in_.size() != had && !take_messages(answers)) {
            return false;
        }
        if (in_.capacity() > kept_capacity && in_.size() < kept_capacity) {
            in_.shrink_to_fit();
        }
        return true;
    }

private:
    // Handles each whole message at the front of the buffer.
    bool take_messages(const desktop::sink& answers)
    {
        std::size_t taken = 0;
        while (in_.size() - taken >= header_size) {
            std::span<const char> rest(in_.data() + taken, in_.size() - taken);
            std::uint32_t length = length_of(rest);
            if (length > max_message) {
                return false;
            }
            if (rest.size() - header_size < length) {
                break;  // the rest is on its way
            }
            payload_.assign(rest.begin() + header_size, rest.begin() + header_size + length);
            payload_.push_back('\0');
            taken += header_size + length;
            if (!take(answers)) {
                return false;
            }
        }
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(taken));
        if (payload_.capacity() > kept_capacity) {
            payload_ = {};
        }
        return true;
    }

    bool take(const desktop::sink& answers)
    {
        if (payload_.size() == 1) {
            answered_ = true;
            answers(desktop::nothing_focused);  // a view Wayfire could not write
            return true;
        }
        message_reader message;
        if (!json::read(payload_, message)) {
            return false;
        }
        switch (message.what()) {
        case message_reader::kind::focused_view_reply:
            if (answered_) {
                return false;  // a reply to nothing asked
            }
            answered_ = true;
            answers(message.answer());
            return true;
        case message_reader::kind::view_focused_event:
            answers(message.answer());
            return true;
        case message_reader::kind::other_event:
            return true;  // none was asked for, and none moves the focus
        default:
            return false;  // no other reply was asked for
        }
    }

    std::unique_ptr<ipc::connection> wayfire_;
    bool answered_ = false;  // the focused view asked for has answered
    std::vector<char> in_;
    std::vector<char> payload_;
};

}  // namespace

desktop::followed follow_focus(const desktop::sink& answers)
{
    std::unique_ptr<ipc::connection> wayfire = connect_to_wayfire();
    if (!wayfire) {
        return desktop::not_here_to_follow();
    }
    return desktop::started(std::make_unique<focus_follower>(std::move(wayfire)), answers);
}

}  // namespace wayfire
