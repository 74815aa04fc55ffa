// The parts of the D-Bus stand-in (stand_in.cpp, its command line, and
// KWin's scripting and GNOME Shell asked once; gnome_watch.cpp, GNOME Shell
// followed by fgpid-watch; bus_in_front.cpp, a socket in front of the
// session bus): what one part calls in another.
#pragma once

#include <dbus/dbus.h>

#include <string>

namespace dbus_stand_in {

// A method call's return on c, with one value of type (or none).
void reply(DBusConnection* c, DBusMessage* to, int type = DBUS_TYPE_INVALID, const void* value = nullptr);
// A method call's error on c.
void fail(DBusConnection* c, DBusMessage* to);

// As GNOME Shell with fgpid's extension, followed by fgpid-watch, as mode says.
int follow_stand_in(const std::string& mode, dbus_uint32_t pid);

// The session bus as the clients that connect at path see it, as action says
// once one asks who owns name.
int bus_in_front(const std::string& action, const std::string& name, const std::string& path);

}  // namespace dbus_stand_in
