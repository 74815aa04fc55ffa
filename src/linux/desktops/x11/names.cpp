// The names of the X server's windows (WM_CLASS, _NET_WM_NAME, WM_NAME), as
// a compositor's toplevel list shows an X window: the toplevel row tells by
// them whether the toplevel in front is the X server's active window.
#include <xcb/xcb.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "linux/desktops/desktops.hpp"
#include "linux/desktops/x11/session.hpp"
#include "linux/wire/x_protocol.hpp"

namespace x11 {

namespace {

// A text property of at most max_text bytes, of one of the types given; nothing
// if the window has none such, or a longer one.
std::optional<std::string> text_property(xcb_connection_t* c, xcb_get_property_cookie_t cookie,
                                         std::initializer_list<xcb_atom_t> types)
{
    auto reply = wait_for(c, xcb_get_property_reply, cookie);
    if (!reply || reply->format != 8 || reply->bytes_after != 0 ||
        std::ranges::find(types, reply->type) == types.end()) {
        return std::nullopt;
    }
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply.get()));
    return std::string(bytes, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

// The questions about one window's names, sent at once: a window's, or many
// windows' together, cost one round trip. Those not taken are dropped as
// it goes (a followed connection stays: they would pile up in libxcb).
class names_query {
public:
    // The requests go in the members' order: the class, WM_NAME, _NET_WM_NAME.
    names_query(xcb_connection_t* c, xcb_window_t window, const session& atoms)
        : c_(c), utf8_(atoms.utf8_string),
          class_(xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, max_units)),
          wm_name_(xcb_get_property(c, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, max_units)),
          asked_net_name_(atoms.net_wm_name != XCB_ATOM_NONE && atoms.utf8_string != XCB_ATOM_NONE)
    {
        if (asked_net_name_) {
            net_name_ = xcb_get_property(c, 0, window, atoms.net_wm_name, atoms.utf8_string, 0, max_units);
        }
    }
    ~names_query()
    {
        if (!taken_) {
            xcb_discard_reply(c_, class_.sequence);
            xcb_discard_reply(c_, wm_name_.sequence);
            if (asked_net_name_) {
                xcb_discard_reply(c_, net_name_.sequence);
            }
        }
    }
    names_query(const names_query&) = delete;
    names_query& operator=(const names_query&) = delete;
    names_query(names_query&& other) noexcept
        : c_(other.c_), utf8_(other.utf8_), class_(other.class_), wm_name_(other.wm_name_),
          asked_net_name_(other.asked_net_name_), net_name_(other.net_name_), taken_(other.taken_)
    {
        other.taken_ = true;
    }
    names_query& operator=(names_query&&) = delete;

    // The window's names: nothing if it has not both.
    std::optional<window_names> names()
    {
        taken_ = true;
        std::optional<std::string> classes = text_property(c_, class_, {XCB_ATOM_STRING});
        std::optional<std::string> wm_name = text_property(c_, wm_name_, {XCB_ATOM_STRING, utf8_});
        std::optional<std::string> net_name = asked_net_name_ ? text_property(c_, net_name_, {utf8_}) : std::nullopt;
        // WM_CLASS is the instance and the class, each ended by a NUL (the
        // last one is left out by some clients).
        if (!classes) {
            return std::nullopt;
        }
        std::size_t first_end = classes->find('\0');
        if (first_end == std::string::npos) {
            return std::nullopt;
        }
        std::string class_name = classes->substr(first_end + 1);
        class_name.resize(std::min(class_name.size(), class_name.find('\0')));
        std::optional<std::string> name = net_name ? net_name : wm_name;
        if (!name) {
            return std::nullopt;
        }
        return window_names{class_name, *name};
    }

private:
    // In 32-bit units, as the request counts: more than any title a Wayland
    // message can carry.
    static constexpr std::uint32_t max_units = 1024;

    xcb_connection_t* c_;
    xcb_atom_t utf8_;
    xcb_get_property_cookie_t class_;
    xcb_get_property_cookie_t wm_name_;
    bool asked_net_name_;
    xcb_get_property_cookie_t net_name_{};
    bool taken_ = false;
};

// The atoms the names need, kept for the connection once both exist (an
// atom no client has made yet may be made later, on a followed
// connection); with what else the caller sent meanwhile in the same round
// trip.
void take_name_atoms(xcb_connection_t* c, session& s, xcb_intern_atom_cookie_t net_wm_name,
                     xcb_intern_atom_cookie_t utf8)
{
    s.net_wm_name = atom_of(c, net_wm_name);
    s.utf8_string = atom_of(c, utf8);
    s.name_atoms_asked = s.net_wm_name != XCB_ATOM_NONE && s.utf8_string != XCB_ATOM_NONE;
}

void ask_name_atoms(xcb_connection_t* c, session& s)
{
    if (!s.name_atoms_asked) {
        auto net_wm_name = existing_atom(c, "_NET_WM_NAME");
        auto utf8 = existing_atom(c, "UTF8_STRING");
        take_name_atoms(c, s, net_wm_name, utf8);
    }
}

}  // namespace

std::optional<window_names> server::names_of(std::uint32_t window)
{
    xcb_connection_t* c = session_->working();
    if (window == XCB_WINDOW_NONE || c == nullptr) {
        return std::nullopt;
    }
    ask_name_atoms(c, *session_);
    return names_query(c, window, *session_).names();
}

bool server::has_window_named(const window_names& names)
{
    xcb_connection_t* c = session_->kept();
    if (c == nullptr) {
        return false;
    }
    // The tree and the atoms in one round trip, then every window's names
    // in one more, a batch at a time: a desktop has a few dozen windows.
    auto tree_cookie = xcb_query_tree(c, session_->screen->root);
    if (!session_->name_atoms_asked) {
        auto net_wm_name = existing_atom(c, "_NET_WM_NAME");
        auto utf8 = existing_atom(c, "UTF8_STRING");
        take_name_atoms(c, *session_, net_wm_name, utf8);
    }
    auto tree = wait_for(c, xcb_query_tree_reply, tree_cookie);
    if (!tree) {
        return false;
    }
    // Xwayland's windows are the root's children.
    constexpr int most_windows = 1024;
    // Each window's replies are up to 12 KiB: a batch's are bounded.
    constexpr int batch = 64;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    int count = std::min(xcb_query_tree_children_length(tree.get()), most_windows);
    for (int first = 0; first < count; first += batch) {
        std::vector<names_query> asked;
        asked.reserve(batch);
        for (int i = first; i < std::min(count, first + batch); ++i) {
            asked.emplace_back(c, children[i], *session_);  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
        }
        for (names_query& each : asked) {
            std::optional<window_names> found = each.names();
            if (found && found->class_name == names.class_name && found->name == names.name) {
                return true;  // the rest are dropped with their queries
            }
        }
    }
    return false;
}

}  // namespace x11
