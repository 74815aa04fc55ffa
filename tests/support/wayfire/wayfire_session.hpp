// A real Wayfire of the test's own: headless, software-rendered, with its
// ipc and ipc-rules plugins and an Xwayland, in a private XDG_RUNTIME_DIR
// and HOME. Wayfire and every client run as "nobody" when the test runs as
// root, as themselves otherwise. Every process started ends with the object.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace test {

// A message as Wayfire frames it (a 4-byte little-endian length, then the
// JSON), or with a length of the caller's choosing.
std::string framed(const std::string& json);
std::string framed_as(std::uint32_t length, const std::string& json);

class wayfire_session {
public:
    wayfire_session();
    ~wayfire_session();
    wayfire_session(const wayfire_session&) = delete;
    wayfire_session& operator=(const wayfire_session&) = delete;
    wayfire_session(wayfire_session&&) = delete;
    wayfire_session& operator=(wayfire_session&&) = delete;

    // Whether Wayfire is up and answers; why not, if not.
    [[nodiscard]] bool ready() const { return problem_.empty(); }
    [[nodiscard]] const std::string& problem() const { return problem_; }

    // The environment Wayfire gives the programs it starts (WAYLAND_DISPLAY,
    // DISPLAY, WAYFIRE_SOCKET), the private folders, no other desktop; with
    // the changes in more applied last.
    [[nodiscard]] std::vector<std::string> env(const std::vector<std::string>& more = {}) const;
    // argv as the session's user runs it.
    [[nodiscard]] static std::vector<std::string> as_user(const std::vector<std::string>& argv);
    // A copy of a program of the build the session's user may run.
    [[nodiscard]] std::string runnable(const std::string& program) const;

    // A native Wayland window (foot); an X window through Xwayland (xmessage,
    // which claims no pid), with the title given as its WM_NAME's bytes. Their pids.
    std::string open_wayland_window();
    std::string open_x_window(const std::string& title = "xmessage");
    // Ends the windows of that pid.
    void close_windows_of(const std::string& pid);

    // A request to Wayfire's IPC, as JSON; its reply, or nothing.
    [[nodiscard]] std::optional<std::string> ask(const std::string& method, const std::string& data = "{}") const;
    // The id of the view whose pid Wayfire says is this one, mapped; 0 if none.
    [[nodiscard]] unsigned long view_of(const std::string& pid) const;
    // Asks Wayfire to focus that view; whether it said ok.
    bool focus(unsigned long view) const;

    [[nodiscard]] const std::string& socket() const { return socket_; }
    [[nodiscard]] const std::string& wayland_display() const { return wayland_display_; }
    [[nodiscard]] pid_t compositor_pid() const { return compositor_ ? compositor_->pid() : -1; }
    // Ends Wayfire alone.
    void stop_compositor() { compositor_.reset(); }
    // The end of Wayfire's log, for a failure's message.
    [[nodiscard]] std::string log_tail() const;

private:
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

    temp_dir dir_{"fgpid-wayfire-session"};
    std::string problem_;
    std::vector<std::string> session_env_;
    std::string socket_;
    std::string wayland_display_;
    std::unique_ptr<background> compositor_;
    std::vector<std::unique_ptr<background>> windows_;
};

}  // namespace test
