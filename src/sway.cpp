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
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "desktops.hpp"
#include "ipc.hpp"
#include "json.hpp"

namespace sway {

namespace {

constexpr std::string_view magic = "i3-ipc";
constexpr std::uint32_t get_tree = 4;
constexpr std::size_t header_size = magic.size() + 2 * sizeof(std::uint32_t);
// A tree grows by about a KiB a window: this is tens of thousands of windows.
constexpr std::uint32_t max_reply = 32U << 20U;
// sway answers in milliseconds; a socket that stays silent this long is not
// sway, and the desktops after it still have time to answer.
constexpr std::chrono::milliseconds patience{1000};

// GET_TREE: magic, payload length 0 and the type, in the host's byte order.
std::array<char, header_size> get_tree_request()
{
    std::array<char, header_size> bytes{};
    std::uint32_t words[2] = {0, get_tree};
    std::copy(magic.begin(), magic.end(), bytes.begin());
    std::memcpy(bytes.data() + magic.size(), words, sizeof words);
    return bytes;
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

}  // namespace

desktop::answer focused_window()
{
    const char* path = std::getenv("SWAYSOCK");
    if (path == nullptr) {
        return desktop::not_here;
    }
    ipc::connection sway(path);
    auto request = get_tree_request();
    if (!sway.open() || !sway.send({request.data(), request.size()})) {
        return desktop::not_here;
    }

    // The first byte shows whether sway is there at all; the rest of the
    // reply then has the run's time.
    std::vector<char> header;
    auto until = ipc::connection::until::size;
    bool whole_header = sway.read(header, 1, until, std::min(deadline::clock::now() + patience, deadline::at())) &&
                        sway.read(header, header_size, until, deadline::at());
    if (header.empty()) {
        return desktop::not_here;  // nothing there answers: not sway
    }
    std::uint32_t length = 0;
    std::uint32_t type = 0;
    if (whole_header) {
        std::memcpy(&length, header.data() + magic.size(), sizeof length);
        std::memcpy(&type, header.data() + magic.size() + sizeof length, sizeof type);
    }
    if (!whole_header || std::string_view(header.data(), magic.size()) != magic || type != get_tree ||
        length > max_reply) {
        return desktop::nothing_focused;
    }

    std::vector<char> tree;
    tree.reserve(std::size_t{length} + 1);
    if (!sway.read(tree, length, ipc::connection::until::size, deadline::at())) {
        return desktop::nothing_focused;
    }
    tree.push_back('\0');
    focus_finder finder;
    std::uint32_t pid = 0;
    if (!json::read(tree, finder) || !finder.found(pid)) {
        return desktop::nothing_focused;
    }
    return desktop::owner(pid);
}

}  // namespace sway

namespace sway {

desktop::following follow_focus(const desktop::sink& answers)
{
    desktop::answer focus = focused_window();
    if (focus.what != desktop::answer::kind::not_here) {
        answers(focus);
    }
    return nullptr;
}

}  // namespace sway
