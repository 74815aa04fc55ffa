// fgpid end to end on X servers of the test's own, with fixture clients
// whose pids the test knows. With no X server to ask, or one that breaks:
// x11_failures.cpp.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/x11/xvfb.hpp"
#include "x11/x11.hpp"

namespace {

using namespace x11_test;

TEST_F(x11, window_manager_active_window_gives_the_true_owner_whatever_it_claims)
{
    start_display();
    start_window_manager();
    expect_no_active_window();

    const std::string someone_else = std::to_string(getppid());
    const std::vector<strings> claims = {
        {"--pid", "self", "--machine", "self"},   // the truth
        {"--machine", "self"},                    // no claim at all
        {"--pid", someone_else, "--machine", "self"},  // another process's pid
        {"--pid", "1", "--machine", "elsewhere.invalid"},
    };
    std::vector<client_window> windows;
    for (const auto& claim : claims) {
        SCOPED_TRACE(testing::PrintToString(claim));
        strings options = claim;
        options.emplace_back("--wait-active");
        windows.push_back(open_window(options));
        expect_pid(windows.back().pid);
    }

    // Once the active window is gone, its owner is no longer the answer:
    // the owner of the window the window manager activates next (its
    // choice, which on a busy machine was not always the one active
    // before), or none.
    std::string closed = windows.back().pid;
    windows.pop_back();
    std::string out;
    for (int tries = 0; tries < 250 && (out = fgpid().out) == closed + "\n"; ++tries) {
        test::sleep_for(std::chrono::milliseconds(20));
    }
    bool a_true_answer = out == "No active window\n";
    std::string owners;
    for (const client_window& window : windows) {
        a_true_answer = a_true_answer || out == window.pid + "\n";
        owners += " " + window.pid;
    }
    EXPECT_TRUE(a_true_answer) << out << "the windows left are of" << owners;
}

TEST_F(x11, without_window_manager_the_root_property_decides)
{
    start_display();
    expect_no_active_window();

    // The input focus stands in while the root has no such property.
    client_window focused = open_window({"--focus"});
    expect_pid(focused.pid);

    // Once the property is there, only a proper window value counts, however
    // the focus stands.
    client_window other = open_window({"--pid", "self"});
    struct bad_value {
        const char* what;
        strings args;
    };
    const bad_value bad_values[] = {
        {"no items", {"WINDOW", "32"}},
        {"None", {"WINDOW", "32", "0"}},
        {"the root window", {"WINDOW", "32", "root"}},
        {"no such window", {"WINDOW", "32", "0x5ffffff0"}},
        {"wrong type", {"CARDINAL", "32", focused.window}},
        {"wrong format", {"WINDOW", "16", focused.window}},
        {"a string", {"STRING", "8", "65", "66"}},
    };
    for (const auto& bad : bad_values) {
        SCOPED_TRACE(bad.what);
        set_active(bad.args);
        expect_no_active_window();
    }

    // A proper value counts only while the focus agrees with it.
    set_active({"WINDOW", "32", other.window});
    expect_no_active_window();
    set_active({"WINDOW", "32", focused.window});
    expect_pid(focused.pid);

    // A window that names itself active (and takes the focus) counts just as
    // well; the first item is the one that counts.
    client_window self_activated = open_window({"--focus", "--activate"});
    expect_pid(self_activated.pid);
    set_active({"WINDOW", "32", focused.window, self_activated.window});
    expect_no_active_window();
    set_active({"WINDOW", "32", self_activated.window, focused.window});
    expect_pid(self_activated.pid);
}

// Without a window manager, a client may write the hint itself; it counts
// as a window manager's would: while the window is a top-level and the focus
// is in it, or on the frame a window manager put around it.
TEST_F(x11, the_hinted_window_counts_while_the_focus_agrees_with_it)
{
    start_display();
    // A window of the hinted window's client inside it has the focus.
    client_window focused_inside = open_window({"--pid", "self", "--focus-child"});
    set_active({"WINDOW", "32", focused_inside.window});
    expect_pid(focused_inside.pid);

    // The window manager's frame around it has the focus (as for a window
    // that takes no input).
    client_window framed = open_window({"--pid", "self"});
    client_window frame = start_client({"frame", framed.window});
    ASSERT_FALSE(frame.window.empty());
    expect_pid(framed.pid);

    // The focus on another client's window.
    client_window elsewhere = open_window({"--focus"});
    ASSERT_FALSE(elsewhere.window.empty());
    expect_no_active_window();

    // A window inside another that no window manager marked as its client
    // is no top-level, wherever the focus is.
    client_window inner = open_window({"--pid", "self"});
    client_window holder = start_client({"frame", inner.window, "--no-wm-state"});
    ASSERT_FALSE(holder.window.empty());
    expect_no_active_window();
}

// openbox and marco leave the hint naming a window after it closed, and the
// server gives its id to the next client's window; icewm names none. A
// window with that id that nobody focused is never the answer, whatever it is.
TEST_F(x11, a_closed_windows_id_reused_by_another_client_is_no_active_window)
{
    struct wm_case {
        window_manager wm;
        bool leaves_the_hint = false;
    };
    const wm_case cases[] = {
        {{"openbox", {"openbox"}, {}, true}, true},
        // marco's settings from memory: no dconf, no session bus.
        {{"marco", {"marco", "--no-composite"}, {"GSETTINGS_BACKEND=memory"}, true}, true},
        {{"icewm", {"icewm"}, {}, true}, false},
    };
    const strings reusers[] = {{"--unmapped"}, {"--override-redirect"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wm.name);
        start_display();
        start_window_manager(c.wm);
        client_window closed = open_window({"--wait-active"});
        ASSERT_FALSE(closed.window.empty());
        expect_pid(closed.pid);
        closed.process.reset();
        ASSERT_TRUE(wait_until(closed.window, false));
        for (const auto& reuser : reusers) {
            SCOPED_TRACE(reuser.front());
            client_window reused = open_window_with_id(closed.window, reuser);
            if (c.leaves_the_hint) {
                std::ostringstream hex;
                hex << "window id # 0x" << std::hex << std::stoul(closed.window) << "\n";
                EXPECT_EQ(test::run({{"xprop", "-root", "_NET_ACTIVE_WINDOW"}, env()}).out,
                          "_NET_ACTIVE_WINDOW(WINDOW): " + hex.str());
            }
            expect_no_active_window();
            reused.process.reset();
            ASSERT_TRUE(wait_until(closed.window, false));
        }
        // The window manager goes on naming the windows it activates.
        client_window next = open_window({"--wait-active"});
        expect_pid(next.pid);
        next.process.reset();
        wm_.reset();
        display_.reset();
    }
}

// With focus PointerRoot (no window manager), keys go to the window under
// the pointer, override-redirect or not; the hint does not decide then.
TEST_F(x11, with_focus_on_pointer_root_the_window_under_the_pointer_counts)
{
    start_display();
    client_window plain = open_window({"--pid", "self", "--at", "10", "10"});
    client_window popup = open_window({"--override-redirect", "--at", "400", "10"});
    client_window hinted = open_window({"--at", "10", "400"});
    set_active({"WINDOW", "32", hinted.window});
    struct place {
        const char* what;
        int x;
        int y;
        std::string pid;  // empty: no active window
    };
    const place places[] = {
        {"over a window", 50, 50, plain.pid},
        {"over an override-redirect window", 450, 50, popup.pid},
        {"over the root", 800, 600, ""},
        {"over the hinted window", 50, 450, hinted.pid},
        {"over the root, with a window hinted", 800, 300, ""},
    };
    // Focus on the root sends keys where PointerRoot does.
    for (const char* focus : {"pointer-root", "root"}) {
        SCOPED_TRACE(focus);
        ASSERT_EQ(test::run({{X11_CLIENT, "focus", focus}, env()}).exit_status, 0);
        for (const auto& p : places) {
            SCOPED_TRACE(p.what);
            move_pointer(p.x, p.y);
            if (p.pid.empty()) {
                expect_no_active_window();
            } else {
                expect_pid(p.pid);
            }
        }
    }

    // Focus None sends keys nowhere, wherever the pointer is.
    ASSERT_EQ(test::run({{X11_CLIENT, "focus", "none"}, env()}).exit_status, 0);
    move_pointer(50, 450);
    expect_no_active_window();
}

// twm keeps no EWMH hints and leaves the focus on PointerRoot, in a frame
// of its own around each window: the client window in the frame under the
// pointer counts, not the frame.
TEST_F(x11, twm_the_client_in_the_frame_under_the_pointer_counts)
{
    start_display();
    {
        // Placed by twm itself, in fonts every X server has.
        std::ofstream twmrc(home_.path() + "/.twmrc");
        twmrc << "RandomPlacement\nNoGrabServer\n";
        for (const char* font : {"TitleFont", "ResizeFont", "MenuFont", "IconFont", "IconManagerFont"}) {
            twmrc << font << " \"fixed\"\n";
        }
    }
    start_window_manager({"twm", {"twm"}, {}, false});
    client_window w = open_window({"--pid", "self"});
    ASSERT_TRUE(wait_until(w.window, true));
    test::outcome geometry = test::run({{"xdotool", "getwindowgeometry", "--shell", w.window}, env()});
    int x = 0;
    int y = 0;
    ASSERT_EQ(std::sscanf(geometry.out.c_str(), "WINDOW=%*d X=%d Y=%d", &x, &y), 2) << geometry.out;

    move_pointer(x > 400 ? x - 200 : x + 400, y + 50);
    expect_no_active_window();
    move_pointer(x + 50, y + 50);
    expect_pid(w.pid);
}

TEST_F(x11, without_x_resource_only_a_local_claim_counts)
{
    start_display({"-extension", "X-Resource"});
    struct claim_case {
        const char* what;
        strings options;
        bool counts;
    };
    const claim_case cases[] = {
        {"local claim", {"--pid", "self", "--machine", "self"}, true},
        {"claim from another host", {"--pid", "self", "--machine", "elsewhere.invalid"}, false},
        {"claim without a host", {"--pid", "self"}, false},
        {"no claim", {"--machine", "self"}, false},
        {"claim of pid 0", {"--pid", "0", "--machine", "self"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        strings options = c.options;
        options.emplace_back("--focus");
        client_window w = open_window(options);
        set_active({"WINDOW", "32", w.window});
        if (c.counts) {
            expect_pid(w.pid);
        } else {
            expect_no_active_window();
        }
    }
}

}  // namespace
