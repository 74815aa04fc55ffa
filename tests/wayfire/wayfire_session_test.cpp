// fgpid and fgpid-watch on a real Wayfire (0.10: Debian 13's 0.9 cannot
// start without a GPU device), headless, with native Wayland windows (foot)
// and X windows through Xwayland (xmessage). script/wayfire runs these in a
// Debian unstable root, in a network namespace of their own; the host's
// suite leaves them out (label wayfire-session).
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/stream.hpp"
#include "support/wayfire/wayfire_session.hpp"

namespace {

using strings = std::vector<std::string>;

const std::string no_window = "No active window";

class wayfire : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(session_.ready()) << session_.problem(); }

    // fgpid as the session's user, with the environment given.
    test::outcome fgpid(const strings& env)
    {
        return test::run({test::wayfire_session::as_user({fgpid_}), env});
    }
    test::outcome fgpid() { return fgpid(session_.env()); }

    // Wayfire maps and focuses a new window a moment after its client starts.
    test::outcome fgpid_once_it_says(const std::string& line)
    {
        test::outcome result;
        for (int tries = 0; tries < 500; ++tries) {
            result = fgpid();
            if (result.out == line + "\n") {
                break;
            }
            test::sleep_for(std::chrono::milliseconds(20));
        }
        return result;
    }
    void expect_answer(const std::string& line)
    {
        test::outcome result = fgpid_once_it_says(line);
        EXPECT_EQ(result.out, line + "\n") << session_.log_tail();
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_status, line == no_window ? 1 : 0);
    }

    // Waits until Wayfire lists a mapped view of this pid; its id.
    unsigned long mapped_view_of(const std::string& pid)
    {
        for (int tries = 0; tries < 500; ++tries) {
            if (unsigned long view = session_.view_of(pid)) {
                return view;
            }
            test::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "Wayfire never mapped a view of " << pid;
        return 0;
    }

    test::wayfire_session session_;
    std::string fgpid_ = session_.runnable(FGPID);
};

TEST_F(wayfire, the_focused_views_client_native_or_x)
{
    test::outcome empty = fgpid();
    EXPECT_EQ(empty.out, no_window + "\n");
    EXPECT_EQ(empty.err, "");
    EXPECT_EQ(empty.exit_status, 1);

    const std::string foot = session_.open_wayland_window();
    expect_answer(foot);
    // xmessage sets no _NET_WM_PID: Wayfire's pid is the X server's record.
    const std::string xmessage = session_.open_x_window();
    expect_answer(xmessage);

    const unsigned long foot_view = mapped_view_of(foot);
    const unsigned long xmessage_view = mapped_view_of(xmessage);
    ASSERT_TRUE(session_.focus(foot_view));
    expect_answer(foot);
    ASSERT_TRUE(session_.focus(xmessage_view));
    expect_answer(xmessage);

    // A pid the X window claims counts for nothing.
    ASSERT_EQ(test::run({test::wayfire_session::as_user({"xprop", "-name", "xmessage", "-f", "_NET_WM_PID", "32c", "-set",
                                           "_NET_WM_PID", "4343"}),
                         session_.env()})
                  .exit_status,
              0);
    EXPECT_EQ(fgpid().out, xmessage + "\n");

    // The focused view closed: the focus goes to the one left.
    session_.close_windows_of(xmessage);
    expect_answer(foot);

    // A title in Latin-1 is no JSON: Wayfire sends an empty reply for its
    // view, whose owner fgpid cannot tell.
    const std::string latin_1 = session_.open_x_window("caf\xe9");
    expect_answer(no_window);
    ASSERT_TRUE(session_.focus(foot_view));
    expect_answer(foot);
    session_.close_windows_of(latin_1);
    session_.close_windows_of(foot);
    expect_answer(no_window);
}

// Where fgpid finds the socket: WAYFIRE_SOCKET as Wayfire hands it to its
// programs, _WAYFIRE_SOCKET, or without either the name Wayfire 0.10 gives
// it for the Wayland display.
TEST_F(wayfire, each_name_of_the_socket)
{
    const std::string foot = session_.open_wayland_window();
    expect_answer(foot);
    const std::string& socket = session_.socket();
    struct name_case {
        const char* what;
        strings env;
    };
    for (const name_case& c : {
             name_case{"WAYFIRE_SOCKET", {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}},
             name_case{"_WAYFIRE_SOCKET", {"WAYFIRE_SOCKET", "_WAYFIRE_SOCKET=" + socket, "WAYLAND_DISPLAY"}},
             name_case{"0.10's name", {"WAYFIRE_SOCKET"}},
             name_case{"0.10's name, WAYFIRE_SOCKET naming nothing", {"WAYFIRE_SOCKET=" + socket + ".gone"}},
         }) {
        SCOPED_TRACE(c.what);
        test::outcome result = fgpid(session_.env(c.env));
        EXPECT_EQ(result.out, foot + "\n");
        EXPECT_EQ(result.err, "");
    }
    // Without any name, or with the display's name alone and no runtime
    // folder (0.9's name in /tmp, which 0.10 does not use), no Wayfire.
    for (const strings& env : {strings{"WAYFIRE_SOCKET", "WAYLAND_DISPLAY", "DISPLAY"},
                               strings{"WAYFIRE_SOCKET", "XDG_RUNTIME_DIR", "DISPLAY"}}) {
        test::outcome result = fgpid(session_.env(env));
        EXPECT_EQ(result.out, no_window + "\n");
    }
    // Another user (root, when Wayfire runs as nobody) reaches the socket,
    // but it is not that user's Wayfire.
    if (geteuid() == 0) {
        test::outcome as_root = test::run({{fgpid_}, session_.env({"DISPLAY"})});
        EXPECT_EQ(as_root.out, no_window + "\n");
        EXPECT_EQ(as_root.err, "");
    }
}

// fgpid-watch: a line each time the focus moves to another program's
// view, the first at once, the last when Wayfire goes.
TEST_F(wayfire, the_watch_follows_the_focus)
{
    test::stream watch({test::wayfire_session::as_user({session_.runnable(FGPID_WATCH)}), session_.env()});
    ASSERT_TRUE(watch.started());
    EXPECT_EQ(watch.next_line(), std::optional(no_window));

    const std::string foot = session_.open_wayland_window();
    EXPECT_EQ(watch.next_line(), std::optional(foot));
    const std::string xmessage = session_.open_x_window();
    EXPECT_EQ(watch.next_line(), std::optional(xmessage));

    const unsigned long foot_view = mapped_view_of(foot);
    const unsigned long xmessage_view = mapped_view_of(xmessage);
    ASSERT_TRUE(session_.focus(foot_view));
    EXPECT_EQ(watch.next_line(), std::optional(foot));
    ASSERT_TRUE(session_.focus(xmessage_view));
    EXPECT_EQ(watch.next_line(), std::optional(xmessage));
    // Focusing the view that has the focus already is no line.
    ASSERT_TRUE(session_.focus(xmessage_view));
    EXPECT_TRUE(watch.quiet_for(std::chrono::milliseconds(300)));

    session_.close_windows_of(xmessage);
    EXPECT_EQ(watch.next_line(), std::optional(foot));
    // A view Wayfire cannot write as JSON (its title in Latin-1) names no
    // owner, and the watch goes on.
    const std::string latin_1 = session_.open_x_window("caf\xe9");
    EXPECT_EQ(watch.next_line(), std::optional(no_window));
    ASSERT_TRUE(session_.focus(foot_view));
    EXPECT_EQ(watch.next_line(), std::optional(foot));
    session_.close_windows_of(latin_1);
    EXPECT_TRUE(watch.quiet_for(std::chrono::milliseconds(300)));
    session_.close_windows_of(foot);
    EXPECT_EQ(watch.next_line(), std::optional(no_window));

    // Wayfire gone, the stream ends with no active window.
    const std::string again = session_.open_wayland_window();
    EXPECT_EQ(watch.next_line(), std::optional(again));
    session_.stop_compositor();
    EXPECT_EQ(watch.next_line(), std::optional(no_window));
    EXPECT_EQ(watch.exit_status(), std::optional(1));
    EXPECT_EQ(watch.next_line(std::chrono::milliseconds(100)), std::nullopt);
    EXPECT_EQ(watch.err(), "");
}

}  // namespace
