// The parts of the X11 watch tests (watch_x11_test.cpp, the watch's cases on
// the two desktops; watch_x11_switching.cpp, switches in each window manager
// and with none): the window managers, and the fixture that starts an X
// server, the window manager and a driver client, and moves the focus.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/stream.hpp"
#include "support/watch_start.hpp"
#include "support/x11/xvfb.hpp"

namespace watch_x11_test {

using strings = std::vector<std::string>;
using std::chrono::milliseconds;

inline const std::string no_window = "No active window";
// fgpid-watch's hold time (src/common/settling.hpp), and a margin for a loaded machine.
inline const milliseconds held_for{150};
inline const milliseconds past_hold = held_for + milliseconds(250);

// The desktop (the X server and the window manager) runs ahead of the rest
// of the machine where the tests may raise it (as root, as CI runs them), as
// a real session's does: on a test machine whose cores the whole suite keeps
// busy, a window manager left at the common priority can be kept off the CPU
// between the two steps of its switch for longer than the watch's hold, and
// that state would then rightly be a line. Elsewhere nice says it cannot, and
// runs the window manager as it is.
constexpr int desktop_niceness = test::run_ahead_niceness;
inline const std::vector<std::string> desktop_priority{"nice", "-n", std::to_string(desktop_niceness)};

// A window manager to run, or none (no argv). Each passes through its own
// states in a switch, which fgpid-watch must never write.
struct window_manager {
    const char* name;
    strings argv;
    strings env;                // besides DISPLAY, XAUTHORITY and HOME
    bool fake_fbsetbg = false;  // fluxbox: its fbsetbg pops up a message window without a wallpaper setter
    [[nodiscard]] bool runs() const { return !argv.empty(); }
};

inline void PrintTo(const window_manager& wm, std::ostream* os)
{
    *os << wm.name;
}

inline const window_manager no_window_manager{"no_window_manager", {}, {}};
inline const window_manager openbox{"openbox", {"openbox"}, {}};

// With a window manager of the table, or with none.
class watch_x11 : public testing::TestWithParam<window_manager> {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(test::find_program("Xvfb").empty()) << "Xvfb is not installed";
        // The server admits the test's own clients alone (write_x_cookie):
        // a window of another test's program would be a true line here.
        ASSERT_TRUE(test::write_x_cookie(cookie())) << "no cookie file";
        display_ = std::make_unique<test::xvfb>(strings{"-auth", cookie()});
        ASSERT_FALSE(display_->display().empty()) << "Xvfb did not start";
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(display_->pid()), desktop_niceness);
        const window_manager& wm = GetParam();
        if (wm.runs()) {
            ASSERT_FALSE(test::find_program(wm.name).empty()) << wm.name << " is not installed";
            strings wm_env = env();
            wm_env.insert(wm_env.end(), wm.env.begin(), wm.env.end());
            if (wm.fake_fbsetbg) {
                std::string bin = home_.path() + "/bin";
                const std::string make_it = R"(mkdir -p "$1" && printf '#!/bin/sh\n' >"$1/fbsetbg" && chmod +x "$1/fbsetbg")";
                ASSERT_EQ(test::run({{"sh", "-c", make_it, "-", bin}, {}}).exit_status, 0);
                const char* path = std::getenv("PATH");
                wm_env.push_back("PATH=" + bin + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
            }
            strings wm_argv = desktop_priority;
            wm_argv.insert(wm_argv.end(), wm.argv.begin(), wm.argv.end());
            wm_ = std::make_unique<test::background>(test::command{wm_argv, wm_env}, home_.path() + "/wm.err");
            // Bounded in time, not in tries: on a loaded machine (two cores
            // running the whole suite) each check is slow, and so is the
            // window manager.
            bool ready = false;
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!ready && std::chrono::steady_clock::now() < give_up && wm_->running()) {
                test::outcome check = test::run({{"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, env()});
                ready = check.out.find("window id") != std::string::npos;
                test::sleep_for(milliseconds(20));
            }
            ASSERT_TRUE(ready) << wm.name << (wm_->running() ? " did not start" : " exited") << "; it said: "
                               << test::run({{"head", "-c", "2000", home_.path() + "/wm.err"}, {}}).out;
        }
        driver_ = std::make_unique<test::stream>(test::command{{X11_CLIENT, "driver"}, env()});
        auto pid = driver_->next_line();
        ASSERT_TRUE(pid.has_value()) << "the driver did not start";
        driver_pid_ = pid.value_or("");
    }

    [[nodiscard]] std::string cookie() const { return home_.path() + "/.Xauthority"; }
    [[nodiscard]] strings env() const
    {
        return {"DISPLAY=" + display_->display(), "XAUTHORITY=" + cookie(), "HOME=" + home_.path()};
    }

    // Whose a line is, for a failure's message: the program of the pid it
    // names (its command line and its parent), or that it has gone; and
    // whether the window manager still runs, which would have handed the
    // keyboard to the pointer as it ended.
    std::string whose(const std::optional<std::string>& line)
    {
        std::ostringstream said;
        if (line && !line->empty() && line->find_first_not_of("0123456789") == std::string::npos) {
            std::string proc = "/proc/" + *line;
            std::string command = test::run({{"sh", "-c", R"(tr '\0' ' ' <"$1/cmdline")", "-", proc}, {}}).out;
            std::string parent = test::run({{"sh", "-c", R"(sed -n 's/^PPid:\t//p' "$1/status")", "-", proc}, {}}).out;
            said << "the line's pid runs " << (command.empty() ? std::string("nothing now") : "'" + command + "'")
                 << (parent.empty() ? "" : ", child of " + parent.substr(0, parent.find('\n'))) << "; ";
        }
        said << "the window manager " << (!GetParam().runs() ? "none" : wm_ && wm_->running() ? "runs" : "has ended");
        return said.str();
    }

    std::string drive(const std::string& command)
    {
        EXPECT_TRUE(driver_->write_line(command));
        return driver_->next_line().value_or("");
    }
    // A window of the driver's own; its id.
    std::string driver_window() { return drive("window"); }
    // A window of another program; its id, and the program's pid in pid.
    std::string other_window(std::string& pid, const strings& options = {})
    {
        test::command cmd{{X11_CLIENT, "window"}, env()};
        cmd.argv.insert(cmd.argv.end(), options.begin(), options.end());
        others_.push_back(std::make_unique<test::background>(cmd));
        std::istringstream line(others_.back()->read_line());
        std::string window;
        line >> window >> pid;
        EXPECT_FALSE(window.empty()) << "the window's program said nothing";
        return window;
    }
    void set_active(const strings& args)
    {
        test::command cmd{{X11_CLIENT, "set-active"}, env()};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        ASSERT_EQ(test::run(cmd).exit_status, 0);
    }
    // Moves the focus as a user would: through the window manager if there
    // is one.
    void focus(const std::string& window) { drive((GetParam().runs() ? "activate " : "focus ") + window); }

    // Whether the window is gone, once it is (false after a while): the
    // server says it has no such window. An xwininfo that could not ask
    // (no connection, not started) tells nothing.
    bool gone(const std::string& window)
    {
        for (int tries = 0; tries < 500; ++tries) {
            test::outcome asked = test::run({{"xwininfo", "-id", window}, env()});
            if (asked.exit_status != 0 && asked.err.find("No such window") != std::string::npos) {
                return true;
            }
            test::sleep_for(milliseconds(20));
        }
        return false;
    }
    void move_pointer(int x, int y)
    {
        ASSERT_EQ(test::run({{"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)}, env()})
                      .exit_status,
                  0);
    }

    // fgpid's own answer, once it is the expected one.
    void settle(const std::string& expected)
    {
        for (int tries = 0; tries < 250; ++tries) {
            if (test::run({{FGPID}, env()}).out == expected + "\n") {
                return;
            }
            test::sleep_for(milliseconds(20));
        }
        FAIL() << "fgpid never said " << expected;
    }
    // The focus moved to window, a window of the program pid, until fgpid
    // says so: a window manager busy with the window's arrival (openbox
    // under load) may let an activation go by.
    void focus_until_settled(const std::string& window, const std::string& pid)
    {
        for (int tries = 0; tries < 250; ++tries) {
            if (tries % 25 == 0) {
                focus(window);
            }
            if (test::run({{FGPID}, env()}).out == pid + "\n") {
                return;
            }
            test::sleep_for(milliseconds(20));
        }
        FAIL() << "fgpid never said " << pid;
    }

    std::unique_ptr<test::stream> watch() { return std::make_unique<test::stream>(test::command{{FGPID_WATCH}, env()}); }
    // fgpid-watch, once its first line is pid's, the owner in front (the
    // rule of support/watch_start); null if it is not.
    std::unique_ptr<test::stream> watch_from(const std::string& pid)
    {
        return test::watch_from({{FGPID_WATCH}, env()}, pid);
    }

    // The watch's next owner: a window manager that a busy machine stalls
    // in the middle of a switch leaves "no window" in place past the hold
    // time, and then it is a true line before the owner's, counted in
    // nones. A hold that did not work would show one in most switches.
    static std::optional<std::string> next_owner(test::stream& watching, int& nones)
    {
        std::optional<std::string> line = watching.next_line();
        if (line == no_window) {
            ++nones;
            line = watching.next_line();
        }
        return line;
    }

    test::temp_dir home_{"fgpid-watch-x11-home"};
    std::unique_ptr<test::xvfb> display_;
    std::unique_ptr<test::background> wm_;
    std::unique_ptr<test::stream> driver_;
    std::string driver_pid_;
    std::vector<std::unique_ptr<test::background>> others_;
};


}  // namespace watch_x11_test
