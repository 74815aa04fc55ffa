// What the X server (x11::server) keeps between its questions: the
// connection, and what the last question learnt that its follower reads
// the events by.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>

#include "linux/desktops/desktops.hpp"
#include "linux/wire/x_protocol.hpp"

namespace x11 {

struct session {
    std::unique_ptr<xcb_connection_t, disconnect> connection;
    const xcb_screen_t* screen = nullptr;  // of the connection's setup
    int screen_number = 0;
    bool followed = false;         // the connection is a follower's: it stays, broken or not
    bool pointer_decides = false;  // the last question found the keyboard following the pointer
    std::uint32_t server_pid = 0;  // the server's own process, once asked
    // The atoms of the names a toplevel list shows, kept once both exist.
    bool name_atoms_asked = false;
    xcb_atom_t net_wm_name = XCB_ATOM_NONE;
    xcb_atom_t utf8_string = XCB_ATOM_NONE;

    // The connection the questions go on: the one kept open (a follower's,
    // or the last one while it works), else a new one. Null when none works.
    xcb_connection_t* kept();
    // The connection there is, while it works: null, and none made, else.
    [[nodiscard]] xcb_connection_t* working() const;
};

}  // namespace x11
