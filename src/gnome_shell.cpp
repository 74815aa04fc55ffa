// The focused window and its owner, from GNOME Shell (43 and later).
//
// GNOME Shell names its focused window only to its extensions: the fgpid
// extension (gnome-shell/ in the source tree, installed with fgpid) exports
// one method on GNOME Shell's own bus connection, which answers with
// global.display.focus_window's pid: mutter's record of the client, from
// the Wayland connection or, for an X window, from the X server.
#include "dbus.hpp"
#include "desktops.hpp"

namespace gnome_shell {

desktop::answer focused_window()
{
    dbus::session& bus = dbus::session::bus();
    if (!bus.connected()) {
        return desktop::not_here;
    }
    // Asked straight away: the bus itself says when no GNOME Shell owns the
    // name. Without the extension enabled, GNOME Shell answers with an error:
    // it is there, but names no window.
    bool no_gnome_shell = false;
    dbus::message reply = bus.call("org.gnome.Shell", "/io/github/fgpid/FocusedWindow", "io.github.fgpid.FocusedWindow",
                                   "Pid", {}, deadline::at(), no_gnome_shell);
    if (no_gnome_shell) {
        return desktop::not_here;
    }
    std::uint32_t pid = 0;
    if (!reply || !dbus::session::read_uint32(reply.get(), pid)) {
        return desktop::nothing_focused;
    }
    return desktop::owner(pid);
}

}  // namespace gnome_shell
