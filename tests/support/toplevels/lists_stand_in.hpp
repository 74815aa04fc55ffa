// The Wayland stand-in (stand_in.cpp) as the toplevel tests run it: on a
// socket in a runtime folder of the test's own, told what to list by
// commands, and the variables of a session on it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"

namespace test {

class lists_stand_in {
public:
    explicit lists_stand_in(const std::vector<std::string>& options = {}, std::string socket = "wayland-test") : socket_(std::move(socket))
    {
        std::vector<std::string> argv = {WAYLAND_STAND_IN, socket_};
        argv.insert(argv.end(), options.begin(), options.end());
        command cmd{argv, {"XDG_RUNTIME_DIR=" + runtime_.path()}};
        cmd.input_pipe = true;
        stand_in_ = std::make_unique<background>(cmd, runtime_.path() + "/stand-in.log");
        ready_ = stand_in_->read_line() == "ready";
    }
    [[nodiscard]] bool ready() const { return ready_; }
    // Commands, tab-separated fields, then a sync: applied once this returns.
    void tell(const std::string& line) const
    {
        ASSERT_TRUE(stand_in_->write_input(line + "\n" + "sync\n"));
        std::string answer = stand_in_->read_line();
        if (answer != "ok") {
            // A child's pid comes before the ok.
            last_pid_ = answer;
            ASSERT_EQ(stand_in_->read_line(), "ok");
        }
    }
    // A toplevel whose pidfd is that of a child of the stand-in's: the child's pid.
    std::string native(const std::string& name, const std::string& app_id, const std::string& title) const
    {
        tell("toplevel\t" + name + "\t" + app_id + "\t" + title);
        tell("pidfd\t" + name + "\tchild");
        return last_pid_;
    }
    // The session's variables: DISPLAY the X server given (none if empty),
    // WAYLAND_DISPLAY the stand-in's socket, or none where named is false.
    [[nodiscard]] std::vector<std::string> env(const std::string& display, bool named = true) const
    {
        return {"SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE", "NIRI_SOCKET", "WAYFIRE_SOCKET", "_WAYFIRE_SOCKET",
                "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR=" + runtime_.path(),
                named ? "WAYLAND_DISPLAY=" + socket_ : "WAYLAND_DISPLAY",
                display.empty() ? "DISPLAY" : "DISPLAY=" + display};
    }
    [[nodiscard]] pid_t pid() const { return stand_in_->pid(); }

private:
    std::string socket_;
    running_ahead ahead_;
    temp_dir runtime_{"fgpid-toplevels"};
    std::unique_ptr<background> stand_in_;
    bool ready_ = false;
    mutable std::string last_pid_;
};

}  // namespace test
