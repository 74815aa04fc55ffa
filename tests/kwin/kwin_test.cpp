// fgpid in KDE Plasma sessions: a real headless KWin on a bus of the test's
// own, with native Wayland and XWayland windows whose pids the test knows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "support/dbus/desktop_session.hpp"
#include "support/process.hpp"
#include "support/x11/xvfb.hpp"

namespace {

using strings = std::vector<std::string>;
const std::string no_window = "No active window\n";

class kwin : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"dbus-daemon", "zenity", "gdbus"}) {
            ASSERT_FALSE(test::find_program(program).empty()) << program << " is not installed";
        }
        ASSERT_TRUE(session_.ready()) << session_.problem();
    }

    void expect_pid(const std::string& pid)
    {
        test::outcome result = session_.fgpid_once_it_says(FGPID, pid + "\n");
        EXPECT_EQ(result.out, pid + "\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_status, 0);
    }

    test::kwin_session session_;
};

TEST_F(kwin, native_and_xwayland_windows_give_their_clients_true_pids)
{
    test::outcome empty = test::run({{FGPID}, session_.env()});
    EXPECT_EQ(empty.out, no_window);
    EXPECT_EQ(empty.err, "");
    EXPECT_EQ(empty.exit_status, 1);

    expect_pid(session_.open_wayland_window());

    // KWin's own pid for an X window is the window's claim: the X server's
    // record must win over a false claim and stand in for a missing one.
    const std::string someone_else = std::to_string(getppid());
    const std::vector<strings> claims = {
        {"--pid", "self", "--machine", "self"},
        {"--pid", someone_else, "--machine", "self"},
        {"--pid", "1", "--machine", "self"},
        {"--machine", "self"},
    };
    for (const auto& claim : claims) {
        SCOPED_TRACE(testing::PrintToString(claim));
        expect_pid(session_.open_x_window(X11_CLIENT, claim));
    }

    // Focus back on a native window: the Xwayland root names none then.
    expect_pid(session_.open_wayland_window());
    EXPECT_EQ(session_.loaded_scripts(), strings{});
}

TEST_F(kwin, concurrent_runs_each_get_the_answer_and_leave_no_script)
{
    const std::string pid = session_.open_wayland_window();
    expect_pid(pid);
    std::vector<std::future<test::outcome>> runs;
    runs.reserve(20);
    for (int i = 0; i < 20; ++i) {
        runs.push_back(std::async(std::launch::async, [&] { return test::run({{FGPID}, session_.env()}); }));
    }
    for (auto& run : runs) {
        test::outcome result = run.get();
        EXPECT_EQ(result.out, pid + "\n");
        EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(session_.loaded_scripts(), strings{});
}

TEST_F(kwin, kwin_gone_mid_session_means_no_active_window)
{
    test::run_ahead();  // the run is timed from outside
    expect_pid(session_.open_wayland_window());
    session_.stop_compositor();
    test::outcome result = test::run({{FGPID}, session_.env()});
    EXPECT_EQ(result.out, no_window);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_LT(result.elapsed, std::chrono::seconds(3));
}

// What a real KWin will not do, from a stand-in on a bus of the test's own.
struct stand_in_case {
    const char* name;
    strings mode;
    std::string out;
};

void PrintTo(const stand_in_case& c, std::ostream* os)
{
    *os << c.name;
}

class kwin_stand_in : public testing::TestWithParam<stand_in_case> {};

TEST_P(kwin_stand_in, only_kwins_own_answer_counts_and_the_script_is_always_unloaded)
{
    test::run_ahead();  // the run is timed from outside
    test::bus_session bus("kwin-stand-in");
    ASSERT_TRUE(bus.ready()) << bus.problem();
    strings argv = {DBUS_STAND_IN};
    argv.insert(argv.end(), GetParam().mode.begin(), GetParam().mode.end());
    test::background kwin({argv, bus.env()});
    ASSERT_EQ(kwin.read_line(), "ready");

    test::outcome result = test::run({{FGPID}, bus.env({"WAYLAND_DISPLAY=wayland-fgpid-test"})});
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, GetParam().out == no_window ? 1 : 0);
    EXPECT_LT(result.elapsed, std::chrono::seconds(3));

    // The script came from a memfd of the run's, gone with it, under a
    // plugin name of the run's own, and was unloaded again.
    std::smatch load;
    std::string loaded = kwin.read_line(std::chrono::seconds(2));
    ASSERT_TRUE(std::regex_match(loaded, load, std::regex(R"(load (/proc/\d+/fd/\d+) (fgpid-\d+-[0-9a-f]{16}))")))
        << loaded;
    EXPECT_FALSE(std::filesystem::exists(load[1].str()));
    EXPECT_EQ(kwin.read_line(std::chrono::seconds(2)), "unload " + load[2].str());
}

INSTANTIATE_TEST_SUITE_P(
    answers, kwin_stand_in,
    testing::Values(stand_in_case{"kwins_answer", {"answers", "4242"}, "4242\n"},
                    stand_in_case{"largest_pid", {"answers", "4294967295"}, "4294967295\n"},
                    stand_in_case{"no_active_window", {"answers", "0"}, no_window},
                    stand_in_case{"pid_negative", {"answers", "-5"}, no_window},
                    stand_in_case{"pid_not_a_number", {"answers", "42x"}, no_window},
                    stand_in_case{"pid_beyond_32_bits", {"answers", "4294967296"}, no_window},
                    stand_in_case{"another_connection_answers", {"impostor", "4242"}, no_window},
                    stand_in_case{"another_connection_answers_first", {"impostor_first", "4242"}, "4242\n"},
                    stand_in_case{"answer_for_another_run", {"wrong_run", "4242"}, no_window},
                    stand_in_case{"load_fails", {"load_fails"}, no_window},
                    stand_in_case{"load_answers_with_a_string", {"load_says_string"}, no_window},
                    stand_in_case{"start_fails", {"start_fails"}, no_window},
                    stand_in_case{"never_answers", {"silent"}, no_window}),
    [](const testing::TestParamInfo<stand_in_case>& info) { return info.param.name; });

// KWin 6.5 and later park Xwayland's focus on a window of their own, and
// name it active, while a native window is in front; KWin's own windows
// (its internal ones) are KWin's pid. Neither is ever the answer: a stand-in
// KWin names the window, beside an X server whose window manager parks the
// focus (the fixture client's null-focus) or no X server at all.
struct beside_x_case {
    const char* name;
    const char* kwin_says;  // "self": the stand-in's own pid
    bool focus_parked;
    std::string out;
};

void PrintTo(const beside_x_case& c, std::ostream* os)
{
    *os << c.name;
}

class kwin_beside_x_server : public testing::TestWithParam<beside_x_case> {};

TEST_P(kwin_beside_x_server, the_compositor_names_the_window_never_its_own)
{
    test::run_ahead();  // the run is timed from outside
    test::xvfb x_server;
    ASSERT_FALSE(x_server.display().empty());
    std::optional<test::background> window_manager;
    if (GetParam().focus_parked) {
        window_manager.emplace(test::command{{X11_CLIENT, "null-focus"}, {"DISPLAY=" + x_server.display()}});
        ASSERT_NE(window_manager->read_line(), "");
    }
    test::bus_session bus("kwin-stand-in");
    ASSERT_TRUE(bus.ready()) << bus.problem();
    test::background kwin({{DBUS_STAND_IN, "answers", GetParam().kwin_says}, bus.env()});
    ASSERT_EQ(kwin.read_line(), "ready");

    test::outcome result = test::run(
        {{FGPID}, bus.env({"WAYLAND_DISPLAY=wayland-fgpid-test", "DISPLAY=" + x_server.display()})});
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, GetParam().out == no_window ? 1 : 0);
    EXPECT_LT(result.elapsed, std::chrono::seconds(3));
}

INSTANTIATE_TEST_SUITE_P(
    answers, kwin_beside_x_server,
    testing::Values(beside_x_case{"native_window_with_the_x_focus_parked", "4242", true, "4242\n"},
                    beside_x_case{"kwins_own_window", "self", false, no_window},
                    beside_x_case{"kwins_own_window_with_the_x_focus_parked", "self", true, no_window}),
    [](const testing::TestParamInfo<beside_x_case>& info) { return info.param.name; });

}  // namespace
