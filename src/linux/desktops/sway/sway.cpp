// The focused window and its owner, from the sway compositor's IPC.
//
// On Wayland no common protocol names the focused window; sway answers over
// the socket $SWAYSOCK names (sway-ipc(7)). GET_TREE returns the layout tree
// as JSON: the focused node has "focused": true and, when it is a window
// (native Wayland or XWayland), the "pid" sway took from the client's own
// connection (for XWayland windows, from the X server's record): the
// compositor's record, not the window's claim.
//
// Everything read from the socket is untrusted: the header, the length, the
// JSON and every field are checked, and anything off means no answer.
#include <poll.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "linux/desktops/desktops.hpp"
#include "linux/wire/ipc.hpp"
#include "linux/wire/json.hpp"

namespace sway {

namespace {

constexpr std::string_view magic = "i3-ipc";
constexpr std::uint32_t get_tree = 4;
constexpr std::size_t header_size = magic.size() + (2 * sizeof(std::uint32_t));
// A tree grows by about a KiB a window: this is tens of thousands of windows.
constexpr std::uint32_t max_reply = 32U << 20U;
// sway answers in milliseconds; a socket that stays silent this long is not
// sway, and the desktops after it still have time to answer.
constexpr std::chrono::milliseconds patience{1000};

// A message to sway: magic, the payload's length and the type, in the
// host's byte order, then the payload.
std::string request(std::uint32_t type, std::string_view payload)
{
    std::string bytes(magic);
    std::uint32_t words[2] = {static_cast<std::uint32_t>(payload.size()), type};
    bytes.append(reinterpret_cast<const char*>(words), sizeof words);
    bytes.append(payload);
    return bytes;
}

// A message's header: its payload's length and its type, if it has sway's magic.
bool read_header(std::span<const char> bytes, std::uint32_t& length, std::uint32_t& type)
{
    if (bytes.size() < header_size || std::string_view(bytes.data(), magic.size()) != magic) {
        return false;
    }
    std::memcpy(&length, bytes.data() + magic.size(), sizeof length);
    std::memcpy(&type, bytes.data() + magic.size() + sizeof length, sizeof type);
    return true;
}

// The reply to a request just sent, of the type asked and at most limit
// bytes long: its payload, followed by a NUL. The first byte shows whether
// sway is there at all (answered); the rest of the reply then has the run's
// time.
bool read_reply(ipc::connection& sway, std::uint32_t asked, std::uint32_t limit, std::vector<char>& payload,
                bool& answered)
{
    std::vector<char> header;
    auto until = ipc::connection::until::size;
    bool whole_header = sway.read(header, 1, until, std::min(deadline::clock::now() + patience, deadline::at())) &&
                        sway.read(header, header_size, until, deadline::at());
    answered = !header.empty();
    std::uint32_t length = 0;
    std::uint32_t type = 0;
    if (!whole_header || !read_header(header, length, type) || type != asked || length > limit) {
        return false;
    }
    payload.clear();
    payload.reserve(std::size_t{length} + 1);
    if (!sway.read(payload, length, until, deadline::at())) {
        return false;
    }
    payload.push_back('\0');
    return true;
}

// Finds the focused node while the tree streams past. A node is the root or
// an element of a node's "nodes" or "floating_nodes"; only its own members count.
class focus_finder : public json::handler {
public:
    // The focused window's pid, 0 if the focused node is no window; false
    // when nothing has the focus.
    bool found(std::uint32_t& pid) const
    {
        pid = focused_pid_;
        return found_;
    }

    bool start(bool object, std::size_t depth) override
    {
        const frame* parent = depth > 1 ? &stack_.at(depth - 2) : nullptr;
        frame& f = stack_.at(depth - 1);
        f = {.object = object};
        if (object) {
            f.node = parent == nullptr || (!parent->object && parent->node_list);
        } else {
            f.node_list = parent != nullptr && parent->object && parent->node && parent->key == member::nodes;
        }
        return true;
    }
    bool end(bool /*object*/, std::size_t depth) override
    {
        const frame& f = stack_.at(depth - 1);
        if (f.node && f.focused && !found_) {
            found_ = true;
            focused_pid_ = f.window ? f.pid : 0;
        }
        return true;
    }
    bool key(std::string_view name, std::size_t depth) override
    {
        stack_.at(depth - 1).key = name == "focused"                               ? member::focused
                    : name == "type"                                ? member::type
                    : name == "pid"                                 ? member::pid
                    : (name == "nodes" || name == "floating_nodes") ? member::nodes
                                                                    : member::other;
        return true;
    }
    bool value(const json::scalar& v, std::size_t depth) override
    {
        if (depth == 0) {
            return true;  // a bare scalar: no tree at all
        }
        frame& node = stack_.at(depth - 1);
        if (!node.object || !node.node) {
            return true;
        }
        using kind = json::scalar::kind;
        switch (node.key) {
        case member::focused:
            node.focused = v.what == kind::boolean && v.boolean;
            break;
        case member::type:
            node.window = v.what == kind::string && (v.string == "con" || v.string == "floating_con");
            break;
        case member::pid:
            node.pid = json::pid_of(v);  // 0: no pid
            break;
        case member::nodes:
        case member::other:
            break;
        }
        return true;
    }

private:
    enum class member : std::uint8_t { other, focused, type, pid, nodes };
    struct frame {
        bool object = false;
        bool node = false;       // an object that is a node of the tree
        bool node_list = false;  // an array of nodes
        member key = member::other;
        bool focused = false;
        bool window = false;
        std::uint32_t pid = 0;
    };

    std::array<frame, json::max_depth> stack_{};
    bool found_ = false;
    std::uint32_t focused_pid_ = 0;
};

// The answer a GET_TREE reply gives: tree is its payload followed by a NUL.
desktop::answer tree_answer(std::span<char> tree)
{
    focus_finder finder;
    std::uint32_t pid = 0;
    if (!json::read(tree, finder) || !finder.found(pid)) {
        return desktop::nothing_focused;
    }
    return desktop::owner(pid);
}

}  // namespace

desktop::answer focused_window()
{
    const char* path = std::getenv("SWAYSOCK");
    if (path == nullptr) {
        return desktop::not_here;
    }
    ipc::connection sway(path);
    if (!sway.open() || !sway.send(request(get_tree, ""))) {
        return desktop::not_here;
    }
    std::vector<char> tree;
    bool answered = false;
    if (!read_reply(sway, get_tree, max_reply, tree, answered)) {
        return answered ? desktop::nothing_focused : desktop::not_here;  // nothing there answers: not sway
    }
    return tree_answer(tree);
}

}  // namespace sway

// Following the focus: sway's events on a connection of their own
// (SUBSCRIBE ["window","workspace"]).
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
    auto follower = std::make_unique<focus_follower>(path);
    bool answered = false;
    if (!follower->start(answered) || !follower->read_first_answer(answers)) {
        if (!answered) {
            return desktop::not_here_to_follow();
        }
        answers(desktop::nothing_focused);
        return desktop::answered_only();
    }
    return desktop::following_by(std::move(follower));
}

}  // namespace sway
