// How fgpid asks an X server: the active window and the process that owns it.
#pragma once

#include <cstdint>

namespace x11 {

// The window in the foreground on the default screen of $DISPLAY, 0 if none
// (or if there is no X server to ask).
std::uint32_t active_window();

// The pid of the process that created that window, 0 if it cannot be told.
// Only for the window active_window() just returned.
std::uint32_t owner_pid(std::uint32_t window);

}  // namespace x11
