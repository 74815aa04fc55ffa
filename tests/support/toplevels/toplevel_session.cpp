#include "support/toplevels/toplevel_session.hpp"

#include "support/user_compositor.hpp"

namespace test {

const char* toplevel_session::name(toplevel_compositor compositor)
{
    return compositor == toplevel_compositor::labwc ? "labwc" : "phoc";
}

toplevel_session::toplevel_session(toplevel_compositor compositor) : name_(name(compositor))
{
    // The session's command tells the test the displays the compositor hands
    // its programs. phoc ends when its session's command does, so the command
    // lasts as long as the compositor: a client of it that waits for a window
    // that never comes, and so ends once the compositor is gone (labwc starts
    // it in a session of its own, out of reach of the compositor's group).
    // Neither reads a configuration from the private HOME or folder: their defaults.
    started_compositor started = start_user_compositor(
        dir_.path(),
        {.name = name_,
         .needed = {name_, "foot", "xmessage", "xprop", "wlrctl", "setpriv"},
         .argv = compositor == toplevel_compositor::labwc
                     ? std::vector<std::string>{"labwc", "--startup", path("session.sh")}
                     : std::vector<std::string>{"phoc", "--xwayland", "--exec", path("session.sh")},
         .then = "wlrctl toplevel waitfor app_id:fgpid-no-such-window",
         .files = {},
         .unset = {"XDG_CURRENT_DESKTOP"},
         .told = {"DISPLAY=", "WAYLAND_DISPLAY="},
         .log = "compositor.log"});
    compositor_ = std::move(started.process);
    problem_ = started.problem;
    if (!ready()) {
        return;
    }
    session_env_ = started.env;
    bool wayland = false;
    bool x11 = false;
    for (const std::string& line : session_env_) {
        wayland = wayland || line.starts_with("WAYLAND_DISPLAY=");
        x11 = x11 || line.starts_with("DISPLAY=");
    }
    if (!wayland || !x11) {
        problem_ = name_ + " named no Wayland or no X display; what it gave its programs:\n" + started.told;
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
    return test::log_tail(path("compositor.log"));
}

}  // namespace test
