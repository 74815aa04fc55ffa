// GNOME Shell's record of fgpid's extension (GetExtensionInfo on
// org.gnome.Shell.Extensions): its "state", a number whose values GNOME
// Shell has kept from 43 on (1 enabled, 2 disabled, 3 an error, 4 out of
// date, 5 downloading, 6 loaded but never enabled, 7 and 8 on their way
// from one to the other), sent as a double as GNOME Shell sends every
// number; no state at all for an extension it has not loaded. Beside it,
// "error" (the error's message, empty while there is none) and, from 46 on,
// "enabled" (whether the extension is in the user's list).
#include "linux/desktops/gnome_shell/extension_state.hpp"

#include <cmath>
#include <string_view>

namespace gnome_shell {

namespace {

// The uuid of gnome-shell/*/metadata.json, both formats.
constexpr const char* uuid = "fgpid@fgpid.github.io";

}  // namespace

std::string why_no_extension(dbus::session& bus, const std::string& shell, deadline::clock::time_point give_up)
{
    dbus::message info =
        bus.call(shell.c_str(), "/org/gnome/Shell", "org.gnome.Shell.Extensions", "GetExtensionInfo", {uuid}, give_up);
    if (!info || !dbus::session::signature_is(info.get(), "a{sv}")) {
        return {};  // an older or a busy GNOME Shell: nothing to tell
    }
    // A record with no uuid is the empty one GNOME Shell gives for an
    // extension it does not know.
    std::string_view known;
    if (!dbus::session::read_dict_string(info.get(), "uuid", known)) {
        return "fgpid-watch: GNOME Shell has not loaded fgpid's extension (it loads extensions at login): "
               "log in again, then run: gnome-extensions enable fgpid@fgpid.github.io\n";
    }
    double state = 0;
    if (!dbus::session::read_dict_double(info.get(), "state", state)) {
        return {};
    }
    // The sender's number: only a whole one of the range GNOME Shell uses
    // is one of its states (a NaN is none, and is never converted).
    if (std::isnan(state) || state < 0 || state > 100 || static_cast<double>(static_cast<int>(state)) != state) {
        return {};
    }
    // GNOME Shell 45 and later load an extension while they run: until its
    // module is imported it is in error, with no error said, then disabled
    // on its way to enabled (46 and later say it is enabled, in the list).
    bool enabled = false;
    std::string_view error;
    switch (static_cast<int>(state)) {
    case 2:
        if (dbus::session::read_dict_bool(info.get(), "enabled", enabled) && enabled) {
            return {};
        }
        [[fallthrough]];
    case 6:
        return "fgpid-watch: fgpid's GNOME Shell extension is not enabled, so no window is named: "
               "run: gnome-extensions enable fgpid@fgpid.github.io\n";
    case 3:
        if (!dbus::session::read_dict_string(info.get(), "error", error) || error.empty()) {
            return {};
        }
        return "fgpid-watch: GNOME Shell could not run fgpid's extension (gnome-extensions info fgpid@fgpid.github.io "
               "says why): install fgpid again, then log in again\n";
    case 4:
        return "fgpid-watch: GNOME Shell refuses fgpid's extension as out of date (made for another version): "
               "update fgpid, or run its pick-gnome-extension install as root, then log in again\n";
    default:
        return {};  // enabled, or on its way to be: it tells the focus itself
    }
}

}  // namespace gnome_shell
