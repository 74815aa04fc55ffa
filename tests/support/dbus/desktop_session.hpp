// Desktops that answer on the session bus, started by the test on buses of
// its own: a headless KWin and a headless GNOME Shell, each with a private
// XDG_RUNTIME_DIR and HOME, a native Wayland display and an Xwayland one.
// Every process started ends with the object.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

struct DBusConnection;

namespace test {

using strings = std::vector<std::string>;

// What every desktop session has in common: its folders, its own session bus
// and the environment its clients get.
class bus_session {
public:
    explicit bus_session(const std::string& name);
    bus_session(const bus_session&) = delete;
    bus_session& operator=(const bus_session&) = delete;
    bus_session(bus_session&&) = delete;
    bus_session& operator=(bus_session&&) = delete;
    virtual ~bus_session() = default;

    // Whether the desktop is up and answers; why not, if not.
    [[nodiscard]] bool ready() const { return problem_.empty(); }
    [[nodiscard]] const std::string& problem() const { return problem_; }

    // The environment of a client of the session: the Wayland and X11
    // displays, the session bus, the private folders, no other desktop.
    [[nodiscard]] strings env(const strings& more = {}) const;

    // A native Wayland window (zenity); its pid.
    std::string open_wayland_window();
    // An X window through Xwayland (the fixture client, with its options);
    // its true pid, and its id into window_id if given (with --twin, the
    // twin's id follows, after a space).
    std::string open_x_window(const std::string& client, const strings& options, std::string* window_id = nullptr);
    // Asks the desktop, as a pager would, to make that X window active.
    bool ask_x_window_active(const std::string& client, const std::string& window) const;
    // Ends the windows opened above: all, or those of one pid.
    void close_all_windows() { windows_.clear(); }
    void close_windows_of(const std::string& pid);

    // fgpid, once it says expected or after a few seconds.
    outcome fgpid_once_it_says(const std::string& fgpid, const std::string& expected) const;

protected:
    std::string dir_path(const std::string& name) const { return dir_.path() + "/" + name; }
    // A method of the desktop's, with string arguments, on the test's own
    // connection to the session's bus (opened at the first call), not a
    // gdbus process each: a soak makes thousands of calls, and on a busy
    // machine starting a program costs more than the change it makes. The
    // reply's first argument if that is a boolean, else true; nothing for an
    // error or no reply within 10 s.
    std::optional<bool> call(const char* destination, const char* path, const char* interface, const char* method,
                             const strings& arguments) const;

    temp_dir dir_;
    std::string problem_;
    std::unique_ptr<background> bus_;
    strings desktop_env_;  // the displays and anything else the desktop sets
    std::vector<std::unique_ptr<background>> windows_;

private:
    struct connection_closer {
        void operator()(DBusConnection* connection) const;
    };
    mutable std::unique_ptr<DBusConnection, connection_closer> bus_connection_;
};

class kwin_session : public bus_session {
public:
    kwin_session();
    // Ends KWin alone; its bus stays.
    void stop_compositor() { compositor_.reset(); }
    [[nodiscard]] pid_t compositor_pid() const { return compositor_ ? compositor_->pid() : -1; }
    // The scripts KWin has loaded now, as D-Bus objects.
    strings loaded_scripts() const;
    // Runs a KWin script of the test's, loaded and started; whether KWin took
    // it. KWin runs it after start() has answered, so it is unloaded by the
    // next one, or by finish_scripts().
    bool run_script(const std::string& text);
    bool finish_scripts();
    // Makes the window KWin knows by this JavaScript condition on w (say
    // "w.pid === 42") the active one; with "false", none.
    bool activate(const std::string& condition);

private:
    std::unique_ptr<background> compositor_;
    int scripts_run_ = 0;
    std::string running_script_;
};

// fgpid's extension as the packages install it: both formats under
// share/fgpid/gnome-shell of a prefix of its own, the picker in
// libexec/fgpid, run for the GNOME Shell here.
class installed_gnome_extension {
public:
    installed_gnome_extension();
    // The prefix's data folder, for gnome_shell_session.
    [[nodiscard]] std::string data_dir() const { return prefix_.path() + "/share"; }
    // Writes text over one file of the extension as installed (metadata.json,
    // extension.js), for a GNOME Shell that is to refuse it.
    void replace_file(const std::string& name, const std::string& text) const;

private:
    temp_dir prefix_{"fgpid-gnome-prefix"};
};

class gnome_shell_session : public bus_session {
public:
    // data_dir: a folder that GNOME Shell searches besides /usr/share, as
    // the package's /usr/share, holding fgpid's extension where the picker
    // puts it (gnome-shell/extensions/fgpid@fgpid.github.io); enable:
    // whether it is enabled; refused: whether GNOME Shell is to refuse it
    // all the same (the session is up without its answer).
    gnome_shell_session(const std::string& data_dir, bool enable, bool refused = false);

    // Ends GNOME Shell alone; its buses stay.
    void stop_shell() { shell_.reset(); }
    [[nodiscard]] pid_t shell_pid() const { return shell_ ? shell_->pid() : -1; }
    // GNOME Shell's major version.
    [[nodiscard]] int version() const { return version_; }
    // Whether it started an Xwayland (GNOME Shell 48 does not without a
    // systemd session).
    [[nodiscard]] bool has_xwayland() const { return has_xwayland_; }
    // Gives the focus to the window of this pid (the tests' own helper
    // extension does), or to none with 0; whether it found the window.
    bool focus_pid(const std::string& pid) const;
    // Disables or enables fgpid's extension, as gnome-extensions would.
    bool set_extension_enabled(bool enabled) const;
    // GNOME Shell's objects on the bus under /io/github/fgpid.
    strings exported_objects() const;

private:
    int version_ = 0;
    bool has_xwayland_ = false;
    std::unique_ptr<background> system_bus_;
    std::unique_ptr<background> shell_;
};

}  // namespace test
