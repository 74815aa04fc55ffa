// fgpid-watch on X servers of the test's own, with and without a window
// manager: the focus moved by a driver client of the test, each line read
// as it comes.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/stand_in.hpp"
#include "support/stream.hpp"
#include "support/watch_start.hpp"
#include "support/x11/xvfb.hpp"

namespace {

using strings = std::vector<std::string>;
using std::chrono::milliseconds;

const std::string no_window = "No active window";
// fgpid-watch's hold time (src/common/settling.hpp), and a margin for a loaded machine.
const milliseconds held_for{150};
const milliseconds past_hold = held_for + milliseconds(250);

// The desktop (the X server and the window manager) runs ahead of the rest
// of the machine where the tests may raise it (as root, as CI runs them), as
// a real session's does: on a test machine whose cores the whole suite keeps
// busy, a window manager left at the common priority can be kept off the CPU
// between the two steps of its switch for longer than the watch's hold, and
// that state would then rightly be a line. Elsewhere nice says it cannot, and
// runs the window manager as it is.
constexpr int desktop_niceness = test::run_ahead_niceness;
const std::vector<std::string> desktop_priority{"nice", "-n", std::to_string(desktop_niceness)};

// A window manager to run, or none (no argv). Each passes through its own
// states in a switch, which fgpid-watch must never write.
struct window_manager {
    const char* name;
    strings argv;
    strings env;                // besides DISPLAY and HOME
    bool fake_fbsetbg = false;  // fluxbox: its fbsetbg pops up a message window without a wallpaper setter
    [[nodiscard]] bool runs() const { return !argv.empty(); }
};

void PrintTo(const window_manager& wm, std::ostream* os)
{
    *os << wm.name;
}

const window_manager no_window_manager{"no_window_manager", {}, {}};
const window_manager openbox{"openbox", {"openbox"}, {}};

// The kinds of state a switch passes through, each seen here in real window
// managers: the focus first and the hint cleared (openbox, xfwm4), the focus
// first (marco), the hint first (awesome: 24 ms, up to 59 ms), the focus on
// PointerRoot as the focused window closes (fluxbox).
const window_manager window_managers[] = {
    no_window_manager,
    openbox,
    {"xfwm4", {"dbus-run-session", "--", "xfwm4", "--compositor=off"}, {"NO_AT_BRIDGE=1"}},
    // marco's settings from memory: no dconf, no session bus.
    {"marco", {"marco", "--no-composite"}, {"GSETTINGS_BACKEND=memory"}},
    {"awesome", {"awesome"}, {}},
    {"fluxbox", {"fluxbox"}, {}, true},
};

// With a window manager of the table, or with none.
class watch_x11 : public testing::TestWithParam<window_manager> {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(test::find_program("Xvfb").empty()) << "Xvfb is not installed";
        display_ = std::make_unique<test::xvfb>();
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

    [[nodiscard]] strings env() const { return {"DISPLAY=" + display_->display(), "HOME=" + home_.path()}; }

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

    // Whether the window is gone, once it is (false after a while).
    bool gone(const std::string& window)
    {
        for (int tries = 0; tries < 500; ++tries) {
            if (test::run({{"xwininfo", "-id", window}, env()}).exit_status != 0) {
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

TEST_P(watch_x11, a_line_for_each_change_of_owner_and_none_for_the_same_owner)
{
    std::string other_pid;
    std::string other = other_window(other_pid);
    std::string first = driver_window();
    std::string second = driver_window();
    focus_until_settled(other, other_pid);

    auto watching = watch_from(other_pid);

    ASSERT_TRUE(watching);
    focus(first);
    EXPECT_EQ(watching->next_line(), driver_pid_);
    focus(second);  // the same program
    EXPECT_TRUE(watching->quiet_for(past_hold));
    focus(other);
    EXPECT_EQ(watching->next_line(), other_pid);
    focus(second);
    EXPECT_EQ(watching->next_line(), driver_pid_);
    if (!GetParam().runs()) {
        drive("focus none");
        EXPECT_EQ(watching->next_line(), no_window);
        focus(other);
        EXPECT_EQ(watching->next_line(), other_pid);
        // Any client can write the root's hint: each change of it is
        // checked as fgpid checks it.
        for (const strings& hostile : {strings{"CARDINAL", "32", first}, strings{"WINDOW", "32", "0x7fffffff"},
                                       strings{"WINDOW", "8", first}}) {
            set_active(hostile);
            EXPECT_EQ(watching->next_line(), no_window) << hostile[0] << " " << hostile[1] << " " << hostile[2];
            set_active({"WINDOW", "32", other});
            EXPECT_EQ(watching->next_line(), other_pid);
        }
    }
    EXPECT_EQ(watching->err(), "");
}

TEST_P(watch_x11, the_focused_window_closed)
{
    std::string other_pid;
    std::string other = other_window(other_pid);
    std::string mine = driver_window();
    focus_until_settled(mine, driver_pid_);
    auto watching = watch_from(driver_pid_);
    ASSERT_TRUE(watching);

    drive("destroy " + mine);
    if (GetParam().runs()) {
        // The window manager gives the focus to the window left, by itself
        // or when asked, and passes through its own states on the way.
        focus(other);
    } else {
        EXPECT_EQ(watching->next_line(), no_window);
        focus(other);
    }
    EXPECT_EQ(watching->next_line(), other_pid);
    EXPECT_TRUE(watching->quiet_for(past_hold));
    others_.clear();  // the last window closed
    EXPECT_EQ(watching->next_line(), no_window);
    EXPECT_TRUE(watching->quiet_for(past_hold));
    EXPECT_EQ(watching->err(), "");
}

// openbox leaves its hint naming the focused window after it closed, and
// the server gives the closed window's id to the next client's first window.
// A window with that id that nobody focused (unmapped, or a tooltip the
// window manager never sees) is never a line.
TEST_P(watch_x11, a_closed_windows_id_reused_by_another_program_is_never_a_line)
{
    std::string closed_pid;
    std::string closed = other_window(closed_pid);
    focus_until_settled(closed, closed_pid);
    auto watching = watch_from(closed_pid);
    ASSERT_TRUE(watching);
    others_.clear();
    ASSERT_TRUE(gone(closed));
    EXPECT_EQ(watching->next_line(), no_window);

    for (const char* reuser : {"--unmapped", "--override-redirect"}) {
        SCOPED_TRACE(reuser);
        // The server hands a new client the lowest free client number once
        // it has let go of the old one: tried until the id comes back.
        bool reused = false;
        for (int tries = 0; tries < 50 && !reused; ++tries) {
            std::string pid;
            std::string window = other_window(pid, {reuser});
            reused = window == closed;
            if (reused) {
                if (GetParam().runs()) {
                    std::ostringstream hint;
                    hint << "_NET_ACTIVE_WINDOW(WINDOW): window id # 0x" << std::hex << std::stoul(closed) << "\n";
                    EXPECT_EQ(test::run({{"xprop", "-root", "_NET_ACTIVE_WINDOW"}, env()}).out, hint.str())
                        << "openbox no longer leaves its hint stale";
                }
                EXPECT_TRUE(watching->quiet_for(milliseconds(500))) << "a line for " << pid;
            }
            others_.clear();
            ASSERT_TRUE(gone(window));
        }
        EXPECT_TRUE(reused) << "the server never gave id " << closed << " to another window";
    }
    EXPECT_TRUE(watching->quiet_for(milliseconds(200)));
    EXPECT_EQ(watching->err(), "");
}

TEST_P(watch_x11, the_server_ending_ends_the_stream_with_no_active_window)
{
    std::string other_pid;
    std::string other = other_window(other_pid);
    focus_until_settled(other, other_pid);
    auto watching = watch_from(other_pid);
    ASSERT_TRUE(watching);
    driver_.reset();
    wm_.reset();
    others_.clear();
    display_->stop();
    // The windows may go before the server does: no active window at the end, once.
    std::string last;
    while (auto line = watching->next_line()) {
        EXPECT_NE(*line, last) << "the same line twice";
        last = *line;
    }
    EXPECT_EQ(last, no_window);
    EXPECT_EQ(watching->exit_status(), 1);
    EXPECT_EQ(watching->err(), "");
}

TEST_P(watch_x11, a_reader_that_goes_away_ends_it_at_once_with_status_0)
{
    auto watching = watch();
    EXPECT_TRUE(watching->next_line().has_value());
    watching->close_output();
    EXPECT_EQ(watching->exit_status(milliseconds(2000)), 0) << "it waited for a change to notice";
    EXPECT_EQ(watching->err(), "");

    // Closed before it started: the first line finds no reader.
    test::outcome closed = test::run({{FGPID_WATCH}, env(), test::output_to::closed});
    EXPECT_EQ(closed.exit_status, 0);
    EXPECT_EQ(closed.err, "");
}

TEST_P(watch_x11, each_ending_signal_exits_with_status_0)
{
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        auto watching = watch();
        EXPECT_TRUE(watching->next_line().has_value());
        watching->signal(signal);
        EXPECT_EQ(watching->exit_status(), 0);
        EXPECT_EQ(watching->err(), "");
    }
}

// Many changes, each line checked, and memory that does not grow with them.
TEST_P(watch_x11, soak)
{
    constexpr int changes = 10'000;
    std::string other_pid;
    std::string other = other_window(other_pid);
    std::string mine = driver_window();
    focus_until_settled(other, other_pid);
    auto watching = watch_from(other_pid);
    ASSERT_TRUE(watching);
    // Lasting nones (next_owner): seen once in 10,000 with openbox, the
    // machine at a load average of 60; a broken hold would show thousands.
    int nones_that_lasted = 0;
    long start_rss = 0;
    for (int i = 1; i <= changes; ++i) {
        bool to_mine = i % 2 == 1;
        focus(to_mine ? mine : other);
        auto line = next_owner(*watching, nones_that_lasted);
        ASSERT_LE(nones_that_lasted, 5) << "change " << i;
        ASSERT_EQ(line, to_mine ? driver_pid_ : other_pid) << "change " << i << ", after " << nones_that_lasted
                                                           << " lasting nones";
        if (i == 200) {
            start_rss = watching->rss_kib();  // once its buffers have grown to their size
        }
    }
    long end_rss = watching->rss_kib();
    EXPECT_GT(start_rss, 0);
    if (test::rss_shows_leaks) {
        EXPECT_LT(end_rss - start_rss, 256) << "KiB grown over " << changes << " changes";
    }
    EXPECT_EQ(watching->err(), "");
}

INSTANTIATE_TEST_SUITE_P(desktops, watch_x11, testing::Values(no_window_manager, openbox),
                         [](const testing::TestParamInfo<window_manager>& info) { return info.param.name; });

// What a switch passes through is never a line, in each window manager of
// the table.
class watch_x11_switching : public watch_x11 {};

TEST_P(watch_x11_switching, many_switches_are_the_owners_alone)
{
    constexpr int switches = 40;
    std::string other_pid;
    std::string other = other_window(other_pid, {"--at", "400", "10"});
    std::string mine = driver_window();
    focus_until_settled(other, other_pid);
    auto watching = watch_from(other_pid);
    ASSERT_TRUE(watching);
    // Lasting nones (next_owner): seen once in 40 switches with fluxbox, in CI.
    int nones_that_lasted = 0;
    for (int i = 1; i <= switches; ++i) {
        bool to_mine = i % 2 == 1;
        focus(to_mine ? mine : other);
        std::optional<std::string> line = next_owner(*watching, nones_that_lasted);
        ASSERT_EQ(line, to_mine ? driver_pid_ : other_pid) << "switch " << i;
    }
    EXPECT_LE(nones_that_lasted, 2) << "of " << switches << " switches";
    EXPECT_TRUE(watching->quiet_for(past_hold));
    EXPECT_EQ(watching->err(), "");
}

// The focused window closed with a window of a third program under the
// pointer that nobody activates (a message, a tooltip): fluxbox gives the
// keyboard to the pointer for a moment while its hint still names the
// closed window. The window left then takes the focus: its owner is the
// one line. With nothing left, the one line is No active window.
TEST_P(watch_x11_switching, the_window_in_front_closed)
{
    std::string popup_pid;
    std::string popup = other_window(popup_pid, {"--override-redirect", "--at", "600", "300"});
    std::string next_pid;
    std::string next = other_window(next_pid, {"--at", "300", "600"});
    move_pointer(650, 350);
    std::string mine = driver_window();
    focus_until_settled(mine, driver_pid_);
    auto watching = watch_from(driver_pid_);
    ASSERT_TRUE(watching);

    drive("destroy " + mine);
    focus(next);
    EXPECT_EQ(watching->next_line(), next_pid);
    EXPECT_TRUE(watching->quiet_for(past_hold));
    others_.front().reset();  // the popup
    // Gone from the server too, which may read its program's hang-up only
    // after the last window's: the pointer would hand it the focus.
    ASSERT_TRUE(gone(popup));
    others_.back().reset();  // the last window
    EXPECT_EQ(watching->next_line(), no_window);
    EXPECT_TRUE(watching->quiet_for(past_hold));
    EXPECT_EQ(watching->err(), "");
}

INSTANTIATE_TEST_SUITE_P(window_managers, watch_x11_switching, testing::ValuesIn(window_managers),
                         [](const testing::TestParamInfo<window_manager>& info) { return info.param.name; });

// With no window manager, a client that moves the focus and names the
// window in the root's hint in one go: no state between is a line either.
class watch_x11_by_hand : public watch_x11 {};

TEST_P(watch_x11_by_hand, the_focus_and_the_hint_moved_in_one_flush)
{
    constexpr int switches = 40;
    std::string other_pid;
    std::string other = other_window(other_pid, {"--at", "400", "10"});
    std::string mine = driver_window();
    drive("focus-active " + other);
    settle(other_pid);
    auto watching = watch_from(other_pid);
    ASSERT_TRUE(watching);
    for (int i = 1; i <= switches; ++i) {
        bool to_mine = i % 2 == 1;
        drive("focus-active " + (to_mine ? mine : other));
        ASSERT_EQ(watching->next_line(), to_mine ? driver_pid_ : other_pid) << "switch " << i;
    }
    EXPECT_TRUE(watching->quiet_for(past_hold));
    EXPECT_EQ(watching->err(), "");
}

INSTANTIATE_TEST_SUITE_P(desktops, watch_x11_by_hand, testing::Values(no_window_manager),
                         [](const testing::TestParamInfo<window_manager>& info) { return info.param.name; });

// With no window manager, the focus on PointerRoot (or the root) sends keys
// to the window under the pointer: the lines follow the pointer from one
// program's window to another's and to the root.
class watch_x11_pointer_root : public watch_x11 {};

TEST_P(watch_x11_pointer_root, the_lines_follow_the_pointer)
{
    std::string first_pid;
    std::string second_pid;
    other_window(first_pid, {"--at", "10", "10"});
    other_window(second_pid, {"--at", "400", "10"});
    move_pointer(50, 50);
    for (const char* focus : {"pointer-root", "root"}) {
        SCOPED_TRACE(focus);
        ASSERT_EQ(test::run({{X11_CLIENT, "focus", focus}, env()}).exit_status, 0);
        settle(first_pid);
        auto watching = watch_from(first_pid);
        ASSERT_TRUE(watching);
        move_pointer(450, 50);
        EXPECT_EQ(watching->next_line(), second_pid);
        move_pointer(800, 600);
        EXPECT_EQ(watching->next_line(), no_window);
        move_pointer(800, 500);  // still over the root
        EXPECT_TRUE(watching->quiet_for(milliseconds(200)));
        move_pointer(50, 50);
        EXPECT_EQ(watching->next_line(), first_pid);
        move_pointer(150, 80);  // within the same window
        EXPECT_TRUE(watching->quiet_for(milliseconds(300)));
        EXPECT_EQ(watching->err(), "");
    }
    // Focus None sends keys nowhere, wherever the pointer goes.
    auto watching = watch_from(first_pid);
    ASSERT_TRUE(watching);
    drive("focus none");
    EXPECT_EQ(watching->next_line(), no_window);
    move_pointer(450, 50);
    EXPECT_TRUE(watching->quiet_for(milliseconds(300)));
    EXPECT_EQ(watching->err(), "");
}

INSTANTIATE_TEST_SUITE_P(desktops, watch_x11_pointer_root, testing::Values(no_window_manager),
                         [](const testing::TestParamInfo<window_manager>& info) { return info.param.name; });

TEST(watch_x11_absent, no_display_or_one_that_never_answers_means_no_active_window)
{
    test::run_ahead();  // the run is timed from outside
    const strings no_compositor = {"SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE", "NIRI_SOCKET", "WAYLAND_DISPLAY"};
    strings env = no_compositor;
    env.emplace_back("DISPLAY");
    test::outcome none = test::run({{FGPID_WATCH}, env});
    EXPECT_EQ(none.out, no_window + "\n");
    EXPECT_EQ(none.err, "");
    EXPECT_EQ(none.exit_status, 1);

    // A server that takes the connection and says nothing: fgpid's deadline.
    test::fake_display fake;
    ASSERT_FALSE(fake.display().empty()) << "no display number free";
    test::stand_in silent(fake.socket(), "", 12, true);
    env = no_compositor;
    env.push_back("DISPLAY=" + fake.display());
    test::outcome stalled = test::run({{FGPID_WATCH}, env, test::output_to::pipe, std::chrono::seconds(10)});
    EXPECT_EQ(stalled.out, no_window + "\n");
    EXPECT_EQ(stalled.err, "");
    EXPECT_EQ(stalled.exit_status, 1);
    EXPECT_LT(stalled.elapsed, milliseconds(3500));
}

}  // namespace
