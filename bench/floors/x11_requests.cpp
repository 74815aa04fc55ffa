// What the X server's own answers cost: the connection and the requests
// src/linux/desktops/x11/active_window.cpp makes, in the same round trips,
// with no checks, no fallbacks and nothing printed. The floor under any
// client that asks what fgpid asks.
//
// Keep it in step with src/linux/desktops/x11/active_window.cpp: each block
// below is one round trip there, named after the functions that send it. A request added to a round trip
// there is added to the same block here; a new round trip is a new block.
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

xcb_intern_atom_cookie_t existing_atom(xcb_connection_t* c, const char* name)
{
    return xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name);
}

xcb_atom_t atom_of(xcb_connection_t* c, xcb_intern_atom_cookie_t cookie)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

xcb_window_t window_in(xcb_connection_t* c, xcb_get_property_cookie_t cookie)
{
    xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr);
    xcb_window_t window = XCB_WINDOW_NONE;
    if (reply != nullptr && xcb_get_property_value_length(reply) >= 4) {
        std::memcpy(&window, xcb_get_property_value(reply), sizeof window);
    }
    std::free(reply);
    return window;
}

}  // namespace

int main()
{
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c) != 0) {
        return 1;
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (; screen_number > 0 && screens.rem > 0; --screen_number) {
        xcb_screen_next(&screens);
    }
    xcb_window_t root = screens.data->root;

    // named_window(), first round trip: the atoms, the input focus, the
    // pointer (asked at once in case the keyboard follows it) and the
    // X-Resource extension's presence.
    auto active_atom_cookie = existing_atom(c, "_NET_ACTIVE_WINDOW");
    auto wm_check_atom_cookie = existing_atom(c, "_NET_SUPPORTING_WM_CHECK");
    auto pid_atom_cookie = existing_atom(c, "_NET_WM_PID");
    auto wm_state_atom_cookie = existing_atom(c, "WM_STATE");
    auto focus_cookie = xcb_get_input_focus(c);
    auto pointer_cookie = xcb_query_pointer(c, root);
    xcb_prefetch_extension_data(c, &xcb_res_id);
    xcb_atom_t active_atom = atom_of(c, active_atom_cookie);
    xcb_atom_t wm_check_atom = atom_of(c, wm_check_atom_cookie);
    xcb_atom_t wm_state_atom = atom_of(c, wm_state_atom_cookie);
    std::free(xcb_get_input_focus_reply(c, focus_cookie, nullptr));
    std::free(xcb_query_pointer_reply(c, pointer_cookie, nullptr));

    // named_window(), second round trip: the root's two EWMH properties.
    // The benchmark's desktop is openbox with its window active: the focus is
    // on that window, not on the root, so the pointer's top-level and its
    // WM_STATE (asked there only while the keyboard follows the pointer) are
    // not asked here either.
    auto active_cookie = xcb_get_property(c, 0, root, active_atom, XCB_ATOM_WINDOW, 0, 1);
    auto wm_check_cookie = xcb_get_property(c, 0, root, wm_check_atom, XCB_ATOM_WINDOW, 0, 1);
    xcb_window_t window = window_in(c, active_cookie);
    window_in(c, wm_check_cookie);

    // find_active_window() and ask_about_owner(), third round trip: the
    // hinted window's existence, its parent and its WM_STATE (for
    // confirmed()), the client the server recorded for it, and its own
    // _NET_WM_PID and WM_CLIENT_MACHINE claims; owner_pid() reads them.
    auto attributes_cookie = xcb_get_window_attributes(c, window);
    auto tree_cookie = xcb_query_tree(c, window);
    auto wm_state_cookie = xcb_get_property(c, 0, window, wm_state_atom, wm_state_atom, 0, 0);
    xcb_get_extension_data(c, &xcb_res_id);
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    auto client_ids_cookie = xcb_res_query_client_ids(c, 1, &spec);
    xcb_atom_t pid_atom = atom_of(c, pid_atom_cookie);
    auto claimed_pid_cookie = xcb_get_property(c, 0, window, pid_atom, XCB_ATOM_CARDINAL, 0, 1);
    auto client_machine_cookie =
        xcb_get_property(c, 0, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 0, (HOST_NAME_MAX + 4) / 4);
    std::free(xcb_get_window_attributes_reply(c, attributes_cookie, nullptr));
    std::free(xcb_query_tree_reply(c, tree_cookie, nullptr));
    std::free(xcb_get_property_reply(c, wm_state_cookie, nullptr));
    std::free(xcb_res_query_client_ids_reply(c, client_ids_cookie, nullptr));
    xcb_discard_reply(c, claimed_pid_cookie.sequence);
    xcb_discard_reply(c, client_machine_cookie.sequence);

    xcb_disconnect(c);
    return 0;
}
