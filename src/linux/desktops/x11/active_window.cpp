// The X server's active window, and its owner found on the way.
//
// The active window is the root window's _NET_ACTIVE_WINDOW (the EWMH hint
// the window manager keeps), but only while the input focus agrees with it;
// or the input focus itself where no EWMH window manager runs; or, while the
// keyboard follows the pointer (focus PointerRoot), the top-level under the
// pointer. Any client can write the property, so its value is checked for
// type, format, length, and that it names a viewable top-level. A window of
// an EWMH window manager's own client is no active window: the focus parked
// there while no application's window has it. Its owner is owner.cpp's.
//
// An answer taken while the X server's records disagree (the keyboard on
// PointerRoot while an EWMH window manager's hint names no window under the
// pointer) is marked passing: a follower holds it (settling.hpp). The focus
// and the hint disagreeing otherwise is no active window already.
//
// Requests that do not depend on each other go out together: a run costs
// three round trips after the connection is set up, the owner's questions
// going out with the last round.
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <optional>

#include "linux/desktops/desktops.hpp"
#include "linux/desktops/x11/owner.hpp"
#include "linux/desktops/x11/session.hpp"
#include "linux/wire/x_protocol.hpp"

namespace x11 {

namespace {

// What the server said, in the first two round trips, about who has the keyboard.
struct focus_state {
    xcb_window_t root = XCB_WINDOW_NONE;
    std::uint32_t resource_id_mask = 0;
    xcb_window_t focus = XCB_WINDOW_NONE;
    xcb_window_t wm_check = XCB_WINDOW_NONE;  // an EWMH window manager's own window
    bool follows_pointer = false;             // the keyboard follows the pointer
};

// Whether the server made both windows for the same client: the bits above
// the resource id mask are the client's own, and a client can create
// windows only with its own (BadIDChoice otherwise).
bool same_client(const focus_state& state, xcb_window_t a, xcb_window_t b)
{
    return a != XCB_WINDOW_NONE && b != XCB_WINDOW_NONE && ((a ^ b) & ~state.resource_id_mask) == 0;
}

// The window the keyboard goes to, as far as the first two round trips tell.
struct candidate {
    xcb_window_t window = XCB_WINDOW_NONE;
    bool hinted = false;            // named by the hint: counts only if confirmed()
    bool records_disagree = false;  // the hint names another window
};

bool has_property_of_type(const xcb_get_property_reply_t* reply, xcb_atom_t type)
{
    return reply != nullptr && type != XCB_ATOM_NONE && reply->type == type;
}

// While the keyboard follows the pointer, the client window under it: the
// top-level there (the root's child), or, when that is not marked as a
// client (WM_STATE) and the pointer is over a child of it, that child (the
// client in a window manager's frame). Nothing, over the root or over what
// an EWMH window manager made for itself.
candidate under_pointer(const focus_state& state, xcb_window_t top, const xcb_query_pointer_reply_t* inside,
                        const xcb_get_property_reply_t* top_wm_state, xcb_atom_t wm_state_atom)
{
    if (top == XCB_WINDOW_NONE) {
        return {};
    }
    xcb_window_t window = top;
    if (!has_property_of_type(top_wm_state, wm_state_atom) && inside != nullptr && inside->child != XCB_WINDOW_NONE) {
        window = inside->child;
    }
    if (same_client(state, window, state.wm_check)) {
        return {};
    }
    return {window, false, false};
}

// What the second round trip tells: the root's hint and an EWMH window
// manager's check window, and while the keyboard follows the pointer, where
// it is over the top-level there and whether that is a client.
struct second_round {
    reply_ptr<xcb_get_property_reply_t> active;
    reply_ptr<xcb_get_property_reply_t> wm_check;
    reply_ptr<xcb_query_pointer_reply_t> inside;
    reply_ptr<xcb_get_property_reply_t> top_wm_state;
};

// Asks it, and takes every reply. An atom that does not exist yet is on no window.
second_round ask_second_round(xcb_connection_t* c, xcb_window_t root, xcb_atom_t active_atom, xcb_atom_t wm_check_atom,
                              xcb_window_t top, xcb_atom_t wm_state_atom)
{
    auto root_property = [&](xcb_atom_t name) { return xcb_get_property(c, 0, root, name, XCB_ATOM_WINDOW, 0, 1); };
    auto active_cookie = active_atom != XCB_ATOM_NONE ? std::optional(root_property(active_atom)) : std::nullopt;
    auto wm_check_cookie = wm_check_atom != XCB_ATOM_NONE ? std::optional(root_property(wm_check_atom)) : std::nullopt;
    std::optional<xcb_query_pointer_cookie_t> inside_cookie;
    std::optional<xcb_get_property_cookie_t> top_wm_state_cookie;
    if (top != XCB_WINDOW_NONE) {
        inside_cookie = xcb_query_pointer(c, top);
        if (wm_state_atom != XCB_ATOM_NONE) {
            top_wm_state_cookie = xcb_get_property(c, 0, top, wm_state_atom, wm_state_atom, 0, 0);
        }
    }
    second_round replies;
    replies.active = active_cookie ? wait_for(c, xcb_get_property_reply, *active_cookie) : nullptr;
    replies.wm_check = wm_check_cookie ? wait_for(c, xcb_get_property_reply, *wm_check_cookie) : nullptr;
    replies.inside = inside_cookie ? wait_for(c, xcb_query_pointer_reply, *inside_cookie) : nullptr;
    replies.top_wm_state =
        top_wm_state_cookie ? wait_for(c, xcb_get_property_reply, *top_wm_state_cookie) : nullptr;
    return replies;
}

// The candidate, from the hint, the focus and the pointer (top: the
// top-level under it while the keyboard follows it).
candidate judged(focus_state& state, xcb_window_t top, const second_round& replies, xcb_atom_t wm_state_atom)
{
    const auto& active = replies.active;
    bool ewmh_wm = replies.wm_check && replies.wm_check->type != XCB_ATOM_NONE;
    if (ewmh_wm) {
        first_item(replies.wm_check.get(), XCB_ATOM_WINDOW, state.wm_check);
    }
    if (state.follows_pointer) {
        // A window manager that names its active window gives the keyboard
        // to the pointer for an instant between two windows (fluxbox and
        // openbox, as the focused window closes): the window there counts,
        // but a hint that does not name it says that the window manager is
        // not done.
        candidate pointed = under_pointer(state, top, replies.inside.get(), replies.top_wm_state.get(), wm_state_atom);
        xcb_window_t hint = XCB_WINDOW_NONE;
        bool hinted = first_item(active.get(), XCB_ATOM_WINDOW, hint) && hint != XCB_WINDOW_NONE;
        pointed.records_disagree = (ewmh_wm || hinted) && hint != pointed.window;
        return pointed;
    }
    if (active && active->type != XCB_ATOM_NONE) {
        // The window manager keeps the hint: it decides, if the focus agrees,
        // and a value that is not a window means that no window is active.
        xcb_window_t hint = XCB_WINDOW_NONE;
        first_item(active.get(), XCB_ATOM_WINDOW, hint);
        return {hint, true, false};
    }
    if (ewmh_wm) {
        // An EWMH window manager that names no active window yet: the focus
        // is then on a window of its own (openbox's, say), not an application's.
        return {};
    }
    // No window manager, or one without EWMH: the focus is all there is.
    return {state.focus, false, false};
}

// The candidate, after the first two round trips. Sends, on the way, what
// the owner query will need of the atoms and the X-Resource extension.
candidate named_window(xcb_connection_t* c, const xcb_screen_t* screen, focus_state& state,
                       xcb_intern_atom_cookie_t& pid_atom_cookie, xcb_atom_t& wm_state_atom)
{
    auto active_atom_cookie = existing_atom(c, "_NET_ACTIVE_WINDOW");
    auto wm_check_atom_cookie = existing_atom(c, "_NET_SUPPORTING_WM_CHECK");
    pid_atom_cookie = existing_atom(c, "_NET_WM_PID");
    auto wm_state_atom_cookie = existing_atom(c, "WM_STATE");
    auto focus_cookie = xcb_get_input_focus(c);
    // Needed only when the keyboard follows the pointer, but asked at once,
    // which costs no round trip of its own.
    auto pointer_cookie = xcb_query_pointer(c, screen->root);
    xcb_prefetch_extension_data(c, &xcb_res_id);

    xcb_atom_t active_atom = atom_of(c, active_atom_cookie);
    xcb_atom_t wm_check_atom = atom_of(c, wm_check_atom_cookie);
    wm_state_atom = atom_of(c, wm_state_atom_cookie);
    auto focus = wait_for(c, xcb_get_input_focus_reply, focus_cookie);
    auto pointer = wait_for(c, xcb_query_pointer_reply, pointer_cookie);
    if (!focus) {
        return {};
    }
    state.root = screen->root;
    state.resource_id_mask = xcb_get_setup(c)->resource_id_mask;
    state.focus = focus->focus;
    // Focus on the root sends keys where PointerRoot does: to the window
    // under the pointer, every window being inside the root.
    state.follows_pointer = state.focus == XCB_INPUT_FOCUS_POINTER_ROOT || state.focus == screen->root;
    xcb_window_t top = XCB_WINDOW_NONE;
    if (state.follows_pointer && pointer && pointer->same_screen != 0) {
        top = pointer->child;
    }
    second_round replies = ask_second_round(c, screen->root, active_atom, wm_check_atom, top, wm_state_atom);
    return judged(state, top, replies, wm_state_atom);
}

// The hint goes stale: some window managers leave it naming a window after
// it closed, and the server hands the closed window's id to the next client
// that makes a window (unmapped, say, or a tooltip). So the hinted window
// counts only while it is a viewable top-level (a child of the root, or a
// client the window manager marked with WM_STATE inside its frame) and the
// input focus agrees: it is on that window, on another window of the same
// client (one inside it), or on its parent, the window manager's frame.
bool confirmed(const focus_state& state, xcb_window_t window, const xcb_get_window_attributes_reply_t& attributes,
               const xcb_query_tree_reply_t* tree, const xcb_get_property_reply_t* wm_state, xcb_atom_t wm_state_atom)
{
    if (attributes.map_state != XCB_MAP_STATE_VIEWABLE || tree == nullptr) {
        return false;
    }
    if (tree->parent != state.root && !has_property_of_type(wm_state, wm_state_atom)) {
        return false;
    }
    return state.focus == window || same_client(state, state.focus, window) ||
           (tree->parent == state.focus && tree->parent != state.root);
}

}  // namespace

active_window server::active()
{
    xcb_connection_t* c = session_->kept();
    if (c == nullptr) {
        return {};
    }
    const xcb_screen_t* screen = session_->screen;
    focus_state state;
    xcb_intern_atom_cookie_t pid_atom_cookie{};
    xcb_atom_t wm_state_atom = XCB_ATOM_NONE;
    candidate named = named_window(c, screen, state, pid_atom_cookie, wm_state_atom);
    session_->pointer_decides = state.follows_pointer;
    xcb_window_t window = named.window;
    if (window == XCB_WINDOW_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT || window == screen->root) {
        // Unasked, its reply would stay in libxcb for as long as the connection.
        xcb_discard_reply(c, pid_atom_cookie.sequence);
        return {};
    }

    // Whether the window exists, and for a hinted one where it stands, is
    // asked together with everything the owner query needs; the answers are
    // used only if it counts. A window id of 0 would ask about every client
    // at once, which the check above rules out.
    auto attributes_cookie = xcb_get_window_attributes(c, window);
    std::optional<xcb_query_tree_cookie_t> tree_cookie;
    std::optional<xcb_get_property_cookie_t> wm_state_cookie;
    if (named.hinted) {
        tree_cookie = xcb_query_tree(c, window);
        if (wm_state_atom != XCB_ATOM_NONE) {
            wm_state_cookie = xcb_get_property(c, 0, window, wm_state_atom, wm_state_atom, 0, 0);
        }
    }
    owner_query owner(c, window, pid_atom_cookie);
    // Every reply is taken before any is judged: on a connection that stays,
    // one left unread would stay in libxcb with it.
    auto attributes = wait_for(c, xcb_get_window_attributes_reply, attributes_cookie);
    auto tree = tree_cookie ? wait_for(c, xcb_query_tree_reply, *tree_cookie) : nullptr;
    auto wm_state = wm_state_cookie ? wait_for(c, xcb_get_property_reply, *wm_state_cookie) : nullptr;
    if (!attributes) {
        return {};
    }
    if (named.hinted && !confirmed(state, window, *attributes, tree.get(), wm_state.get(), wm_state_atom)) {
        return {};
    }
    if (same_client(state, window, state.wm_check)) {
        return {};  // the window manager's own: a compositor's null-focus window, say
    }
    std::uint32_t claimed = owner.claimed_pid();
    return {window, desktop::owner(owner.pid(), named.records_disagree), claimed};
}

}  // namespace x11
