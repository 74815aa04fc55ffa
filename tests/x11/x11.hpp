// The parts of the X11 tests (x11_test.cpp, whose window is the answer;
// x11_failures.cpp, no X server to ask or one that breaks): the fixture
// that starts an X server of the test's own, window managers and fixture
// clients whose pids the test knows, and asks fgpid.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/x11/xvfb.hpp"

namespace x11_test {

using strings = std::vector<std::string>;

// A fixture window: the client process and what it printed.
struct client_window {
    std::unique_ptr<test::background> process;
    std::string window;  // decimal X id
    std::string pid;
};

class x11 : public testing::Test {
protected:
    void start_display(const strings& xvfb_args = {})
    {
        ASSERT_FALSE(test::find_program("Xvfb").empty()) << "Xvfb is not installed";
        display_ = std::make_unique<test::xvfb>(xvfb_args);
        ASSERT_FALSE(display_->display().empty()) << "Xvfb did not start";
    }

    // A window manager as the tests run it: what starts it, what else it
    // needs, and whether it keeps EWMH hints (then it is ready once it names
    // itself on the root window; otherwise once it has made its windows).
    struct window_manager {
        const char* name;
        strings argv;
        strings env;
        bool ewmh;
    };

    void start_window_manager(const window_manager& wm = {"openbox", {"openbox"}, {}, true})
    {
        ASSERT_FALSE(test::find_program(wm.argv.front()).empty()) << wm.name << " is not installed";
        strings all = env();
        all.insert(all.end(), wm.env.begin(), wm.env.end());
        const std::string log = home_.path() + "/" + wm.name + ".log";
        wm_ = std::make_unique<test::background>(test::command{wm.argv, all}, log);
        // Bounded in time, not in tries: on a loaded machine each check is slow.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < give_up && wm_->running()) {
            if (wm.ewmh ? test::run({{"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, env()}).out.find("window id") !=
                              std::string::npos
                        : has_children(test::run({{"xwininfo", "-root", "-children"}, env()}).out)) {
                return;
            }
            test::sleep_for(std::chrono::milliseconds(20));
        }
        std::ifstream said(log);
        FAIL() << wm.name << (wm_->running() ? " did not start" : " exited") << ":\n" << said.rdbuf();
    }

    // xwininfo's "1 child:" or "N children:"; "0 children." when there are none.
    static bool has_children(const std::string& tree)
    {
        return tree.find(" child:") != std::string::npos || tree.find(" children:") != std::string::npos;
    }

    strings env() const { return {"DISPLAY=" + display_->display(), "HOME=" + home_.path()}; }

    client_window open_window(strings options)
    {
        options.insert(options.begin(), "window");
        return start_client(options);
    }

    // A fixture client that prints "WINDOW PID" once it is ready.
    client_window start_client(const strings& args)
    {
        client_window c;
        test::command cmd{{X11_CLIENT}, env()};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        c.process = std::make_unique<test::background>(cmd);
        std::istringstream line(c.process->read_line());
        line >> c.window >> c.pid;
        EXPECT_EQ(c.pid, std::to_string(c.process->pid())) << "the client did not start";
        return c;
    }

    void set_active(const strings& args)
    {
        test::command cmd{{X11_CLIENT, "set-active"}, env()};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        ASSERT_EQ(test::run(cmd).exit_status, 0);
    }

    test::outcome fgpid(strings changes = {}, test::output_to out = test::output_to::pipe)
    {
        strings all = env();
        all.insert(all.end(), changes.begin(), changes.end());
        return test::run({{FGPID}, all, out});
    }

    void expect_pid(const std::string& pid)
    {
        test::outcome result = fgpid();
        EXPECT_EQ(result.out, pid + "\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_status, 0);
    }

    void expect_no_active_window(const strings& changes = {})
    {
        test::outcome result = fgpid(changes);
        EXPECT_EQ(result.out, "No active window\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_status, 1);
    }

    // Waits until the server shows the window as viewable (true) or no
    // longer knows it (false).
    bool wait_until(const std::string& window, bool viewable)
    {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < give_up) {
            test::outcome info = test::run({{"xwininfo", "-id", window}, env()});
            bool is_viewable = info.exit_status == 0 && info.out.find("IsViewable") != std::string::npos;
            if (viewable ? is_viewable : info.exit_status != 0) {
                return true;
            }
            test::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // A window that gets the id of a closed one: the server hands a new
    // client the lowest free client number, and a client's first window the
    // lowest id of that client's range. Tried anew while the server has not
    // yet let go of the closed client.
    client_window open_window_with_id(const std::string& id, const strings& options)
    {
        for (int tries = 0; tries < 50; ++tries) {
            client_window c = open_window(options);
            if (c.window == id) {
                return c;
            }
            c.process.reset();
            wait_until(c.window, false);
        }
        ADD_FAILURE() << "the server never gave id " << id << " to another window";
        return {};
    }

    void move_pointer(int x, int y)
    {
        ASSERT_EQ(test::run({{"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)}, env()})
                      .exit_status,
                  0);
    }

    test::temp_dir home_{"fgpid-x11-home"};
    std::unique_ptr<test::xvfb> display_;
    std::unique_ptr<test::background> wm_;
};


}  // namespace x11_test
