// fgpid in GNOME sessions: a real headless GNOME Shell on buses of the
// test's own, with fgpid's extension enabled or not, and native Wayland and
// XWayland windows whose pids the test knows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/dbus/desktop_session.hpp"
#include "support/process.hpp"

namespace {

using strings = std::vector<std::string>;
const std::string no_window = "No active window\n";

void require_programs()
{
    for (const char* program : {"gnome-shell", "dbus-daemon", "zenity", "gdbus", "gsettings"}) {
        ASSERT_FALSE(test::find_program(program).empty()) << program << " is not installed";
    }
}

TEST(gnome_shell, native_and_xwayland_windows_give_their_clients_true_pids)
{
    require_programs();
    test::installed_gnome_extension extension;
    test::gnome_shell_session session(extension.data_dir(), true);
    ASSERT_TRUE(session.ready()) << session.problem();
    auto expect_pid = [&](const std::string& pid) {
        test::outcome result = session.fgpid_once_it_says(FGPID, pid + "\n");
        EXPECT_EQ(result.out, pid + "\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_status, 0);
    };

    const std::string native = session.open_wayland_window();
    expect_pid(native);
    // GNOME Shell 48 starts no Xwayland without a systemd session: its X
    // cases need a session that has one.
    if (session.version() < 48) {
        ASSERT_TRUE(session.has_xwayland()) << "GNOME Shell " << session.version() << " started no Xwayland";
    }
    const std::string someone_else = std::to_string(getppid());
    for (const auto& claim : {strings{"--pid", "self", "--machine", "self"},
                              strings{"--pid", someone_else, "--machine", "self"}, strings{"--machine", "self"}}) {
        if (!session.has_xwayland()) {
            break;
        }
        SCOPED_TRACE(testing::PrintToString(claim));
        expect_pid(session.open_x_window(X11_CLIENT, claim));
    }

    // With every window closed, nothing has the focus.
    session.close_all_windows();
    test::outcome none = session.fgpid_once_it_says(FGPID, no_window);
    EXPECT_EQ(none.out, no_window);
    EXPECT_EQ(none.err, "");
    EXPECT_EQ(none.exit_status, 1);
}

TEST(gnome_shell, without_the_extension_enabled_no_window_is_named)
{
    require_programs();
    test::installed_gnome_extension extension;
    test::gnome_shell_session session(extension.data_dir(), false);
    ASSERT_TRUE(session.ready()) << session.problem();
    auto expect_none = [&](const char* front) {
        SCOPED_TRACE(front);
        test::sleep_for(std::chrono::seconds(2));
        test::outcome result = test::run({{FGPID}, session.env()});
        EXPECT_EQ(result.out, no_window);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_status, 1);
    };
    session.open_wayland_window();
    expect_none("a native window");
    // The X server knows an X window's owner, but GNOME Shell is there and
    // names no window: fgpid says so, as every line of fgpid-watch does,
    // rather than answer for X windows alone.
    if (session.has_xwayland()) {
        session.open_x_window(X11_CLIENT, {});
        expect_none("an X window");
    }
}

// What a real GNOME Shell will not do, from a stand-in on a bus of the test's own.
struct stand_in_case {
    const char* name;
    strings mode;
    std::string out;
};

void PrintTo(const stand_in_case& c, std::ostream* os)
{
    *os << c.name;
}

class gnome_shell_stand_in : public testing::TestWithParam<stand_in_case> {};

TEST_P(gnome_shell_stand_in, every_answer_is_checked)
{
    test::run_ahead();  // the run is timed from outside
    test::bus_session bus("gnome-shell-stand-in");
    ASSERT_TRUE(bus.ready()) << bus.problem();
    strings argv = {DBUS_STAND_IN};
    argv.insert(argv.end(), GetParam().mode.begin(), GetParam().mode.end());
    test::background shell({argv, bus.env()});
    ASSERT_EQ(shell.read_line(), "ready");

    test::outcome result = test::run({{FGPID}, bus.env({"WAYLAND_DISPLAY=wayland-fgpid-test"})});
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, GetParam().out == no_window ? 1 : 0);
    EXPECT_LT(result.elapsed, std::chrono::seconds(3));
}

INSTANTIATE_TEST_SUITE_P(
    answers, gnome_shell_stand_in,
    testing::Values(stand_in_case{"focused_window", {"gnome_answers", "4242"}, "4242\n"},
                    stand_in_case{"no_focused_window", {"gnome_answers", "0"}, no_window},
                    stand_in_case{"wrong_signature", {"gnome_says_int", "4242"}, no_window},
                    stand_in_case{"an_error", {"gnome_fails"}, no_window},
                    stand_in_case{"never_answers", {"gnome_silent"}, no_window}),
    [](const testing::TestParamInfo<stand_in_case>& info) { return info.param.name; });

TEST(dbus_desktops, an_x11_session_never_touches_the_bus)
{
    // A bus with a GNOME Shell that would answer, and no WAYLAND_DISPLAY: the
    // X server (here: none) answers, and nothing is asked on the bus.
    test::bus_session bus("x11-only");
    ASSERT_TRUE(bus.ready()) << bus.problem();
    test::background shell({{DBUS_STAND_IN, "gnome_answers", "4242"}, bus.env()});
    ASSERT_EQ(shell.read_line(), "ready");
    test::outcome result = test::run({{FGPID}, bus.env({"WAYLAND_DISPLAY"})});
    EXPECT_EQ(result.out, no_window);
    EXPECT_EQ(result.exit_status, 1);
}

}  // namespace
