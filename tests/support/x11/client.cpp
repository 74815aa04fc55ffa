// Test fixture: an X client whose window and claims the test chooses.
//
//   client window [--pid N|self] [--machine HOST|self] [--focus] [--activate] [--wait-active]
//                 [--unmapped] [--override-redirect] [--at X Y] [--focus-child] [--twin]
//       Maps a window of 200x100 at 10,10 or X,Y (or leaves it unmapped), an
//       override-redirect one if told, sets _NET_WM_PID and WM_CLIENT_MACHINE as told (none unless
//       told), optionally gives it (or a child window of its own inside it:
//       --focus-child) the input focus or names it in the root's
//       _NET_ACTIVE_WINDOW itself, or waits until the window manager does
//       (and gives it the focus). With --twin it maps a second window of its
//       own, without claims (two windows of one program).
//       Then prints "WINDOW PID" (and the twin's id) and stays until it is ended.
//   client frame WINDOW [--no-wm-state]
//       Plays a reparenting window manager for WINDOW: puts it in a frame of
//       its own, marks it with WM_STATE (unless told not to), names it in the
//       root's _NET_ACTIVE_WINDOW and gives the frame the input focus, as
//       window managers do for a window that takes no input. Prints
//       "FRAME PID" and stays until it is ended.
//   client focus root|pointer-root|none
//       Sets the input focus as told and exits.
//   client wm-selection
//       Takes the window-manager selection WM_S<screen> as a window manager
//       does, then prints "WINDOW PID" and stays until it is ended.
//   client null-focus
//       Plays a window manager that parks the focus on a window of its own
//       while no X window has it, as KWin 6.5 and mutter do while a native
//       Wayland window is in front: takes WM_S<screen>, names a check
//       window of its own in the root's _NET_SUPPORTING_WM_CHECK, maps a
//       1x1 input-only override-redirect window at -1,-1, gives it the
//       input focus and names it in _NET_ACTIVE_WINDOW. Prints "WINDOW PID"
//       and stays until it is ended.
//   client selection-owner
//       Prints the window that holds the window-manager selection (0 for
//       none) and exits.
//   client ask-active WINDOW
//       Asks the window manager, as a pager would, to make WINDOW active,
//       and exits.
//   client set-active TYPE FORMAT [VALUE|root...]
//       Writes the root's _NET_ACTIVE_WINDOW as given (TYPE an atom name)
//       and exits.
//   client driver
//       Moves the focus as told, one command a line on standard input, as
//       fast as the server takes it; prints a line when each is done:
//         window           maps a window of its own; prints its id
//         focus ID|none    gives ID (or nothing) the input focus
//         activate ID      asks the window manager to make ID active
//         focus-active ID  gives ID the input focus and names it in the
//                          root's _NET_ACTIVE_WINDOW, in one flush
//         destroy ID       destroys its window ID
//       Prints "PID" first.
//
// The commands are windows.cpp's and focus.cpp's.
#include <poll.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/x11/client.hpp"

namespace x11_client {

xcb_connection_t* connection = nullptr;
int screen_number = 0;
xcb_screen_t* screen = nullptr;

xcb_atom_t atom(const std::string& name)
{
    auto cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    xcb_atom_t result = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return result;
}

xcb_window_t create_window(bool override_redirect, std::int16_t x, std::int16_t y)
{
    xcb_window_t window = xcb_generate_id(connection);
    const std::uint32_t values[] = {override_redirect ? 1U : 0U, XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, x, y, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    return window;
}

void stay()
{
    pollfd fd{xcb_get_file_descriptor(connection), POLLIN, 0};
    while (poll(&fd, 1, -1) >= 0 && xcb_connection_has_error(connection) == 0) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            std::free(event);
        }
    }
}

}  // namespace x11_client

using namespace x11_client;

int main(int argc, char** argv)
{
    connection = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(connection) != 0 || argc < 2) {
        std::fprintf(stderr, "client: no X server, or no command\n");
        return 2;
    }
    screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    std::string command = argv[1];
    int status = command == "window" ? window_command(argc, argv)
                 : command == "set-active"   ? set_active_command(argc, argv)
                 : command == "ask-active"   ? ask_active_command(argc, argv)
                 : command == "frame"        ? frame_command(argc, argv)
                 : command == "focus"        ? focus_command(argc, argv)
                 : command == "wm-selection" ? wm_selection_command()
                 : command == "null-focus"   ? null_focus_command()
                 : command == "selection-owner" ? selection_owner_command()
                 : command == "driver"       ? driver_command()
                                             : 2;
    xcb_disconnect(connection);
    return status;
}

