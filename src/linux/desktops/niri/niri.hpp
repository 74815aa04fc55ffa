// What niri's question (niri.cpp) and its follower (follower.cpp) share.
#pragma once

#include "linux/desktops/desktops.hpp"

namespace niri {

// Whether niri's answer names the X window manager (xwayland-satellite):
// the X server's answer stands for it then.
bool names_satellite(x11::server& x_server, const desktop::answer& answer);

}  // namespace niri
