#include "support/toplevels/toplevel_session.hpp"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace test {

namespace fs = std::filesystem;

namespace {

// labwc and phoc are a user's compositors: run by root, the test runs them
// and their clients as this user.
constexpr const char* unprivileged = session_user;

}  // namespace

const char* toplevel_session::name(toplevel_compositor compositor)
{
    return compositor == toplevel_compositor::labwc ? "labwc" : "phoc";
}

toplevel_session::toplevel_session(toplevel_compositor compositor) : name_(name(compositor))
{
    for (const char* program : {name_.c_str(), "foot", "xmessage", "xprop", "wlrctl", "setpriv"}) {
        if (find_program(program).empty()) {
            problem_ = std::string(program) + " is not installed";
            return;
        }
    }
    // The session's command tells the test the displays the compositor hands
    // its programs. phoc ends when its session's command does, so the command
    // lasts as long as the compositor: a client of it that waits for a window
    // that never comes, and so ends once the compositor is gone (labwc starts
    // it in a session of its own, out of reach of the compositor's group).
    std::ofstream(path("session.sh")) << "#!/bin/sh\nenv >\"$0.env.tmp\" && mv \"$0.env.tmp\" \"$0.env\"\n"
                                         "exec wlrctl toplevel waitfor app_id:fgpid-no-such-window\n";
    fs::permissions(path("session.sh"), fs::perms::owner_all);
    if (geteuid() == 0) {
        const passwd* user = getpwnam(unprivileged);
        if (user == nullptr) {
            problem_ = std::string("no user ") + unprivileged;
            return;
        }
        for (const char* file : {"", "session.sh"}) {
            if (chown(path(file).c_str(), user->pw_uid, user->pw_gid) != 0) {
                problem_ = "cannot hand the session's folder to " + std::string(unprivileged);
                return;
            }
        }
    }
    // The compositors' Xwayland puts its socket there and wants it
    // world-writable; a fresh root may not have it.
    fs::create_directories("/tmp/.X11-unix");
    fs::permissions("/tmp/.X11-unix", fs::perms::all | fs::perms::sticky_bit);

    // Neither reads a configuration from the private HOME or folder: their defaults.
    std::vector<std::string> argv = compositor == toplevel_compositor::labwc
                                        ? std::vector<std::string>{"labwc", "--startup", path("session.sh")}
                                        : std::vector<std::string>{"phoc", "--xwayland", "--exec", path("session.sh")};
    command started{as_user(argv),
                    {"XDG_RUNTIME_DIR=" + dir_.path(), "HOME=" + dir_.path(), "WAYLAND_DISPLAY", "DISPLAY",
                     "WAYFIRE_SOCKET", "_WAYFIRE_SOCKET", "SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE", "NIRI_SOCKET",
                     "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP", "WLR_BACKENDS=headless", "WLR_RENDERER=pixman",
                     "WLR_LIBINPUT_NO_DEVICES=1"}};
    started.cwd = dir_.path();
    compositor_ = std::make_unique<background>(started, path("compositor.log"));
    const std::string told = path("session.sh.env");
    if (!eventually([&] { return fs::exists(told); })) {
        problem_ = name_ + " did not start; its log ends:\n" + log_tail();
        return;
    }
    session_env_ = {"XDG_RUNTIME_DIR=" + dir_.path(),
                    "HOME=" + dir_.path(),
                    "SWAYSOCK",
                    "HYPRLAND_INSTANCE_SIGNATURE",
                    "NIRI_SOCKET",
                    "DBUS_SESSION_BUS_ADDRESS",
                    "_WAYFIRE_SOCKET",
                    "WAYFIRE_SOCKET",
                    "XDG_CURRENT_DESKTOP",
                    "WAYLAND_DISPLAY",
                    "DISPLAY",
                    "XAUTHORITY"};
    bool wayland = false;
    bool x11 = false;
    std::istringstream lines(file_text(told));
    for (std::string line; std::getline(lines, line);) {
        for (const std::string variable : {"DISPLAY=", "WAYLAND_DISPLAY="}) {
            if (line.starts_with(variable) && line.size() > variable.size()) {
                session_env_.push_back(line);
                (variable == "DISPLAY=" ? x11 : wayland) = true;
            }
        }
    }
    if (!wayland || !x11) {
        problem_ = name_ + " named no Wayland or no X display; what it gave its programs:\n" + file_text(told);
        return;
    }
    // Xwayland starts with the first X client, and a window mapped before its
    // window manager (the compositor's) has taken over is never managed: the
    // session is ready once the window manager has said so on the root.
    command check{as_user({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}), env()};
    check.timeout = std::chrono::seconds(10);
    if (!eventually([&] { return run(check).out.find("window id #") != std::string::npos; })) {
        problem_ = name_ + "'s Xwayland has no window manager; its log ends:\n" + log_tail();
    }
}

toplevel_session::~toplevel_session()
{
    windows_.clear();
    compositor_.reset();
}

std::vector<std::string> toplevel_session::env(const std::vector<std::string>& more) const
{
    std::vector<std::string> all = session_env_;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

std::vector<std::string> toplevel_session::as_user(const std::vector<std::string>& argv)
{
    return as_session_user(argv);
}

std::string toplevel_session::runnable(const std::string& program) const
{
    return copy_for_session_user(program, dir_.path());
}

toplevel_window toplevel_session::open_wayland_window(const std::string& app_id, const std::string& title)
{
    const std::string number = std::to_string(++windows_opened_);
    toplevel_window window{"", app_id.empty() ? "fgpid-foot-" + number : app_id,
                           title.empty() ? "foot " + number : title};
    command terminal{as_user({"foot", "--app-id=" + window.app_id, "--title=" + window.title, "sleep", "3600"}), env()};
    terminal.cwd = dir_.path();
    windows_.push_back(std::make_unique<background>(terminal));
    window.pid = std::to_string(windows_.back()->pid());
    return window;
}

toplevel_window toplevel_session::open_x_window(const std::string& title)
{
    // xmessage's WM_CLASS is "xmessage", "Xmessage". In the C locale Xt
    // writes the title's bytes as they are (WM_NAME, type STRING).
    toplevel_window window{"", "Xmessage", title.empty() ? "xmessage " + std::to_string(++windows_opened_) : title};
    command message{as_user({"xmessage", "-title", window.title, "fgpid test"}), env({"LC_ALL=C", "LANG"})};
    message.cwd = dir_.path();
    // Now and then (one window in 20 with eight sessions at a time) labwc's
    // and phoc's Xwayland support (wlroots 0.20) map a new X window, which
    // the X server then holds mapped and managed, but never list it nor
    // activate it: such a window is closed and opened again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        windows_.push_back(std::make_unique<background>(message));
        window.pid = std::to_string(windows_.back()->pid());
        if (eventually([&] { return listed(window, false); }, std::chrono::seconds(5))) {
            break;
        }
        windows_.pop_back();
    }
    return window;
}

void toplevel_session::close_windows_of(const std::string& pid)
{
    std::erase_if(windows_, [&](const std::unique_ptr<background>& window) { return std::to_string(window->pid()) == pid; });
}

std::vector<std::string> toplevel_session::matching(const toplevel_window& window)
{
    return {"app_id:" + window.app_id, "title:" + window.title};
}

bool toplevel_session::listed(const toplevel_window& window, bool active) const
{
    std::vector<std::string> argv = {"wlrctl", "toplevel", "find"};
    for (const std::string& word : matching(window)) {
        argv.push_back(word);
    }
    if (active) {
        argv.emplace_back("state:active");
    }
    command find{as_user(argv), env()};
    find.timeout = std::chrono::seconds(10);
    return run(find).exit_status == 0;
}

bool toplevel_session::becomes_active(const toplevel_window& window) const
{
    return eventually([&] { return listed(window, true); }, std::chrono::seconds(10));
}

bool toplevel_session::retitle_x_window(toplevel_window& window, const std::string& title) const
{
    command retitle{as_user({"xprop", "-name", window.title, "-f", "WM_NAME", "8s", "-set", "WM_NAME", title}),
                    env({"LC_ALL=C", "LANG"})};
    retitle.timeout = std::chrono::seconds(10);
    if (run(retitle).exit_status != 0) {
        return false;
    }
    toplevel_window before = window;
    window.title = title;
    return eventually([&] { return !listed(before, false) && listed(window, false); }, std::chrono::seconds(10));
}

bool toplevel_session::focus(const toplevel_window& window) const
{
    std::vector<std::string> argv = {"wlrctl", "toplevel", "focus"};
    for (const std::string& word : matching(window)) {
        argv.push_back(word);
    }
    command activate{as_user(argv), env()};
    activate.timeout = std::chrono::seconds(10);
    // wlrctl fails when the compositor lists no such window.
    return run(activate).exit_status == 0 && becomes_active(window);
}

std::string toplevel_session::log_tail() const
{
    std::string log = file_text(path("compositor.log"));
    return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
}

}  // namespace test
