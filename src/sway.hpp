// How fgpid asks sway: the focused window and its owner, over sway's IPC.
#pragma once

#include <cstdint>

namespace sway {

struct focus {
    bool answered = false;  // whether a sway compositor answered on $SWAYSOCK
    std::uint32_t pid = 0;  // the focused window's owner; 0: no window has the focus
};

focus focused_window();

}  // namespace sway
