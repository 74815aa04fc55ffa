// What fgpid and fgpid-watch share on Linux: how a run starts, the one order
// of desktops, and the owner an answer names.
#pragma once

#include <cstdint>

#include "linux/desktops/desktops.hpp"

namespace desktop {

// Before the first desktop is asked: SIGPIPE ignored, closed standard
// streams held, the run's deadline armed.
void start_run();

// The desktops in fgpid's order, the first that is here followed. Its
// current answer goes to the sink first. Null when none can be followed: no
// desktop answered (the sink was told nothing_focused), or the first that
// answered cannot push its changes (the sink got its one answer).
following follow_first(const sink& answers);

// The pid an answer names: the desktop's record, or for an X window the X
// server's (for x_server_active, of the window the X server names active);
// 0 when there is no owner to name.
std::uint32_t pid_of(const answer& focus);

}  // namespace desktop
