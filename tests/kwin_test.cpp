// fgpid in KDE Plasma sessions: a real headless KWin on a bus of the test's
// own, with native Wayland and XWayland windows whose pids the test knows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "support/desktop_session.hpp"
#include "support/process.hpp"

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
    expect_pid(session_.open_wayland_window());
    session_.stop_compositor();
    test::outcome result = test::run({{FGPID}, session_.env()});
    EXPECT_EQ(result.out, no_window);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_LT(result.elapsed, std::chrono::seconds(3));
}

}  // namespace
