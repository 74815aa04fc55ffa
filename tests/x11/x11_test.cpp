// fgpid end to end on X servers of the test's own, with fixture clients
// whose pids the test knows.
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
#include "support/stand_in.hpp"
#include "support/x11/xvfb.hpp"

namespace {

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

TEST_F(x11, no_display_means_no_active_window)
{
    start_display();
    const strings unreachable[] = {
        {"DISPLAY"},
        {"DISPLAY="},
        {"DISPLAY=:"},
        {"DISPLAY=not a display"},
        {"DISPLAY=:4242"},
        {"DISPLAY=" + display_->display() + ".7"},  // no such screen
    };
    client_window focused = open_window({"--focus"});
    ASSERT_FALSE(focused.pid.empty());
    for (const auto& changes : unreachable) {
        SCOPED_TRACE(testing::PrintToString(changes));
        expect_no_active_window(changes);
    }
}

TEST_F(x11, a_server_that_breaks_or_stalls_means_no_active_window)
{
    start_display();
    client_window focused = open_window({"--focus"});
    ASSERT_FALSE(focused.pid.empty());

    // A refused connection set-up: status 0, a reason, X11.0, 2 words of reason.
    const std::string refused = std::string("\0\x04\x0b\0\0\0\x02\0", 8) + std::string("nope\0\0\0\0", 8);
    struct broken {
        const char* what;
        std::string reply;
        bool stays_silent;
    };
    const broken cases[] = {
        {"hangs up unanswered", "", false},
        {"answers garbage", "this is no X server at all", false},
        {"refuses the connection", refused, false},
        {"cuts its set-up short", std::string("\x01\0\x0b\0\0\0\x40\0", 8), false},
        {"takes the connection and says nothing", "", true},
        {"starts its set-up and says no more", std::string("\x01\0\x0b\0\0\0\x40\0", 8), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::fake_display fake;
        ASSERT_FALSE(fake.display().empty()) << "no display number free";
        test::stand_in server(fake.socket(), c.reply, 12, c.stays_silent);
        test::outcome result = fgpid({"DISPLAY=" + fake.display()});
        EXPECT_EQ(result.out, "No active window\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(server.request().substr(0, 1), "l") << "not an X connection set-up";
    }
}

TEST_F(x11, unwritable_output_exits_1)
{
    start_display();
    client_window focused = open_window({"--focus"});
    ASSERT_FALSE(focused.pid.empty());
    for (auto out : {test::output_to::dev_full, test::output_to::closed}) {
        test::outcome result = fgpid({}, out);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, "");
    }
}

}  // namespace
