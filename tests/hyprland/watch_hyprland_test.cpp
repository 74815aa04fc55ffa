// fgpid-watch in Hyprland sessions. Hyprland cannot run here (it wants a GPU
// render node), so stand-ins serve both of its sockets as Hyprland does: the
// event socket (.socket2.sock) pushes "EVENT>>DATA" lines when the test
// says, the request socket (.socket.sock) answers each connection's one
// request with the active window the test last set. What they may say
// that Hyprland never would: watch_hyprland_hostile.cpp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hyprland/watch_hyprland.hpp"
#include "support/process.hpp"
#include "support/stand_in.hpp"
#include "support/sanitizers.hpp"
#include "support/stream.hpp"
#include "support/watch_stand_in.hpp"
#include "support/x11/xvfb.hpp"

namespace {

using namespace watch_hyprland_test;

TEST(watch_hyprland, focus_moving_between_programs_is_a_line_each_time)
{
    hyprland_session hyprland(active_window(foot_1));
    following watch(hyprland, "100");
    watch.focus(firefox);
    watch.expect_line("200");
    watch.focus(foot_1);
    watch.expect_line("100");
    hyprland.expect_requests_as_hyprland_takes_them();
    EXPECT_EQ(hyprland.requests.requests().size(), 3U);
}

TEST(watch_hyprland, two_windows_of_one_program_are_one_line)
{
    hyprland_session hyprland(active_window(foot_1));
    following watch(hyprland, "100");
    watch.focus(foot_2);
    watch.focus(foot_1);
    watch.focus(firefox);
    watch.expect_line("200");  // and not 100 again before it
}

TEST(watch_hyprland, focus_to_nothing_in_either_way_hyprland_writes_it)
{
    hyprland_session hyprland(active_window(foot_1));
    following watch(hyprland, "100");
    for (const std::string& none : {std::string("activewindowv2>>\n"), std::string("activewindowv2>>,\n")}) {
        SCOPED_TRACE(none);
        hyprland.requests.answer_with("{}");
        ASSERT_TRUE(hyprland.events.push("activewindow>>,\n" + none));
        watch.expect_line(no_window);
        watch.focus(firefox);
        watch.expect_line("200");
    }
}

// A moment of no window in a switch is no line; no window that stays is
// one, once fgpid-watch's hold time (150 ms) has passed.
TEST(watch_hyprland, a_passing_none_is_no_line_and_a_none_that_stays_is_one)
{
    hyprland_session hyprland(active_window(foot_1));
    following watch(hyprland, "100");
    hyprland.requests.answer_with("{}");
    ASSERT_TRUE(hyprland.events.push("activewindow>>,\nactivewindowv2>>\n"));
    test::sleep_for(std::chrono::milliseconds(20));
    watch.focus(firefox);
    watch.expect_line("200");
    auto pushed = std::chrono::steady_clock::now();
    hyprland.requests.answer_with("{}");
    ASSERT_TRUE(hyprland.events.push("activewindow>>,\nactivewindowv2>>\n"));
    watch.expect_line(no_window);
    EXPECT_GE(std::chrono::steady_clock::now() - pushed, std::chrono::milliseconds(150));
    EXPECT_TRUE(watch.watch().quiet_for(std::chrono::milliseconds(300)));
}

// Whether the process is stopped (SIGSTOP taken), from /proc/PID/stat.
bool stopped(pid_t pid)
{
    std::string stat = test::file_text("/proc/" + std::to_string(pid) + "/stat");
    std::size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && stat.size() > name_end + 2 && stat[name_end + 2] == 'T';
}

// A watch woken late (stopped here, as a busy machine may keep it off the
// CPU) finds the hold over, and the event that ended the passing none
// within it waiting: that event counts first, and the none never was true
// for the hold. Should the test itself be kept from stopping the watch
// within the hold, the round tells nothing and runs again.
TEST(watch_hyprland, a_none_ended_within_the_hold_is_no_line_for_a_watch_woken_late)
{
    constexpr std::chrono::milliseconds within_the_hold{100};
    for (int round = 0; round < 5; ++round) {
        hyprland_session hyprland(active_window(foot_1));
        following watch(hyprland, "100");
        hyprland.requests.answer_with("{}");
        auto pushed = std::chrono::steady_clock::now();
        ASSERT_TRUE(hyprland.events.push("activewindow>>,\nactivewindowv2>>\n"));
        test::sleep_for(std::chrono::milliseconds(30));  // it reads the none meanwhile
        watch.watch().signal(SIGSTOP);  // pending from here: it runs no more of its own code
        bool in_time = std::chrono::steady_clock::now() - pushed < within_the_hold;
        ASSERT_TRUE(test::eventually([&] { return stopped(watch.watch().pid()); }, std::chrono::seconds(5)));
        if (!in_time) {
            watch.watch().signal(SIGCONT);
            continue;
        }
        watch.focus(foot_1);  // back within the hold, while the watch sleeps
        test::sleep_for(std::chrono::milliseconds(400));
        std::size_t asked = hyprland.requests.requests().size();
        watch.watch().signal(SIGCONT);
        // Its question about foot_1 answered (as foot_1) before the focus moves on.
        ASSERT_TRUE(test::eventually([&] { return hyprland.requests.requests().size() > asked; }));
        watch.focus(firefox);
        watch.expect_line("200");  // and no "No active window" before it
        return;
    }
    GTEST_FAIL() << "the watch could never be stopped within the hold";
}

TEST(watch_hyprland, the_focused_window_closed)
{
    hyprland_session hyprland(active_window(foot_1));
    following watch(hyprland, "100");
    hyprland.requests.answer_with("{}");
    ASSERT_TRUE(hyprland.events.push("closewindow>>" + foot_1.address + "\nactivewindow>>,\nactivewindowv2>>\n"));
    watch.expect_line(no_window);
    // And the next window focused as one closes.
    watch.focus(mpv);
    watch.expect_line("300");
    hyprland.requests.answer_with(active_window(firefox));
    ASSERT_TRUE(hyprland.events.push("closewindow>>" + mpv.address + "\n" + focus_event(firefox)));
    watch.expect_line("200");
}

TEST(watch_hyprland, starts_with_no_active_window)
{
    hyprland_session hyprland("{}");
    following watch(hyprland, no_window);
    watch.focus(foot_1);
    watch.expect_line("100");
}

TEST(watch_hyprland, the_desktop_ending_ends_the_stream)
{
    hyprland_session hyprland(active_window(foot_1));
    following watch(hyprland, "100");
    hyprland.events.hang_up();
    watch.expect_desktop_gone();
}

TEST(watch_hyprland, the_desktop_ending_after_no_window_adds_no_line)
{
    hyprland_session hyprland("{}");
    following watch(hyprland, no_window);
    hyprland.events.hang_up();
    watch.expect_desktop_gone(true);
}

TEST(watch_hyprland, the_request_socket_gone_is_the_desktop_gone)
{
    hyprland_session hyprland(active_window(foot_1));
    following watch(hyprland, "100");
    hyprland.requests.close_now();
    ASSERT_TRUE(hyprland.events.push(focus_event(firefox)));
    watch.expect_desktop_gone();
}

TEST(watch_hyprland, an_instance_without_its_event_socket_answers_once)
{
    test::run_ahead();
    test::temp_dir runtime{"fgpid-watch-hypr"};
    const std::string folder = runtime.path() + "/hypr/" + hyprland_session::signature();
    std::filesystem::create_directories(folder);
    test::request_socket requests(folder + "/.socket.sock", request.size(), active_window(foot_1));
    test::stream watch({{FGPID_WATCH},
                        {"SWAYSOCK", "NIRI_SOCKET", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR=" + runtime.path(),
                         "HYPRLAND_INSTANCE_SIGNATURE=" + hyprland_session::signature()}});
    EXPECT_EQ(watch.next_line(), std::optional<std::string>("100"));
    EXPECT_EQ(watch.next_line(), std::optional(no_window));
    EXPECT_EQ(watch.exit_status(), std::optional(1));
}

TEST(watch_hyprland, the_folder_before_0_40_is_followed_when_the_runtime_one_is_absent)
{
    const std::string legacy = "/tmp/hypr/" + hyprland_session::signature();
    {
        hyprland_session hyprland(active_window(foot_1), legacy);
        following watch(hyprland, "100");
        watch.focus(firefox);
        watch.expect_line("200");
    }
    std::filesystem::remove_all(legacy);
}

TEST(watch_hyprland, standard_output_closed_ends_it_quietly)
{
    hyprland_session hyprland(active_window(foot_1));
    following watch(hyprland, "100");
    watch.watch().close_output();
    // Ended at once, or at the next change at the latest.
    hyprland.requests.answer_with(active_window(firefox));
    (void)hyprland.events.push(focus_event(firefox));
    EXPECT_EQ(watch.watch().exit_status(), std::optional(0));
    EXPECT_EQ(watch.watch().err(), "");
}

TEST(watch_hyprland, a_signal_ends_it_with_success)
{
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        hyprland_session hyprland(active_window(foot_1));
        following watch(hyprland, "100");
        watch.watch().signal(signal);
        EXPECT_EQ(watch.watch().exit_status(), std::optional(0));
        EXPECT_EQ(watch.watch().next_line(std::chrono::milliseconds(100)), std::nullopt);
        EXPECT_EQ(watch.watch().err(), "");
        EXPECT_TRUE(hyprland.events.client_gone(std::chrono::seconds(2)));
    }
}

TEST(watch_hyprland, an_xwayland_window_is_the_x_servers_to_name)
{
    ASSERT_FALSE(test::find_program("Xvfb").empty()) << "Xvfb is not installed";
    test::focused_x_window x_desktop(X11_CLIENT, {"--pid", "4242", "--machine", "self"});
    ASSERT_TRUE(x_desktop.ready()) << "Xvfb or the fixture window did not start";
    hyprland_session hyprland(active_window(foot_1));
    following watch(hyprland, "100", {"DISPLAY=" + x_desktop.display()});
    // Hyprland's pid for it (4242) is what the X window says of itself.
    const window x_program{"55d0c3000000", "4242"};
    hyprland.requests.answer_with(active_window(x_program, "true"));
    ASSERT_TRUE(hyprland.events.push(focus_event(x_program)));
    watch.expect_line(x_desktop.pid());
}

// Hyprland names an X window before the X server has moved to it: the
// window's line comes once the X server names it, with no event of
// Hyprland's after.
TEST(watch_hyprland, an_xwayland_window_is_named_once_the_x_server_has_moved_to_it)
{
    ASSERT_FALSE(test::find_program("Xvfb").empty()) << "Xvfb is not installed";
    test::xvfb x_server;
    ASSERT_FALSE(x_server.display().empty());
    const strings x_env = {"DISPLAY=" + x_server.display()};
    hyprland_session hyprland(active_window(foot_1));
    following watch(hyprland, "100", x_env);
    const window x_program{"55d0c3000000", "4242"};
    hyprland.requests.answer_with(active_window(x_program, "true"));
    ASSERT_TRUE(hyprland.events.push(focus_event(x_program)));
    test::background x_window({{X11_CLIENT, "window", "--focus", "--pid", "4242", "--machine", "self"}, x_env});
    ASSERT_NE(x_window.read_line(), "");
    std::optional<std::string> line = watch.watch().next_line();
    if (line == no_window) {
        line = watch.watch().next_line();  // the window came after the hold
    }
    EXPECT_EQ(line, std::optional(std::to_string(x_window.pid())));
}

// An XWayland window while the X server is itself mid-switch (the keyboard
// on the pointer, the root's hint naming a window not under it): the X
// server's answer is a passing one, held as the X11 watch holds it and
// written once it has lasted, whether it names no window or the one under
// the pointer.
TEST(watch_hyprland, an_xwayland_answer_from_an_x_server_mid_switch_is_held)
{
    for (const char* program : {"Xvfb", "xdotool"}) {
        ASSERT_FALSE(test::find_program(program).empty()) << program << " is not installed";
    }
    test::focused_x_window x_desktop(X11_CLIENT, {"--pid", "4242", "--machine", "self"});  // 200x100 at (10, 10)
    ASSERT_TRUE(x_desktop.ready()) << "Xvfb or the fixture window did not start";
    const strings x_env = {"DISPLAY=" + x_desktop.display()};
    auto x = [&](const strings& argv) { ASSERT_EQ(test::run({argv, x_env}).exit_status, 0) << argv[0]; };
    x({X11_CLIENT, "set-active", "WINDOW", "32", "root"});
    x({X11_CLIENT, "focus", "pointer-root"});
    hyprland_session hyprland(active_window(foot_1));
    following watch(hyprland, "100", x_env);
    const window x_program{"55d0c3000000", "4242"};
    hyprland.requests.answer_with(active_window(x_program, "true"));
    const std::pair<strings, std::string> rounds[] = {{{"1000", "700"}, no_window},  // over the root
                                                      {{"50", "50"}, x_desktop.pid()}};
    for (const auto& [pointer, line] : rounds) {
        SCOPED_TRACE(line);
        // The watch follows the X server too: the state may begin with the
        // pointer's move, before Hyprland's event.
        auto moved = std::chrono::steady_clock::now();
        x({"xdotool", "mousemove", "--sync", pointer[0], pointer[1]});
        ASSERT_TRUE(hyprland.events.push(focus_event(x_program)));
        watch.expect_line(line);
        EXPECT_GE(std::chrono::steady_clock::now() - moved, std::chrono::milliseconds(150));
    }
}

TEST(watch_hyprland, soak_of_ten_thousand_changes)
{
    hyprland_session hyprland(active_window(foot_1));
    following watch(hyprland, "100");
    long resident_start = 0;
    for (int i = 1; i <= 10000; ++i) {
        const window& next = i % 2 == 1 ? (i % 4 == 1 ? firefox : mpv) : (i % 4 == 0 ? foot_1 : foot_2);
        hyprland.requests.answer_with(active_window(next));
        ASSERT_TRUE(hyprland.events.push("windowtitlev2>>" + next.address + ",~\n" + focus_event(next)));
        ASSERT_EQ(watch.watch().next_line(), std::optional(next.pid)) << "change " << i;
        if (i == 100) {
            resident_start = watch.watch().rss_kib();
        }
    }
    if (test::resident_memory_tells) {
        EXPECT_LT(watch.watch().rss_kib() - resident_start, 300);
    }
    hyprland.expect_requests_as_hyprland_takes_them();
}

}  // namespace
