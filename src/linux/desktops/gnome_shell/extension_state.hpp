// Why GNOME Shell runs no fgpid extension, in the words fgpid-watch tells
// the user: GNOME Shell's own record of the extension, from its extensions
// interface on the bus.
#pragma once

#include <string>

#include "common/deadline.hpp"
#include "linux/wire/dbus.hpp"

namespace gnome_shell {

// One line for standard error that says why the GNOME Shell that owns the
// name as shell (a unique name) runs no fgpid extension and what the user
// can do; empty when it says that the extension runs (or is on its way to),
// or says nothing that makes sense by give_up.
std::string why_no_extension(dbus::session& bus, const std::string& shell, deadline::clock::time_point give_up);

}  // namespace gnome_shell
