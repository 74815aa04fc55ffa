// fgpid-watch in KDE Plasma sessions: a real headless KWin on a bus of the
// test's own, the focus moved by scripts of the test's, and the watch's own
// script checked to be gone whichever way the watch ends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "support/dbus/desktop_session.hpp"
#include "support/process.hpp"
#include "support/stream.hpp"
#include "support/watch_start.hpp"
#include "support/x11/xvfb.hpp"

namespace {

using strings = std::vector<std::string>;
const std::string no_window = "No active window";
// A line comes in milliseconds; on a very busy machine (the under-load
// rounds, load average 60 on 15 cores) one came after more than 5 s. Only
// a test that fails waits this long.
constexpr auto a_while = std::chrono::seconds(15);

// The watch's next line, or empty if none came in a while.
std::string next(test::stream& watch)
{
    return watch.next_line(a_while).value_or("");
}

int status(test::stream& watch)
{
    return watch.exit_status().value_or(-99);
}

std::string pid_is(const std::string& pid)
{
    return "w.pid === " + pid;
}

class watch_kwin : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"dbus-daemon", "zenity", "gdbus"}) {
            ASSERT_FALSE(test::find_program(program).empty()) << program << " is not installed";
        }
        ASSERT_TRUE(session_.ready()) << session_.problem();
    }

    // Once fgpid says this window is active.
    std::string active_now(const std::string& pid)
    {
        EXPECT_EQ(session_.fgpid_once_it_says(FGPID, pid + "\n").out, pid + "\n");
        return pid;
    }

    // The watch, once its first line is first_line (the rule of
    // support/watch_start); null if it is not.
    std::unique_ptr<test::stream> start_watch(const std::string& first_line)
    {
        return test::watch_from({{FGPID_WATCH}, session_.env()}, first_line, a_while);
    }

    // KWin's scripts other than the watch's are the test's, unloaded at once.
    void expect_scripts(std::size_t count)
    {
        session_.finish_scripts();
        for (int tries = 0; tries < 50 && session_.loaded_scripts().size() != count; ++tries) {
            test::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(session_.loaded_scripts().size(), count);
    }

    test::kwin_session session_;
};

TEST_F(watch_kwin, each_change_is_one_line_with_the_true_owner)
{
    auto watch = start_watch(no_window);
    ASSERT_TRUE(watch);
    expect_scripts(1);

    const std::string native = session_.open_wayland_window();
    EXPECT_EQ(next(*watch), native);

    // An X window's pid is the X server's record, whatever it claims.
    const std::string someone_else = std::to_string(getppid());
    const std::vector<strings> claims = {
        {"--pid", "self", "--machine", "self"},
        {"--pid", someone_else, "--machine", "self"},
        {"--pid", "1", "--machine", "self"},
        {"--machine", "self"},
    };
    std::vector<std::string> x_windows;
    for (const auto& claim : claims) {
        SCOPED_TRACE(testing::PrintToString(claim));
        std::string window;
        const std::string pid = session_.open_x_window(X11_CLIENT, claim, &window);
        EXPECT_EQ(next(*watch), pid);
        x_windows.push_back(window);
    }

    // Focus moved back to a native window, to nothing, and to an X window
    // that claims another's pid.
    ASSERT_TRUE(session_.activate(pid_is(native)));
    EXPECT_EQ(next(*watch), native);
    ASSERT_TRUE(session_.activate("false"));
    EXPECT_EQ(next(*watch), no_window);
    ASSERT_TRUE(session_.ask_x_window_active(X11_CLIENT, x_windows[1]));
    EXPECT_NE(next(*watch), someone_else);

    // The focused window closed: KWin gives the focus to the next one.
    ASSERT_TRUE(session_.activate(pid_is(native)));
    EXPECT_EQ(next(*watch), native);
    session_.close_windows_of(native);
    std::string after = next(*watch);
    EXPECT_NE(after, native);
    EXPECT_NE(after, "");

    watch->signal(SIGTERM);
    EXPECT_EQ(status(*watch), 0);
    EXPECT_EQ(watch->err(), "");
    expect_scripts(0);
}

TEST_F(watch_kwin, two_windows_of_one_program_are_one_line)
{
    std::string windows;
    const std::string program = active_now(session_.open_x_window(X11_CLIENT, {"--twin"}, &windows));
    const std::string first = windows.substr(0, windows.find(' '));
    const std::string twin = windows.substr(windows.find(' ') + 1);
    const std::string other = active_now(session_.open_wayland_window());
    auto watch = start_watch(other);
    ASSERT_TRUE(watch);
    ASSERT_TRUE(session_.ask_x_window_active(X11_CLIENT, first));
    EXPECT_EQ(next(*watch), program);
    // Between the two windows, and then to another program: the next line
    // is the other program's.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(session_.ask_x_window_active(X11_CLIENT, i % 2 == 0 ? twin : first));
    }
    EXPECT_TRUE(watch->quiet_for(std::chrono::milliseconds(300)));
    ASSERT_TRUE(session_.activate(pid_is(other)));
    EXPECT_EQ(next(*watch), other);
}

// Every way the watch sees its end leaves no script behind.
struct ending {
    const char* name;
    void (*end)(test::stream& watch, test::kwin_session& session);
    int status;
    const char* last_line;  // after the window's, or null for none
};

void PrintTo(const ending& e, std::ostream* os)
{
    *os << e.name;
}

class watch_kwin_ends : public watch_kwin, public testing::WithParamInterface<ending> {};

TEST_P(watch_kwin_ends, leaving_no_script)
{
    const std::string native = active_now(session_.open_wayland_window());
    auto watch = start_watch(native);
    ASSERT_TRUE(watch);
    expect_scripts(1);
    GetParam().end(*watch, session_);
    if (GetParam().last_line != nullptr) {
        EXPECT_EQ(next(*watch), GetParam().last_line);
    }
    EXPECT_EQ(status(*watch), GetParam().status);
    EXPECT_EQ(watch->err(), "");
    if (std::string(GetParam().name) != "kwin_ends") {
        expect_scripts(0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ways, watch_kwin_ends,
    testing::Values(
        ending{"standard_output_closed",
               [](test::stream& watch, test::kwin_session& session) {
                   watch.close_output();
                   // It learns of it at once, or at the latest when it next writes.
                   session.open_wayland_window();
               },
               0, nullptr},
        // The type of end() takes the stream to change; these only signal it.
        // cppcheck-suppress constParameterReference
        ending{"sigint", [](test::stream& watch, test::kwin_session&) { watch.signal(SIGINT); }, 0, nullptr},
        // The type of end() takes the stream to change; these only signal it.
        // cppcheck-suppress constParameterReference
        ending{"sigterm", [](test::stream& watch, test::kwin_session&) { watch.signal(SIGTERM); }, 0, nullptr},
        // The type of end() takes the stream to change; these only signal it.
        // cppcheck-suppress constParameterReference
        ending{"sighup", [](test::stream& watch, test::kwin_session&) { watch.signal(SIGHUP); }, 0, nullptr},
        ending{"kwin_ends", [](test::stream&, test::kwin_session& session) { session.stop_compositor(); }, 1,
               "No active window"}),
    [](const testing::TestParamInfo<ending>& info) { return info.param.name; });

TEST_F(watch_kwin, a_killed_watchs_script_unloads_itself_at_the_next_change)
{
    const std::string native = active_now(session_.open_wayland_window());
    auto watch = start_watch(native);
    ASSERT_TRUE(watch);
    expect_scripts(1);
    watch->signal(SIGKILL);
    EXPECT_EQ(status(*watch), -1);  // ended by a signal
    session_.open_wayland_window();
    expect_scripts(0);
}

TEST_F(watch_kwin, soak_of_two_thousand_changes)
{
    const std::string first = active_now(session_.open_wayland_window());
    const std::string second = active_now(session_.open_wayland_window());
    auto watch = start_watch(second);
    ASSERT_TRUE(watch);
    expect_scripts(1);
    for (int change = 0; change < 2000; ++change) {
        const std::string& to = change % 2 == 0 ? first : second;
        ASSERT_TRUE(session_.activate(pid_is(to)));
        std::string line = next(*watch);
        if (line != to) {
            std::string truth = test::run({{FGPID}, session_.env()}).out;
            std::string later = watch->next_line(std::chrono::seconds(20)).value_or("");
            FAIL() << "change " << change << ": " << line << " for " << to << "; fgpid says " << truth << ", then "
                   << later << "; scripts " << testing::PrintToString(session_.loaded_scripts());
        }
    }
    expect_scripts(1);
    watch->signal(SIGTERM);
    EXPECT_EQ(status(*watch), 0);
    expect_scripts(0);
}

// What a real KWin will not do, from a stand-in on a bus of the test's own.
struct stand_in_case {
    const char* name;
    strings lines;  // after the first answer, 4242
    int status;
};

void PrintTo(const stand_in_case& c, std::ostream* os)
{
    *os << c.name;
}

class watch_kwin_stand_in : public testing::TestWithParam<stand_in_case> {};

TEST_P(watch_kwin_stand_in, only_this_runs_script_counts_and_it_is_unloaded)
{
    test::run_ahead();  // the stand-in and the watch, whose first answer keeps fgpid's deadline
    test::bus_session bus("kwin-stand-in");
    ASSERT_TRUE(bus.ready()) << bus.problem();
    test::background kwin({{DBUS_STAND_IN, GetParam().name}, bus.env()});
    ASSERT_EQ(kwin.read_line(), "ready");
    test::stream watch({{FGPID_WATCH}, bus.env({"WAYLAND_DISPLAY=wayland-fgpid-test"})});
    std::smatch load;
    std::string loaded = kwin.read_line(a_while);
    ASSERT_TRUE(std::regex_match(loaded, load, std::regex(R"(load (/proc/\d+/fd/\d+) (fgpid-\d+-[0-9a-f]{16}))")))
        << loaded;
    EXPECT_EQ(next(watch), "4242");
    for (const std::string& line : GetParam().lines) {
        EXPECT_EQ(next(watch), line);
    }
    if (GetParam().status == 0) {
        watch.signal(SIGTERM);
    }
    EXPECT_EQ(status(watch), GetParam().status);
    if (std::string(GetParam().name) != "kwin_watch_gone") {
        EXPECT_EQ(kwin.read_line(a_while), "unload " + load[2].str());
    }
    EXPECT_EQ(watch.err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    calls, watch_kwin_stand_in,
    testing::Values(stand_in_case{"kwin_watch_answers", {"5151", "7777"}, 0},
                    stand_in_case{"kwin_watch_impostor", {"7777"}, 0},
                    stand_in_case{"kwin_watch_wrong_run", {"7777"}, 0},
                    stand_in_case{"kwin_watch_wrong_signature", {"7777"}, 0},
                    stand_in_case{"kwin_watch_bad_pid", {no_window}, 1},
                    stand_in_case{"kwin_watch_gone", {no_window}, 1},
                    // A none inside fgpid-watch's hold time is no line; one that stays is one.
                    stand_in_case{"kwin_watch_passing_none", {"5151", no_window, "7777"}, 0}),
    [](const testing::TestParamInfo<stand_in_case>& info) { return info.param.name; });

// KWin 6.5 and later park Xwayland's focus on a window of their own while a
// native window is in front: every line is KWin's window, none the window
// manager's.
TEST(watch_kwin_beside_x_server, a_window_the_focus_is_parked_on_is_never_a_line)
{
    test::run_ahead();  // the stand-in and the watch, whose first answer keeps fgpid's deadline
    test::xvfb x_server;
    ASSERT_FALSE(x_server.display().empty());
    test::background window_manager({{X11_CLIENT, "null-focus"}, {"DISPLAY=" + x_server.display()}});
    ASSERT_NE(window_manager.read_line(), "");
    test::bus_session bus("kwin-stand-in");
    ASSERT_TRUE(bus.ready()) << bus.problem();
    test::background kwin({{DBUS_STAND_IN, "kwin_watch_answers"}, bus.env()});
    ASSERT_EQ(kwin.read_line(), "ready");
    test::stream watch(
        {{FGPID_WATCH}, bus.env({"WAYLAND_DISPLAY=wayland-fgpid-test", "DISPLAY=" + x_server.display()})});
    for (const char* line : {"4242", "5151", "7777"}) {
        EXPECT_EQ(next(watch), line);
    }
    watch.signal(SIGTERM);
    EXPECT_EQ(status(watch), 0);
    EXPECT_EQ(watch.err(), "");
}

}  // namespace
