// The focused window and its owner, from KWin (KDE Plasma 5.27 and 6).
//
// KWin names its active window only to its own scripts, and runs scripts
// that a client hands it over D-Bus: fgpid loads a two-line script under a
// plugin name of its own run, starts it, and the script calls fgpid back
// with the window's pid. The script is unloaded on every path, and it leaves no
// file behind: KWin reads it from this process's memfd.
//
// KWin's pid is the one it took from the client's Wayland connection, but
// for an XWayland window it is the window's own _NET_WM_PID claim. So when
// the Xwayland root names an active window (it names none while a Wayland
// window is active), the X server's record of that window's client is the
// answer instead, as on X11.
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>

#include "dbus.hpp"
#include "desktops.hpp"

namespace kwin {

namespace {

constexpr const char* service = "org.kde.KWin";
constexpr const char* reply_path = "/io/github/fgpid/KWin";
constexpr const char* reply_interface = "io.github.fgpid.KWin";
constexpr const char* reply_method = "Focused";
// KWin runs a script in milliseconds. Whatever it does, the unload still
// gets its time before the run's deadline.
constexpr std::chrono::milliseconds patience{1500};
constexpr std::chrono::milliseconds kept_for_unload{500};

// activeWindow is KWin 6's name, activeClient KWin 5's. The callback names
// its run, so that no other run's script can answer this one.
std::string script_for(std::string_view caller, std::string_view plugin)
{
    std::string text = "const window = workspace.activeWindow !== undefined ? workspace.activeWindow"
                       " : workspace.activeClient;\ncallDBus(\"";
    text += caller;
    text += "\", \"";
    text += reply_path;
    text += "\", \"";
    text += reply_interface;
    text += "\", \"";
    text += reply_method;
    text += "\", \"";
    text += plugin;
    text += "\", window ? String(window.pid) : \"0\");\n";
    return text;
}

// A plugin name no other run uses: this process's pid and random bits.
std::string plugin_name()
{
    std::array<unsigned char, 8> random{};
    if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
        return {};
    }
    std::string name = "fgpid-" + std::to_string(getpid()) + "-";
    constexpr std::string_view hex = "0123456789abcdef";
    for (unsigned char byte : random) {
        name += hex[byte >> 4U];
        name += hex[byte & 0xfU];
    }
    return name;
}

// A unique bus name, as the bus hands them out (":1.42"): safe in the script.
bool is_unique_name(std::string_view name)
{
    return name.size() > 1 && name[0] == ':' &&
           std::all_of(name.begin() + 1, name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

class memfd {
public:
    explicit memfd(const std::string& text) : fd_(memfd_create("fgpid-kwin-script", MFD_CLOEXEC))
    {
        if (fd_ >= 0 && write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~memfd()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    memfd(const memfd&) = delete;
    memfd& operator=(const memfd&) = delete;
    memfd(memfd&&) = delete;
    memfd& operator=(memfd&&) = delete;

    // The path KWin opens: through this process, since /proc/self is KWin's own there.
    [[nodiscard]] std::string path() const
    {
        return fd_ >= 0 ? "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_) : std::string();
    }

private:
    int fd_;
};

// Unloads the plugin whichever way the run goes.
class loaded_script {
public:
    loaded_script(dbus::session& bus, std::string plugin) : bus_(bus), plugin_(std::move(plugin)) {}
    ~loaded_script()
    {
        (void)bus_.call(service, "/Scripting", "org.kde.kwin.Scripting", "unloadScript", {plugin_.c_str()},
                        deadline::at());
    }
    loaded_script(const loaded_script&) = delete;
    loaded_script& operator=(const loaded_script&) = delete;
    loaded_script(loaded_script&&) = delete;
    loaded_script& operator=(loaded_script&&) = delete;

private:
    dbus::session& bus_;
    std::string plugin_;
};

// Starts the scripts KWin has loaded and not yet run, this run's among them.
// Not run() on the script's own object: KWin 5 numbers a script by how many
// are loaded, so while concurrent runs load and unload, two of them may get
// the same number and object path, and the one may run the other's script.
// Starting another run's script early does it no harm: it calls back its
// own run alone.
bool start_scripts(dbus::session& bus, deadline::clock::time_point give_up)
{
    return static_cast<bool>(bus.call(service, "/Scripting", "org.kde.kwin.Scripting", "start", {}, give_up));
}

// The pid the script sends back: decimal digits, 1 to 2^32-1; 0 for none.
bool parse_pid(std::string_view text, std::uint32_t& pid)
{
    if (text.empty() || text.size() > 10 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    return error == std::errc() && end == text.data() + text.size();
}

// Waits for this run's script to call back; only KWin's own connection counts.
bool wait_for_pid(dbus::session& bus, std::string_view kwin, std::string_view plugin, std::uint32_t& pid,
                  deadline::clock::time_point give_up)
{
    while (dbus::message call = bus.next_call(give_up)) {
        if (!dbus::session::is_call(call.get(), reply_path, reply_interface, reply_method) ||
            dbus::session::sender(call.get()) != kwin) {
            continue;
        }
        std::string_view run;
        std::string_view text;
        if (dbus::session::read_two_strings(call.get(), run, text) && run == plugin) {
            bus.reply_empty(call.get());
            return parse_pid(text, pid);
        }
    }
    return false;
}

}  // namespace

desktop::answer focused_window()
{
    dbus::session& bus = dbus::session::bus();
    std::string kwin = bus.connected() ? bus.owner_of(service) : std::string();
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
        dbus::message loaded = bus.call(service, "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                                        {path.c_str(), plugin.c_str()}, give_up);
        std::int32_t id = -1;
        if (!loaded || !dbus::session::read_int32(loaded.get(), id) || id < 0 || !start_scripts(bus, give_up) ||
            !wait_for_pid(bus, kwin, plugin, pid, give_up)) {
            return desktop::nothing_focused;
        }
    }
    // KWin says 0 for an X window that claims no pid: the X server may still know.
    desktop::answer x_window = x11::active_window();
    return x_window.what == desktop::answer::kind::x_window ? x_window : desktop::owner(pid);
}

}  // namespace kwin
