// The names of the X server's windows (WM_CLASS, _NET_WM_NAME, WM_NAME), as
// a compositor's toplevel list shows an X window: the toplevel row tells by
// them whether the toplevel in front is the X server's active window.
#include <xcb/xcb.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>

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

// The names of window, asked now.
std::optional<window_names> names_on(xcb_connection_t* c, xcb_window_t window)
{
    // In 32-bit units, as the request counts: more than any title a Wayland
    // message can carry.
    constexpr std::uint32_t max_units = 1024;
    auto net_wm_name_cookie = existing_atom(c, "_NET_WM_NAME");
    auto utf8_cookie = existing_atom(c, "UTF8_STRING");
    auto class_cookie = xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, max_units);
    auto wm_name_cookie = xcb_get_property(c, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, max_units);
    xcb_atom_t net_wm_name = atom_of(c, net_wm_name_cookie);
    xcb_atom_t utf8 = atom_of(c, utf8_cookie);
    std::optional<xcb_get_property_cookie_t> net_name_cookie;
    if (net_wm_name != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE) {
        net_name_cookie = xcb_get_property(c, 0, window, net_wm_name, utf8, 0, max_units);
    }
    std::optional<std::string> classes = text_property(c, class_cookie, {XCB_ATOM_STRING});
    std::optional<std::string> wm_name = text_property(c, wm_name_cookie, {XCB_ATOM_STRING, utf8});
    std::optional<std::string> net_name =
        net_name_cookie ? text_property(c, *net_name_cookie, {utf8}) : std::nullopt;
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

}  // namespace

std::optional<window_names> server::names_of(std::uint32_t window)
{
    xcb_connection_t* c = session_->working();
    if (window == XCB_WINDOW_NONE || c == nullptr) {
        return std::nullopt;
    }
    return names_on(c, window);
}

bool server::has_window_named(const window_names& names)
{
    xcb_connection_t* c = session_->kept();
    if (c == nullptr) {
        return false;
    }
    auto tree = wait_for(c, xcb_query_tree_reply, xcb_query_tree(c, session_->screen->root));
    if (!tree) {
        return false;
    }
    // Xwayland's windows are the root's children; a desktop has a few dozen.
    constexpr int most_windows = 1024;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    int count = std::min(xcb_query_tree_children_length(tree.get()), most_windows);
    for (int i = 0; i < count; ++i) {
        std::optional<window_names> each = names_on(c, children[i]);  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
        if (each && each->class_name == names.class_name && each->name == names.name) {
            return true;
        }
    }
    return false;
}

}  // namespace x11
