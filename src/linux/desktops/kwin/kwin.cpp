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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "linux/wire/dbus.hpp"
#include "linux/desktops/desktops.hpp"
#include "linux/wire/unique_fd.hpp"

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

// A script's call back to its run with the pid of its window: caller and
// run are JavaScript expressions (a quoted name, or the variable that holds
// it). The callback names its run, so that no other run's script can answer
// this one.
std::string call_back(std::string_view caller, std::string_view run)
{
    std::string text = "callDBus(";
    text += caller;
    text += ", \"";
    text += reply_path;
    text += "\", \"";
    text += reply_interface;
    text += "\", \"";
    text += reply_method;
    text += "\", ";
    text += run;
    text += ", window ? String(window.pid) : \"0\");\n";
    return text;
}

std::string quoted(std::string_view name)
{
    std::string text = "\"";
    text += name;
    text += '"';
    return text;
}

// activeWindow is KWin 6's name, activeClient KWin 5's.
std::string script_for(std::string_view caller, std::string_view plugin)
{
    return "const window = workspace.activeWindow !== undefined ? workspace.activeWindow"
           " : workspace.activeClient;\n" +
           call_back(quoted(caller), quoted(plugin));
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
    explicit memfd(const std::string& text) : file_(memfd_create("fgpid-kwin-script", MFD_CLOEXEC))
    {
        if (file_.valid() && write(file_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            file_.reset();
        }
    }

    // The path KWin opens: through this process, since /proc/self is KWin's own there.
    [[nodiscard]] std::string path() const
    {
        return file_.valid() ? "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(file_.get())
                             : std::string();
    }

private:
    unique_fd file_;
};

// Unloads the plugin whichever way the run goes: within the run's deadline
// for fgpid, within a time of its own when the watch ends.
class loaded_script {
public:
    loaded_script(dbus::session& bus, std::string plugin, bool within_run = true)
        : bus_(bus), plugin_(std::move(plugin)), within_run_(within_run)
    {
    }
    ~loaded_script()
    {
        auto give_up = within_run_ ? deadline::at() : deadline::clock::now() + kept_for_unload;
        (void)bus_.call(service, "/Scripting", "org.kde.kwin.Scripting", "unloadScript", {plugin_.c_str()}, give_up);
    }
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
                    deadline::clock::time_point give_up)
{
    dbus::message loaded = bus.call(service, "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                                    {path.c_str(), plugin.c_str()}, give_up);
    std::int32_t id = -1;
    return loaded && dbus::session::read_int32(loaded.get(), id) && id >= 0 &&
           static_cast<bool>(bus.call(service, "/Scripting", "org.kde.kwin.Scripting", "start", {}, give_up));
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

// Whether m is this run's script calling back, from KWin's own connection;
// what it sends, once the call is answered.
bool is_callback(dbus::session& bus, DBusMessage* m, std::string_view kwin, std::string_view plugin,
                 std::string_view& text)
{
    std::string_view run;
    if (!dbus::session::is_call(m, reply_path, reply_interface, reply_method) || dbus::session::sender(m) != kwin ||
        !dbus::session::read_two_strings(m, run, text) || run != plugin) {
        return false;
    }
    bus.reply_empty(m);
    return true;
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

// KWin's pid stands for a Wayland window; for an X window, the X server's
// record does. KWin says 0 for an X window that claims no pid: the X server
// may still know.
desktop::answer answer_for(x11::server& x_server, std::uint32_t kwin_pid)
{
    x11::active_window x = x_server.active();
    return x.window != 0 ? x.owner : desktop::owner(kwin_pid);
}

// The script the watch keeps loaded. KWin announces a switch between two
// windows as "no window" and then the new one, in one go: the script
// answers each announcement only once KWin's event loop has come round
// again, after a round trip to the bus, and then names the window active by
// then, once per window. That round trip asks whether the watch is still on
// the bus: a watch that was killed cannot unload its script, so the script
// unloads itself at the next change.
std::string watch_script_for(std::string_view caller, std::string_view plugin)
{
    std::string text = "const caller = " + quoted(caller) + ";\nconst run = " + quoted(plugin) + ";\n";
    text += "const activated = workspace.windowActivated !== undefined ? workspace.windowActivated"
            " : workspace.clientActivated;\n"
            "function active() {\n"
            "    return workspace.activeWindow !== undefined ? workspace.activeWindow : workspace.activeClient;\n"
            "}\n"
            "let told;\n"
            "function tell() {\n"
            "    callDBus(\"org.freedesktop.DBus\", \"/org/freedesktop/DBus\", \"org.freedesktop.DBus\","
            " \"NameHasOwner\", caller, function (watching) {\n"
            "        if (!watching) {\n"
            "            activated.disconnect(tell);\n"
            "            callDBus(\"org.kde.KWin\", \"/Scripting\", \"org.kde.kwin.Scripting\", \"unloadScript\", run);\n"
            "            return;\n"
            "        }\n"
            "        const window = active();\n"
            "        if (window === told) {\n"
            "            return;\n"
            "        }\n"
            "        told = window;\n"
            "        ";
    text += call_back("caller", "run");
    text += "    });\n"
            "}\n"
            "activated.connect(tell);\n"
            "tell();\n";
    return text;
}

// Following KWin: its script calls back on each change.
class follower final : public desktop::follower {
public:
    follower(x11::server& x_server, dbus::session& bus, dbus::name_owner kwin, std::string plugin,
             const std::string& script)
        : x_server_(x_server), bus_(bus), kwin_(std::move(kwin)), plugin_(std::move(plugin)),
          script_(std::make_unique<memfd>(script))
    {
    }

    // Loads and starts the script, and waits for its first call.
    bool start(const desktop::sink& answers)
    {
        std::string path = script_->path();
        if (path.empty()) {
            return false;
        }
        auto give_up = std::min(deadline::clock::now() + patience, deadline::at() - kept_for_unload);
        unload_ = std::make_unique<loaded_script>(bus_, plugin_, false);
        if (!load_and_start(bus_, path, plugin_, give_up)) {
            return false;
        }
        while (!told_) {
            if (!handle_arrived(answers) || (!told_ && !bus_.wait(give_up))) {
                return false;
            }
        }
        script_.reset();  // KWin has read it
        return true;
    }

    [[nodiscard]] int fd() const override { return bus_.fd(); }

    bool read(const desktop::sink& answers) override { return bus_.read_arrived() && handle_arrived(answers); }

private:
    // Every message that has arrived: false once KWin is gone.
    bool handle_arrived(const desktop::sink& answers)
    {
        return bus_.handle_arrived([&](DBusMessage* m) { return handle(m, answers); });
    }

    bool handle(DBusMessage* m, const desktop::sink& answers)
    {
        if (kwin_.lost_in(m)) {
            return false;  // a KWin that takes over has none of this run's script
        }
        std::string_view text;
        if (!is_callback(bus_, m, kwin_.owner(), plugin_, text)) {
            return true;  // not this run's script
        }
        std::uint32_t pid = 0;
        if (!parse_pid(text, pid)) {
            return false;  // this run's own script makes no sense
        }
        told_ = true;
        answers(answer_for(x_server_, pid));
        return true;
    }

    x11::server& x_server_;
    dbus::session& bus_;
    dbus::name_owner kwin_;
    std::string plugin_;
    std::unique_ptr<memfd> script_;
    std::unique_ptr<loaded_script> unload_;
    bool told_ = false;
};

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
    return answer_for(x_server, pid);
}

}  // namespace kwin

namespace kwin {

desktop::followed follow_focus(x11::server& x_server, const desktop::sink& answers)
{
    dbus::session& bus = dbus::session::bus();
    if (!bus.connected()) {
        return desktop::not_here_to_follow();
    }
    auto give_up = std::min(deadline::clock::now() + patience, deadline::at() - kept_for_unload);
    // As for fgpid: a bus that did not answer is no first answer, not the
    // next desktop's turn.
    std::optional<std::string> owner = bus.owner_of(service, give_up);
    if (!owner) {
        answers(desktop::nothing_focused);
        return desktop::answered_only();
    }
    std::string kwin = std::move(*owner);
    if (kwin.empty()) {
        return desktop::not_here_to_follow();
    }
    std::string caller = bus.unique_name();
    std::string plugin = plugin_name();
    // KWin followed from here on, and asked again: its going away at any
    // time after this is seen.
    dbus::name_owner followed;
    if (!followed.follow(bus, service, give_up) || followed.owner() != kwin || !is_unique_name(caller) ||
        plugin.empty()) {
        answers(desktop::nothing_focused);
        return desktop::answered_only();
    }
    auto following =
        std::make_unique<follower>(x_server, bus, std::move(followed), plugin, watch_script_for(caller, plugin));
    if (!following->start(answers)) {
        answers(desktop::nothing_focused);
        return desktop::answered_only();
    }
    return desktop::following_by(std::move(following));
}

}  // namespace kwin
