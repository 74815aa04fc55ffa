// A real Wayland compositor that has no IPC of its own and lists its windows
// to clients through zwlr_foreign_toplevel_manager_v1 (labwc, or phoc, which
// offers a pidfd for each window besides): headless, software-rendered, with
// an Xwayland, in a private XDG_RUNTIME_DIR and HOME. The compositor and every
// client run as "nobody" when the test runs as root, as themselves otherwise.
// The focus is moved as a panel does, through the compositor's own list
// (wlrctl). Every process started ends with the object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace test {

enum class toplevel_compositor { labwc, phoc };

// A window as the compositor lists it: its client's pid and what the list
// says of it (an X window's app_id is its WM_CLASS class, its title its WM_NAME).
struct toplevel_window {
    std::string pid;
    std::string app_id;
    std::string title;
};

class toplevel_session {
public:
    explicit toplevel_session(toplevel_compositor compositor);
    ~toplevel_session();
    toplevel_session(const toplevel_session&) = delete;
    toplevel_session& operator=(const toplevel_session&) = delete;
    toplevel_session(toplevel_session&&) = delete;
    toplevel_session& operator=(toplevel_session&&) = delete;

    // Whether the compositor and its Xwayland are up; why not, if not.
    [[nodiscard]] bool ready() const { return problem_.empty(); }
    [[nodiscard]] const std::string& problem() const { return problem_; }
    [[nodiscard]] static const char* name(toplevel_compositor compositor);

    // The environment the compositor gives the programs it starts
    // (WAYLAND_DISPLAY, DISPLAY), the private folders, no other desktop; with
    // the changes in more applied last.
    [[nodiscard]] std::vector<std::string> env(const std::vector<std::string>& more = {}) const;
    // argv as the session's user runs it.
    [[nodiscard]] static std::vector<std::string> as_user(const std::vector<std::string>& argv);
    // A copy of a program of the build the session's user may run.
    [[nodiscard]] std::string runnable(const std::string& program) const;

    // A native Wayland window (foot), with the app_id and title given or ones
    // of its own; an X window through Xwayland (xmessage, which claims no
    // pid), with the title given (its WM_NAME's bytes) or one of its own,
    // once the compositor lists it.
    toplevel_window open_wayland_window(const std::string& app_id = "", const std::string& title = "");
    toplevel_window open_x_window(const std::string& title = "");
    // Ends the windows of that pid.
    void close_windows_of(const std::string& pid);
    // Gives the X window another title (WM_NAME); whether the compositor's
    // list then says so. The window's title is the new one.
    bool retitle_x_window(toplevel_window& window, const std::string& title) const;

    // Whether the compositor lists the window as the activated one within
    // a few seconds (a new window is activated once it is mapped).
    [[nodiscard]] bool becomes_active(const toplevel_window& window) const;
    // Asks the compositor, through its list, to activate the window; whether
    // it then lists it as the activated one.
    bool focus(const toplevel_window& window) const;

    [[nodiscard]] pid_t compositor_pid() const { return compositor_ ? compositor_->pid() : -1; }
    // Ends the compositor alone (its Xwayland with it).
    void stop_compositor() { compositor_.reset(); }
    // The end of the compositor's log, for a failure's message.
    [[nodiscard]] std::string log_tail() const;

private:
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
    // wlrctl's words for the window: its app_id and title, both exactly.
    static std::vector<std::string> matching(const toplevel_window& window);
    // Whether wlrctl finds a window by these words (and state:active, if active).
    [[nodiscard]] bool listed(const toplevel_window& window, bool active) const;

    temp_dir dir_{"fgpid-toplevel-session"};
    std::string name_;
    std::string problem_;
    std::vector<std::string> session_env_;
    std::unique_ptr<background> compositor_;
    std::vector<std::unique_ptr<background>> windows_;
    int windows_opened_ = 0;
};

}  // namespace test
