// fgpid-watch on X servers of the test's own, with and without a window
// manager: the focus moved by a driver client of the test, each line read
// as it comes. The switches in each window manager of the table:
// watch_x11_switching.cpp.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/stand_in.hpp"
#include "support/stream.hpp"
#include "support/x11/xvfb.hpp"
#include "x11/watch_x11.hpp"

namespace {

using namespace watch_x11_test;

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

// A program of another test that found this test's X server under the
// number its own server had (the suite's servers take each other's numbers
// as they come and go): the server turns it away, so its window, which a
// window manager would activate, is never a line in the test.
TEST_P(watch_x11, a_program_of_another_test_finds_the_server_closed_to_it)
{
    std::string mine = driver_window();
    focus_until_settled(mine, driver_pid_);
    auto watching = watch_from(driver_pid_);
    ASSERT_TRUE(watching);
    test::temp_dir its_home{"fgpid-watch-x11-other-home"};
    test::background stranger(
        test::command{{X11_CLIENT, "window"}, {"DISPLAY=" + display_->display(), "XAUTHORITY", "HOME=" + its_home.path()}});
    EXPECT_EQ(stranger.read_line(), "") << "the server let it open a window";
    EXPECT_TRUE(watching->quiet_for(past_hold));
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

