// The X server of $DISPLAY as the run has it (x11::server): the connection
// it makes on the first question and keeps, the questions about the server
// itself, and its row in the order of desktops. libxcb has no timeouts: a
// server that takes the connection and then says nothing is left to the
// run's deadline.
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <memory>
#include <string>

#include "linux/desktops/desktops.hpp"
#include "linux/desktops/x11/session.hpp"
#include "linux/wire/ipc.hpp"
#include "linux/wire/x_protocol.hpp"

namespace x11 {

server::server() : session_(std::make_unique<session>()) {}

server::~server() = default;

xcb_connection_t* session::kept()
{
    xcb_connection_t* c = connection.get();
    if (c == nullptr || (!followed && xcb_connection_has_error(c) != 0)) {
        *this = session{};
        int number = 0;
        connection.reset(connect_quietly(number));
        c = connection.get();
        if (c != nullptr && xcb_connection_has_error(c) == 0) {
            screen = default_screen(c, number);
            screen_number = number;
        }
    }
    return c != nullptr && xcb_connection_has_error(c) == 0 && screen != nullptr ? c : nullptr;
}

xcb_connection_t* session::working() const
{
    xcb_connection_t* c = connection.get();
    return c != nullptr && xcb_connection_has_error(c) == 0 ? c : nullptr;
}

std::uint32_t server::window_manager_pid()
{
    xcb_connection_t* c = session_->kept();
    if (c == nullptr) {
        return 0;
    }
    int screen_number = session_->screen_number;
    xcb_prefetch_extension_data(c, &xcb_res_id);
    xcb_atom_t selection = atom_of(c, existing_atom(c, "WM_S" + std::to_string(screen_number)));
    const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
    if (selection == XCB_ATOM_NONE || res == nullptr || res->present == 0) {
        return 0;
    }
    auto owner = wait_for(c, xcb_get_selection_owner_reply, xcb_get_selection_owner(c, selection));
    if (!owner || owner->owner == XCB_WINDOW_NONE) {
        return 0;
    }
    return recorded_pid(c, ask_recorded_pid(c, owner->owner));
}

// The server's own record of its own process: the root window is the
// server's, and X-Resource gives the server's own pid for its owner. Not
// the connection's peer: a compositor that starts Xwayland at the first X
// client makes the socket and listens on it itself (-listenfd: wlroots'
// compositors, GNOME), and the kernel names the one that listened. The peer
// counts only where the server has no X-Resource.
std::uint32_t server::server_pid()
{
    xcb_connection_t* c = session_->kept();
    if (c == nullptr) {
        return 0;
    }
    if (session_->server_pid == 0) {
        const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
        session_->server_pid = res != nullptr && res->present != 0
                                   ? recorded_pid(c, ask_recorded_pid(c, session_->screen->root))
                                   : ipc::peer_pid(xcb_get_file_descriptor(c));
    }
    return session_->server_pid;
}

desktop::answer focused_window(server& x_server)
{
    return x_server.active().owner;
}

}  // namespace x11
