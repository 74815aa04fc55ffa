// fgpid in GNOME sessions: a real headless GNOME Shell on buses of the
// test's own, with fgpid's extension enabled or not, and native Wayland and
// XWayland windows whose pids the test knows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "support/desktop_session.hpp"
#include "support/process.hpp"

namespace {

using strings = std::vector<std::string>;
// fgpid's whole output when it names no window, newline included, since the tests compare output
// exactly. Exit status 1 goes with it.
const std::string no_window = "No active window\n";

// Returns void because GoogleTest's ASSERT macros leave the enclosing function with a plain
// return.
void require_programs()
{
    for (const char* program : {"gnome-shell", "dbus-daemon", "zenity", "gdbus", "gsettings"}) {
        ASSERT_FALSE(test::find_program(program).empty()) << program << " is not installed";
    }
}

TEST(gnome_shell, native_and_xwayland_windows_give_their_clients_true_pids)
{
    require_programs();
    test::gnome_shell_session session(GNOME_EXTENSION, true);
    ASSERT_TRUE(session.ready()) << session.problem();
    // The wait and the checks use the same text: whatever outcome the wait hands back must still
    // match in output, errors and status.
    auto expect_pid = [&](const std::string& pid) {
        test::outcome result = session.fgpid_once_it_says(FGPID, pid + "\n");
        EXPECT_EQ(result.out, pid + "\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_status, 0);
    };

    const std::string native = session.open_wayland_window();
    expect_pid(native);
    // The parent's pid belongs to a real process other than the window's client, so an answer that
    // believed the claim would look plausible but be wrong.
    const std::string someone_else = std::to_string(getppid());
    // Three claims: the client's own pid, another process's, and none at all. The expected answer
    // is the pid open_x_window returns, whatever the claim.
    for (const auto& claim : {strings{"--pid", "self", "--machine", "self"},
                              strings{"--pid", someone_else, "--machine", "self"}, strings{"--machine", "self"}}) {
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
    test::gnome_shell_session session(GNOME_EXTENSION, false);
    ASSERT_TRUE(session.ready()) << session.problem();
    session.open_wayland_window();
    // "No active window" is also the right answer before the window has opened, so waiting for
    // that text would prove nothing. The pause gives the window time to take the focus first.
    test::sleep_for(std::chrono::seconds(2));
    test::outcome result = test::run({{FGPID}, session.env()});
    EXPECT_EQ(result.out, no_window);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 1);
}

}  // namespace
