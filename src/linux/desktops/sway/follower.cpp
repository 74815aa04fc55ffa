// Following sway (sway.cpp asks it once): its events on a connection of
// their own (SUBSCRIBE ["window","workspace"]).
//
// As sway 1.7 sends them: a window that gets the focus comes as a "focus"
// window event whose container is that window, focused, with its pid; focus
// moving to a workspace with no window comes as a "focus" workspace event
// alone; a window closed or moved away comes as "close" or "move", followed
// by the "focus" of the window that has the focus next, if any. Where an
// event does not itself say who has the focus now, the tree is asked again
// (GET_TREE on the same connection): its reply takes its place among the
// events, so it is the truth at that point of the stream. Title, mark and
// urgency changes never move the focus and are let pass.
//
// Every message is checked (magic, type, length within bounds) and read as
// JSON; anything else is sway no longer making sense.
#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/deadline.hpp"
#include "linux/desktops/desktops.hpp"
#include "linux/desktops/sway/messages.hpp"
#include "linux/wire/ipc.hpp"
#include "linux/wire/json.hpp"

namespace sway {

namespace {

constexpr std::uint32_t subscribe = 2;
constexpr std::uint32_t workspace_event = 0x80000000U;
constexpr std::uint32_t window_event = 0x80000003U;
// An event describes one window or two workspaces: a few KiB, a long title more.
constexpr std::uint32_t max_event = 1U << 20U;
// What the buffer keeps between reads, once a large reply has passed.
constexpr std::size_t kept_capacity = 256U << 10U;
// One read a wake-up: a flood of events leaves the rest in the socket for
// the next, so that standard output and the signals are heard, and the
// answers of one wake-up stay few (a focus event takes some 60 bytes).
constexpr int reads_per_wake = 1;

// {"success": true}, and nothing else counts as a subscription.
class success_reader : public json::handler {
public:
    [[nodiscard]] bool succeeded() const { return success_; }

    bool start(bool object, std::size_t depth) override { return depth == 1 && object; }
    bool end(bool /*object*/, std::size_t /*depth*/) override { return true; }
    bool key(std::string_view name, std::size_t /*depth*/) override
    {
        key_is_success_ = name == "success";
        return true;
    }
    bool value(const json::scalar& v, std::size_t /*depth*/) override
    {
        if (key_is_success_) {
            success_ = v.what == json::scalar::kind::boolean && v.boolean;
        }
        return true;
    }

private:
    bool key_is_success_ = false;
    bool success_ = false;
};

// What an event says: its "change", and the members of its "container"
// itself (a window event's).
class event_reader : public json::handler {
public:
    enum class change : std::uint8_t { focus, moves_nothing, other };

    [[nodiscard]] change what() const { return change_; }
    // The pid of a focused window, 0 if the container is not one or has none.
    [[nodiscard]] std::uint32_t focused_pid() const { return focused_ ? pid_ : 0; }

    bool start(bool object, std::size_t depth) override
    {
        if (depth == 1) {
            return object;
        }
        if (depth == 2) {
            in_container_ = object && key_ == member::container;
        }
        return true;
    }
    bool end(bool /*object*/, std::size_t depth) override
    {
        if (depth == 2) {
            in_container_ = false;
        }
        return true;
    }
    bool key(std::string_view name, std::size_t depth) override
    {
        if (depth == 1) {
            key_ = name == "change" ? member::change : name == "container" ? member::container : member::other;
        } else if (depth == 2 && in_container_) {
            key_ = name == "pid" ? member::pid : name == "focused" ? member::focused : member::other;
        }
        return true;
    }
    bool value(const json::scalar& v, std::size_t depth) override
    {
        if (depth == 1 && key_ == member::change) {
            change_ = v.what != json::scalar::kind::string ? change::other
                      : v.string == "focus"                 ? change::focus
                      : (v.string == "title" || v.string == "mark" || v.string == "urgent") ? change::moves_nothing
                                                                                           : change::other;
        } else if (depth == 2 && in_container_ && key_ == member::pid) {
            pid_ = json::pid_of(v);
        } else if (depth == 2 && in_container_ && key_ == member::focused) {
            focused_ = v.what == json::scalar::kind::boolean && v.boolean;
        }
        return true;
    }

private:
    enum class member : std::uint8_t { other, change, container, pid, focused };
    member key_ = member::other;
    bool in_container_ = false;
    change change_ = change::other;
    std::uint32_t pid_ = 0;
    bool focused_ = false;
};

class focus_follower final : public desktop::follower {
public:
    explicit focus_follower(const char* path) : sway_(path) {}

    // Subscribes and asks for the tree; whether sway answered at all
    // (answered) and accepted the subscription (the result).
    bool start(bool& answered)
    {
        std::string requests = request(subscribe, R"(["window","workspace"])") + request(get_tree, "");
        answered = false;
        if (!sway_.open() || !sway_.send(requests)) {
            return false;
        }
        tree_asked_ = true;
        std::vector<char> reply;
        success_reader success;
        return read_reply(sway_, subscribe, max_event, reply, answered) && json::read(reply, success) &&
               success.succeeded();
    }

    // Reads, waiting up to the run's deadline, until the tree asked for
    // with the subscription has answered.
    bool read_first_answer(const desktop::sink& answers)
    {
        while (tree_asked_) {
            pollfd ready{sway_.fd(), POLLIN, 0};
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline::at() - deadline::clock::now());
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0 || !read(answers)) {
                return false;
            }
        }
        return true;
    }

    [[nodiscard]] int fd() const override { return sway_.fd(); }

    bool read(const desktop::sink& answers) override
    {
        for (int reads = 0; reads < reads_per_wake; ++reads) {
            std::size_t had = in_.size();
            if (!sway_.receive(in_, room_for_next())) {
                return false;
            }
            if (in_.size() == had) {
                break;  // all there is, for now
            }
            if (!take_messages(answers)) {
                return false;
            }
        }
        if (in_.capacity() > kept_capacity && in_.size() < kept_capacity) {
            in_.shrink_to_fit();
        }
        if (payload_.capacity() > kept_capacity) {
            payload_ = {};
        }
        return true;
    }

private:
    // The most the buffer may hold to complete the message it starts with.
    [[nodiscard]] std::size_t room_for_next() const
    {
        std::uint32_t length = 0;
        std::uint32_t type = 0;
        bool tree = read_header(in_, length, type) && type == get_tree;
        return header_size + (tree ? max_reply : max_event);
    }

    // Handles each whole message at the front of the buffer.
    bool take_messages(const desktop::sink& answers)
    {
        std::size_t taken = 0;
        while (in_.size() - taken >= header_size) {
            std::span<const char> rest(in_.data() + taken, in_.size() - taken);
            std::uint32_t length = 0;
            std::uint32_t type = 0;
            if (!read_header(rest, length, type) || length > (type == get_tree ? max_reply : max_event)) {
                return false;
            }
            if (rest.size() - header_size < length) {
                break;  // the rest is on its way
            }
            payload_.assign(rest.begin() + header_size, rest.begin() + header_size + length);
            payload_.push_back('\0');
            taken += header_size + length;
            if (!take(type, answers)) {
                return false;
            }
        }
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(taken));
        return true;
    }

    bool take(std::uint32_t type, const desktop::sink& answers)
    {
        if (type == get_tree) {
            if (!tree_asked_) {
                return false;  // a reply to nothing asked
            }
            tree_asked_ = false;
            answers(tree_answer(payload_));
            return true;
        }
        if (type != window_event && type != workspace_event) {
            return false;
        }
        event_reader event;
        if (!json::read(payload_, event)) {
            return false;
        }
        if (event.what() == event_reader::change::moves_nothing) {
            return true;
        }
        if (type == window_event && event.what() == event_reader::change::focus && event.focused_pid() != 0) {
            answers(desktop::owner(event.focused_pid()));
            return true;
        }
        // A reply asked for already comes after this event: it tells of it too.
        if (!tree_asked_) {
            tree_asked_ = sway_.send(request(get_tree, ""));
            return tree_asked_;
        }
        return true;
    }

    ipc::connection sway_;
    bool tree_asked_ = false;
    std::vector<char> in_;
    std::vector<char> payload_;
};

}  // namespace

desktop::followed follow_focus(const desktop::sink& answers)
{
    const char* path = std::getenv("SWAYSOCK");
    if (path == nullptr) {
        return desktop::not_here_to_follow();
    }
    return desktop::started(std::make_unique<focus_follower>(path), answers);
}

}  // namespace sway
