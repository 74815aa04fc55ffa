// What fgpid and fgpid-watch share on Linux: how a run starts, and the one
// order of desktops.
#pragma once

#include "linux/desktops/desktops.hpp"

namespace desktop {

// Before the first desktop is asked: SIGPIPE ignored, closed standard
// streams held, the run's deadline armed.
void start_run();

// The desktops in fgpid's order, the first that is here followed, those
// that show X windows asking x_server (which must outlive the follower).
// Its current answer goes to the sink first. Null when none can be
// followed: no desktop answered (the sink was told nothing_focused), or the
// first that answered cannot push its changes (the sink got its one answer).
following follow_first(x11::server& x_server, const sink& answers);

}  // namespace desktop
