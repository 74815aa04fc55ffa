// The owner of an X window, from the X server itself (owner.cpp): what the
// question about the active window (active_window.cpp) sends with its last
// round, and takes once the window counts.
#pragma once

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdint>

namespace x11 {

// The owner's questions about a window, sent with the last round of the
// question, and their replies. Those not taken are dropped as it goes: on a
// connection that stays, they would pile up in libxcb.
class owner_query {
public:
    // Sends them: the server's record where it has X-Resource, the
    // window's own claim where some client made _NET_WM_PID.
    owner_query(xcb_connection_t* c, xcb_window_t window, xcb_intern_atom_cookie_t pid_atom_cookie);
    ~owner_query();
    owner_query(const owner_query&) = delete;
    owner_query& operator=(const owner_query&) = delete;
    owner_query(owner_query&&) = delete;
    owner_query& operator=(owner_query&&) = delete;

    // The pid of the process that created the window, 0 if it cannot be told.
    std::uint32_t pid();
    // The window's own _NET_WM_PID claim, when the window says it runs on
    // this host: 0 if it makes none. What a compositor that reads the claim
    // names the window by.
    std::uint32_t claimed_pid();

private:

    xcb_connection_t* c_;
    bool asked_server_ = false;
    xcb_res_query_client_ids_cookie_t client_ids_{};
    bool asked_claim_ = false;
    xcb_get_property_cookie_t claimed_pid_{};
    xcb_get_property_cookie_t client_machine_{};
    std::uint32_t claimed_ = 0;
};

}  // namespace x11
