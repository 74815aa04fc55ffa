// The focused window and its owner, from KWin (KDE Plasma 5.27 and 6):
// a two-line script that names KWin's active window and calls this run
// back with its pid (script.hpp), and for an X window the X server's
// record of its client.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "linux/desktops/desktops.hpp"
#include "linux/desktops/kwin/script.hpp"
#include "linux/wire/dbus.hpp"

namespace kwin {

namespace {

// activeWindow is KWin 6's name, activeClient KWin 5's.
std::string script_for(std::string_view caller, std::string_view plugin)
{
    return "const window = workspace.activeWindow !== undefined ? workspace.activeWindow"
           " : workspace.activeClient;\n" +
           call_back(quoted(caller), quoted(plugin));
}

// Waits for this run's script to call back with the pid.
bool wait_for_pid(dbus::session& bus, std::string_view kwin, std::string_view plugin, std::uint32_t& pid,
                  deadline::clock::time_point give_up)
{
    while (dbus::message call = bus.next_call(give_up)) {
        std::string_view text;
        if (is_callback(bus, call.get(), kwin, plugin, text)) {
            return parse_pid(text, pid);
        }
    }
    return false;
}

}  // namespace

desktop::answer focused_window(x11::server& x_server)
{
    dbus::session& bus = dbus::session::bus();
    if (!bus.connected()) {
        return desktop::not_here;
    }
    // Only the bus saying that no one owns the name means KWin is not here;
    // a bus that did not answer has not said so.
    std::optional<std::string> owner = bus.owner_of(service, deadline::at());
    if (!owner) {
        return desktop::nothing_focused;
    }
    std::string kwin = std::move(*owner);
    if (kwin.empty()) {
        return desktop::not_here;
    }
    std::string caller = bus.unique_name();
    std::string plugin = plugin_name();
    memfd script(script_for(caller, plugin));
    std::string path = script.path();
    if (!is_unique_name(caller) || plugin.empty() || path.empty()) {
        return desktop::nothing_focused;
    }

    auto give_up = std::min(deadline::clock::now() + patience, deadline::at() - kept_for_unload);
    std::uint32_t pid = 0;
    {
        loaded_script unload_at_end(bus, plugin);
        if (!load_and_start(bus, path, plugin, give_up) || !wait_for_pid(bus, kwin, plugin, pid, give_up)) {
            return desktop::nothing_focused;
        }
    }
    return judged(x_server.active(), pid, [&bus, &kwin] { return pid_of(bus, kwin, deadline::at()); });
}

}  // namespace kwin
