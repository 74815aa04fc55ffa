#include "support/dbus/desktop_session.hpp"

#include <dbus/dbus.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace test {

namespace fs = std::filesystem;

bus_session::bus_session(const std::string& name) : dir_("fgpid-" + name)
{
    fs::create_directories(dir_path("runtime"));
    fs::create_directories(dir_path("home"));
    // The XDG rules want the runtime directory open to its user alone.
    chmod(dir_path("runtime").c_str(), 0700);
    // The desktops' Xwayland puts its socket there and wants it world-writable;
    // a system makes it at boot, a fresh root may not have it.
    fs::create_directories("/tmp/.X11-unix");
    chmod("/tmp/.X11-unix", 01777);
    bus_ = std::make_unique<background>(command{{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                 "--address=unix:path=" + dir_path("bus"), "--print-address"},
                                                {}},
                                        dir_path("bus.log"));
    // The daemon prints its address once it listens, so a line read here means that clients can
    // connect. No line means it failed or took too long.
    if (bus_->read_line().empty()) {
        problem_ = "the session bus did not start";
    }
}

// The bare names are variables that could lead a program to another desktop than this one.
// desktop_env_ and then more come after them, so a display the compositor announced follows the
// bare DISPLAY or WAYLAND_DISPLAY.
strings bus_session::env(const strings& more) const
{
    strings all = {"XDG_RUNTIME_DIR=" + dir_path("runtime"), "HOME=" + dir_path("home"),
                   "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_path("bus"), "SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE",
                   "NIRI_SOCKET", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_CURRENT_DESKTOP",
                   "DBUS_SYSTEM_BUS_ADDRESS"};
    all.insert(all.end(), desktop_env_.begin(), desktop_env_.end());
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// Returns the pid of the started process, without waiting for its window to appear. The window
// stays open until close_windows_of() is given that pid or the session goes away.
std::string bus_session::open_wayland_window()
{
    // NO_AT_BRIDGE: no accessibility bus to start for it.
    windows_.push_back(std::make_unique<background>(
        command{{"zenity", "--info", "--text", "fgpid test"}, env({"GDK_BACKEND=wayland", "NO_AT_BRIDGE=1"})}));
    return std::to_string(windows_.back()->pid());
}

// Waits for the one line the client prints: window, pid and perhaps a second window. From "0x1 42
// 0x2" it returns "42" and sets window_id to "0x1 0x2". The pid is the one the client reports, and
// it is empty if no line came.
std::string bus_session::open_x_window(const std::string& client, const strings& options, std::string* window_id)
{
    command cmd{{client, "window"}, env()};
    cmd.argv.insert(cmd.argv.end(), options.begin(), options.end());
    windows_.push_back(std::make_unique<background>(cmd));
    std::istringstream line(windows_.back()->read_line());
    std::string window;
    std::string pid;
    std::string twin;
    line >> window >> pid >> twin;
    if (window_id != nullptr) {
        *window_id = twin.empty() ? window : window + " " + twin;
    }
    return pid;
}

bool bus_session::ask_x_window_active(const std::string& client, const std::string& window) const
{
    return run({{client, "ask-active", window}, env()}).exit_status == 0;
}

// libdbus wants a private connection closed before its last reference is dropped.
void bus_session::connection_closer::operator()(DBusConnection* connection) const
{
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}

// Nothing when the call could not be made or got no good reply, the first value when that is a
// boolean, and true for another reply. So has_value() asks whether the call was answered, and
// value_or(false) whether the answer was yes.
std::optional<bool> bus_session::call(const char* destination, const char* path, const char* interface,
                                      const char* method, const strings& arguments) const
{
    DBusError error;
    dbus_error_init(&error);
    // Opened at the first call and kept for the later ones. The bus takes no other message before
    // a connection has registered, so one that fails to is dropped and the next call starts
    // afresh.
    if (!bus_connection_) {
        const std::string address = "unix:path=" + dir_path("bus");
        bus_connection_.reset(dbus_connection_open_private(address.c_str(), &error));
        if (!bus_connection_ || dbus_bus_register(bus_connection_.get(), &error) == 0) {
            std::fprintf(stderr, "the test's bus connection: %s\n", error.message != nullptr ? error.message : "?");
            dbus_error_free(&error);
            bus_connection_.reset();
            return std::nullopt;
        }
    }
    using message = std::unique_ptr<DBusMessage, void (*)(DBusMessage*)>;
    message request(dbus_message_new_method_call(destination, path, interface, method), dbus_message_unref);
    if (!request) {
        return std::nullopt;
    }
    for (const std::string& argument : arguments) {
        const char* text = argument.c_str();
        // For a string libdbus takes the address of the pointer, not the pointer itself.
        if (dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) == 0) {
            return std::nullopt;
        }
    }
    constexpr int ten_seconds_ms = 10000;
    message reply(
        dbus_connection_send_with_reply_and_block(bus_connection_.get(), request.get(), ten_seconds_ms, &error),
        dbus_message_unref);
    if (!reply) {
        // Not yet there, say: the caller may ask again.
        dbus_error_free(&error);
        return std::nullopt;
    }
    DBusMessageIter values;
    // A reply with no values fails the first test and one that starts with another type the
    // second; both count as answered.
    if (dbus_message_iter_init(reply.get(), &values) == 0 ||
        dbus_message_iter_get_arg_type(&values) != DBUS_TYPE_BOOLEAN) {
        return true;
    }
    dbus_bool_t first = 0;
    dbus_message_iter_get_basic(&values, &first);
    return first != 0;
}

// Erasing a window runs the destructor of its process, which stops the group and waits for it, so
// the process has ended on return. The pid compared is that of the started process; one that
// matches none changes nothing.
void bus_session::close_windows_of(const std::string& pid)
{
    std::erase_if(windows_, [&](const std::unique_ptr<background>& window) { return std::to_string(window->pid()) == pid; });
}

// Runs fgpid again and again until its whole output, newline included, is as expected. The last
// run is returned in either case, so after a timeout the caller can show what fgpid said instead.
outcome bus_session::fgpid_once_it_says(const std::string& fgpid, const std::string& expected) const
{
    outcome result;
    eventually([&] { return (result = run({{fgpid}, env()})).out == expected; }, std::chrono::seconds(10));
    return result;
}

kwin_session::kwin_session() : bus_session("kwin")
{
    if (!ready()) {
        return;
    }
    // The installed binary carries a file capability, which makes its exec
    // fail here; a copy has none. Its Qt platform plugin loads only for the
    // name kwin_wayland.
    fs::create_directories(dir_path("kwin"));
    // Takes the copy's error in place of an exception, so that a missing KWin becomes a problem
    // the test can report.
    std::error_code copy_failed;
    fs::copy_file("/usr/bin/kwin_wayland", dir_path("kwin/kwin_wayland"), copy_failed);
    // KWin runs this once it is up, with its displays: it tells them to the test.
    std::ofstream(dir_path("kwin/session.sh")) << "#!/bin/sh\nenv >\"$0.env.tmp\" && mv \"$0.env.tmp\" \"$0.env\"\n"
                                                  "exec sleep 3600\n";
    // KWin runs the script as a program, so it needs the execute permission. The script ends in a
    // long sleep because KWin exits when its session program does.
    fs::permissions(dir_path("kwin/session.sh"), fs::perms::owner_all);
    if (copy_failed) {
        problem_ = "kwin_wayland is not installed";
        return;
    }
    strings kwin_env = env();
    compositor_ = std::make_unique<background>(
        command{{dir_path("kwin/kwin_wayland"), "--virtual", "--no-lockscreen", "--no-global-shortcuts", "--xwayland",
                 "--socket", "fgpid-kwin", "--width", "1024", "--height", "768", "--exit-with-session",
                 dir_path("kwin/session.sh")},
                kwin_env},
        dir_path("kwin.log"));
    // The name the script makes from its own path. The file is written under another name and then
    // moved, so once it exists it is complete.
    std::string told = dir_path("kwin/session.sh.env");
    if (!eventually([&] { return fs::exists(told); })) {
        problem_ = "KWin did not start; its log:\n" + file_text(dir_path("kwin.log"));
        return;
    }
    std::istringstream lines(file_text(told));
    for (std::string line; std::getline(lines, line);) {
        for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "XAUTHORITY="}) {
            // A variable set to nothing is left out: "DISPLAY=" is no longer than the name itself,
            // while "DISPLAY=:1" is kept.
            if (line.starts_with(name) && line.size() > std::string(name).size()) {
                desktop_env_.push_back(line);
            }
        }
    }
    // KWin starts its script engine with the first script, which on a busy
    // machine may take longer than fgpid waits: a test's first run or watch
    // is then not the one that pays for it.
    if (!run_script("") || !finish_scripts()) {
        problem_ = "KWin runs no script; its log:\n" + file_text(dir_path("kwin.log"));
    }
}

// Loads text as a script and starts it, after unloading the one before. The new script stays
// loaded until the next call or finish_scripts(). A failed unload does not keep it from running,
// but makes the result false.
bool kwin_session::run_script(const std::string& text)
{
    bool finished = finish_scripts();
    // A number of its own for each script, so that neither its file nor its name in KWin meets an
    // earlier one's.
    const std::string name = "fgpid-test-" + std::to_string(++scripts_run_);
    const std::string file = dir_path("kwin/" + name + ".js");
    std::ofstream(file) << text;
    if (!call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript", {file, name}).has_value()) {
        return false;
    }
    // Noted before the start, so that a script that was loaded but did not start is unloaded too.
    running_script_ = name;
    return call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "start", {}).has_value() && finished;
}

// Unloads the script that run_script() left, if there is one. With none it is true at once, which
// lets the first run_script() call it as well.
bool kwin_session::finish_scripts()
{
    if (running_script_.empty()) {
        return true;
    }
    // Given the time to run, if what it did has not been seen yet.
    sleep_for(std::chrono::milliseconds(20));
    bool unloaded =
        call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript", {running_script_}).has_value();
    // Forgotten even if the unloading failed, so it is not tried again for the same script.
    running_script_.clear();
    return unloaded;
}

// condition is a JavaScript expression about the window w, put into the script as it stands. The
// last window that fits is activated; if none does, found stays null and no window is left active.
// The result says that the script was loaded and started, not that a window fitted. The two
// spellings are those of KWin 6 and KWin 5.
bool kwin_session::activate(const std::string& condition)
{
    return run_script("const list = workspace.windowList !== undefined ? workspace.windowList() : "
                      "workspace.clientList();\n"
                      "let found = null;\n"
                      "for (const w of list) { if (" +
                      condition +
                      ") { found = w; } }\n"
                      "if (workspace.activeWindow !== undefined) { workspace.activeWindow = found; }"
                      " else { workspace.activeClient = found; }\n");
}

strings kwin_session::loaded_scripts() const
{
    strings scripts;
    // KWin 5 puts a script's object at /<id>, KWin 6 at /Scripting/Script<id>.
    std::regex script_node(R"(^\s*node (\d+|Script\d+) \{)");
    for (const char* path : {"/", "/Scripting"}) {
        outcome tree = run({{"gdbus", "introspect", "--session", "--dest", "org.kde.KWin", "--object-path", path},
                            env(), output_to::pipe, std::chrono::seconds(10)});
        std::istringstream lines(tree.out);
        std::smatch match;
        for (std::string line; std::getline(lines, line);) {
            // Only a number or "Script" and a number counts: the node Scripting, which is listed
            // under "/", has letters after "Script" and is passed over.
            if (std::regex_search(line, match, script_node)) {
                scripts.push_back(std::string(path) + match[1].str());
            }
        }
    }
    return scripts;
}

// Lays out a prefix as an installation would, with the picker under libexec and both formats of
// the extension under share, and has the picker choose. A failed copy throws; a failed picker is
// only reported on standard error, and the object is still made.
installed_gnome_extension::installed_gnome_extension()
{
    const std::string picker = prefix_.path() + "/libexec/fgpid/pick-gnome-extension";
    fs::create_directories(prefix_.path() + "/libexec/fgpid");
    fs::create_directories(prefix_.path() + "/share/fgpid/gnome-shell");
    fs::copy(PICK_GNOME_EXTENSION, picker);
    for (const char* format : {"legacy", "module"}) {
        fs::copy(std::string(GNOME_EXTENSIONS) + "/" + format, prefix_.path() + "/share/fgpid/gnome-shell/" + format,
                 fs::copy_options::recursive);
    }
    outcome picked = run({{picker, "install"}, {}});
    if (picked.exit_status != 0) {
        std::fprintf(stderr, "the extension's picker failed: %s\n", picked.err.c_str());
    }
}

void installed_gnome_extension::replace_file(const std::string& name, const std::string& text) const
{
    std::ofstream(data_dir() + "/gnome-shell/extensions/fgpid@fgpid.github.io/" + name, std::ios::trunc) << text;
}

gnome_shell_session::gnome_shell_session(const std::string& data_dir, bool enable, bool refused)
    : bus_session("gnome-shell")
{
    if (!ready()) {
        return;
    }
    std::smatch match;
    std::string version_line = run({{"gnome-shell", "--version"}, {}}).out;
    if (!std::regex_search(version_line, match, std::regex(R"(GNOME Shell (\d+))"))) {
        problem_ = "gnome-shell does not say its version";
        return;
    }
    version_ = std::stoi(match[1].str());
    // GNOME Shell starts in the overview, where no window has the focus: a
    // helper extension of the tests' own leaves it. It is the user's, in the
    // format of this GNOME Shell: the one before ES modules up to GNOME Shell
    // 44, modules from 45 on.
    const std::string format = version_ < 45 ? "/legacy" : "/module";
    const std::string user_extensions = dir_path("home/.local/share/gnome-shell/extensions");
    fs::create_directories(user_extensions);
    fs::copy(std::string(TEST_EXTENSIONS) + format, user_extensions, fs::copy_options::recursive);

    // It wants a system bus too; one of its own.
    system_bus_ = std::make_unique<background>(
        command{{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                 "--address=unix:path=" + dir_path("system_bus"), "--print-address"},
                {}},
        dir_path("system_bus.log"));
    if (system_bus_->read_line().empty()) {
        problem_ = "the system bus did not start";
        return;
    }
    // fgpid's extension is a system-wide one, as installed.
    strings shell_env = env({"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME",
                             "XDG_DATA_DIRS=" + data_dir + ":/usr/local/share:/usr/share",
                             "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_path("system_bus")});
    std::string enabled = enable ? "['fgpid@fgpid.github.io', 'leave-overview@fgpid-tests']"
                                 : "['leave-overview@fgpid-tests']";
    for (const strings& setting : {strings{"enabled-extensions", enabled}, strings{"disable-user-extensions", "false"}}) {
        if (run({{"gsettings", "set", "org.gnome.shell", setting[0], setting[1]}, shell_env}).exit_status != 0) {
            problem_ = "gsettings could not set " + setting[0];
            return;
        }
    }
    shell_ = std::make_unique<background>(command{{"gnome-shell", "--headless", "--wayland", "--virtual-monitor",
                                                   "1024x768", "--wayland-display", "fgpid-gnome"},
                                                  shell_env},
                                          dir_path("shell.log"));
    desktop_env_ = {"WAYLAND_DISPLAY=fgpid-gnome"};
    // Up once the shell answers on the bus (and the extension, if enabled).
    strings ping = enable && !refused ? strings{"gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path",
                                    "/io/github/fgpid/FocusedWindow", "--method", "io.github.fgpid.FocusedWindow.Pid"}
                          : strings{"gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path",
                                    "/org/gnome/Shell", "--method", "org.freedesktop.DBus.Peer.Ping"};
    if (!eventually([&] { return run({ping, env()}).exit_status == 0; })) {
        problem_ = "GNOME Shell does not answer on its bus; its log:\n" + file_text(dir_path("shell.log"));
        return;
    }
    std::regex public_display(R"(Using public X11 display (:\d+))");
    std::string log;
    has_xwayland_ = eventually([&] { return std::regex_search(log = file_text(dir_path("shell.log")), match, public_display); },
                               std::chrono::seconds(5));
    if (has_xwayland_) {
        desktop_env_.push_back("DISPLAY=" + match[1].str());
        for (const auto& entry : fs::directory_iterator(dir_path("runtime"))) {
            if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth.")) {
                desktop_env_.push_back("XAUTHORITY=" + entry.path().string());
            }
        }
    }
}

}  // namespace test

namespace test {

// The helper extension does the focusing. No answer and the answer false are treated alike: asked
// again until five seconds have passed.
bool gnome_shell_session::focus_pid(const std::string& pid) const
{
    // A window just mapped may not be GNOME Shell's yet: asked again a while.
    return eventually(
        [&] {
            return call("org.gnome.Shell", "/io/github/fgpid/Tests", "io.github.fgpid.Tests", "Focus", {pid})
                .value_or(false);
        },
        std::chrono::seconds(5));
}

// Asks GNOME Shell itself, through its own extensions interface, and returns its answer; a call
// that gets no reply gives false.
bool gnome_shell_session::set_extension_enabled(bool enabled) const
{
    return call("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions",
                enabled ? "EnableExtension" : "DisableExtension", {"fgpid@fgpid.github.io"})
        .value_or(false);
}

// The nodes gdbus finds at and below fgpid's path, in the order it prints them. The list is empty
// when nothing is exported there, and also when gdbus printed no tree.
strings gnome_shell_session::exported_objects() const
{
    outcome tree = run({{"gdbus", "introspect", "--session", "--dest", "org.gnome.Shell", "--object-path",
                         "/io/github/fgpid", "--recurse"},
                        env(), output_to::pipe, std::chrono::seconds(10)});
    strings objects;
    std::istringstream lines(tree.out);
    std::smatch match;
    std::regex node(R"(^\s*node (\S+) \{)");
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, match, node)) {
            objects.push_back(match[1].str());
        }
    }
    return objects;
}

}  // namespace test
