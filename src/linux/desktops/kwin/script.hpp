// What KWin's question (kwin.cpp) and its follower (follower.cpp) share:
// the script's call back to its run, the script's file and its unloading,
// and how KWin's answer and the X server's are judged together.
//
// KWin names its active window only to its own scripts, and runs scripts
// that a client hands it over D-Bus: fgpid loads a script under a plugin
// name of its own run, starts it, and the script calls fgpid back with the
// window's pid. The script is unloaded on every path, and it leaves no file
// behind: KWin reads it from this process's memfd.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "linux/desktops/desktops.hpp"
#include "linux/wire/dbus.hpp"
#include "linux/wire/unique_fd.hpp"

namespace kwin {

constexpr const char* service = "org.kde.KWin";
constexpr const char* reply_path = "/io/github/fgpid/KWin";
constexpr const char* reply_interface = "io.github.fgpid.KWin";
constexpr const char* reply_method = "Focused";
// KWin runs a script in milliseconds. Whatever it does, the unload still
// gets its time before the run's deadline.
constexpr std::chrono::milliseconds patience{1500};
constexpr std::chrono::milliseconds kept_for_unload{500};

// A script's call back to its run with the pid of its window: caller and
// run are JavaScript expressions (a quoted name, or the variable that holds
// it). The callback names its run, so that no other run's script can answer
// this one.
std::string call_back(std::string_view caller, std::string_view run);

std::string quoted(std::string_view name);

// A plugin name no other run uses: this process's pid and random bits.
std::string plugin_name();

// A unique bus name, as the bus hands them out (":1.42"): safe in the script.
bool is_unique_name(std::string_view name);

class memfd {
public:
    explicit memfd(const std::string& text);
    // The path KWin opens: through this process, since /proc/self is KWin's own there.
    [[nodiscard]] std::string path() const;

private:
    unique_fd file_;
};

// Unloads the plugin whichever way the run goes: within the run's deadline
// for fgpid, within a time of its own when the watch ends.
class loaded_script {
public:
    loaded_script(dbus::session& bus, std::string plugin, bool within_run = true);
    ~loaded_script();
    loaded_script(const loaded_script&) = delete;
    loaded_script& operator=(const loaded_script&) = delete;
    loaded_script(loaded_script&&) = delete;
    loaded_script& operator=(loaded_script&&) = delete;

private:
    dbus::session& bus_;
    std::string plugin_;
    bool within_run_;
};

// Loads the script at path as plugin, then starts the scripts KWin has
// loaded and not yet run, this run's among them. The caller's
// loaded_script, made before, unloads it whatever happens: KWin may have
// loaded it even when its answer did not come in time.
// Not run() on the script's own object: KWin 5 numbers a script by how many
// are loaded, so while concurrent runs load and unload, two of them may get
// the same number and object path, and the one may run the other's script.
// Starting another run's script early does it no harm: it calls back its
// own run alone.
bool load_and_start(dbus::session& bus, const std::string& path, const std::string& plugin,
                    deadline::clock::time_point give_up);

// The pid the script sends back: decimal digits, 1 to 2^32-1; 0 for none.
bool parse_pid(std::string_view text, std::uint32_t& pid);

// Whether m is this run's script calling back, from KWin's own connection;
// what it sends, once the call is answered.
bool is_callback(dbus::session& bus, DBusMessage* m, std::string_view kwin, std::string_view plugin,
                 std::string_view& text);

// The pid of the process that owns KWin's name on the bus, 0 if the bus cannot tell.
std::uint32_t pid_of(dbus::session& bus, const std::string& kwin, deadline::clock::time_point give_up);

// KWin names the window; the X server only names the owner of an X window.
// KWin's pid stands for a Wayland window; for an X window it is the
// window's own _NET_WM_PID claim (0 for none), and the X server's record
// is the answer instead, but only while the X server names that same
// window (x11::same_window).
// While the two disagree (one has moved in a switch, the other not yet)
// there is no answer to give. The X server names no window while a Wayland
// window is active (before KWin 6.5), or a window of KWin's own (6.5 on),
// which is none. A window of KWin's own process (its internal windows) is
// no answer: kwin_pid, asked only then, tells it.
template <typename KWinPid>
desktop::answer judged(const x11::active_window& x, std::uint32_t kwin_said, const KWinPid& kwin_pid)
{
    if (x.window != 0) {
        return x11::same_window(x, kwin_said) ? x.owner : desktop::nothing_focused_passing;
    }
    return kwin_said == 0 || kwin_said == kwin_pid() ? desktop::nothing_focused : desktop::owner(kwin_said);
}

}  // namespace kwin
