// The parts of the X fixture client (client.cpp, its command line and the
// connection; windows.cpp, the windows it makes and stays with; focus.cpp,
// the focus, the hint and the selection as told, and the driver): the
// connection they share, what each calls of it, and the commands.
#pragma once

#include <chrono>

#include <xcb/xcb.h>

#include <cstdint>
#include <string>

namespace x11_client {

// The connection to the X server of $DISPLAY, and its screen.
extern xcb_connection_t* connection;
extern int screen_number;
extern xcb_screen_t* screen;

xcb_atom_t atom(const std::string& name);
// The client's first window: the server hands it the lowest id of the
// client's range, the one a closed client's first window had.
xcb_window_t create_window(bool override_redirect, std::int16_t x, std::int16_t y);
// Focus can be set only on a viewable window: waits until it is (500 looks, pace apart).
void wait_until_viewable(xcb_window_t window, std::chrono::microseconds pace = std::chrono::milliseconds(10));
// Stays until ended, answering nothing: the server keeps the windows.
void stay();

// The commands, each its exit status.
int window_command(int argc, char** argv);
int frame_command(int argc, char** argv);
int focus_command(int argc, char** argv);
int wm_selection_command();
int null_focus_command();
int selection_owner_command();
int set_active_command(int argc, char** argv);
int ask_active_command(int argc, char** argv);
int driver_command();

}  // namespace x11_client
