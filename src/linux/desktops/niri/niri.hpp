// What niri's question (niri.cpp) and its follower (follower.cpp) share.
#pragma once

#include "linux/desktops/desktops.hpp"

namespace niri {

// niri's answer, or the X server's when niri names the X window manager
// (xwayland-satellite): then desktop::x_server_active.
desktop::answer from_x_server_if_satellite(const desktop::answer& answer);

}  // namespace niri
