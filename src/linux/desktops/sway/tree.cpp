// The tree walk of a GET_TREE reply (tree_answer, messages.hpp): which node
// has the focus, and whether it is a window and whose. Every node and
// member is sway's word, checked for its type before it counts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "linux/desktops/desktops.hpp"
#include "linux/desktops/sway/messages.hpp"
#include "linux/wire/json.hpp"

namespace sway {

namespace {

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

desktop::answer tree_answer(std::span<char> tree)
{
    focus_finder finder;
    std::uint32_t pid = 0;
    if (!json::read(tree, finder) || !finder.found(pid)) {
        return desktop::nothing_focused;
    }
    return desktop::owner(pid);
}

}  // namespace sway
