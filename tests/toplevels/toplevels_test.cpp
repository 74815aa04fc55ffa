// fgpid and fgpid-watch on a Wayland compositor without an IPC of its own,
// against a stand-in (tests/support/toplevels/stand_in.cpp) that lists toplevels as
// labwc and phoc do, for what a real compositor does not do: two toplevels
// alike, a pidfd event carrying a pipe or a file or an ended process's
// pidfd, floods of toplevels and of states, titles that are not UTF-8, a
// compositor that cuts the connection off mid-list. An X server of the
// test's own has a window in front whose class and name the stand-in's
// toplevels may carry.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "support/stream.hpp"
#include "support/toplevels/lists_stand_in.hpp"
#include "support/x11/xvfb.hpp"

namespace {

using strings = std::vector<std::string>;
const std::string no_window = "No active window";

// What the X fixture window is called (tests/support/x11/client.cpp).
const std::string x_class = "FgpidClient";
const std::string x_name = "fgpid test client";

using compositor = test::lists_stand_in;

class toplevels : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(test::find_program("Xvfb").empty()) << "Xvfb is not installed";
        ASSERT_TRUE(x_desktop_.ready()) << "Xvfb or the fixture window did not start";
        ASSERT_TRUE(lists_.ready()) << "the stand-in compositor did not start";
    }
    [[nodiscard]] std::string fgpid() const
    {
        test::outcome result = test::run({{FGPID}, lists_.env(x_desktop_.display())});
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_status, result.out == no_window + "\n" ? 1 : 0);
        return result.out.empty() ? result.out : result.out.substr(0, result.out.size() - 1);
    }

    test::focused_x_window x_desktop_{X11_CLIENT};
    compositor lists_;
};

TEST_F(toplevels, the_x_window_in_front_is_the_x_servers_to_name)
{
    lists_.native("foot", "foot", "~");
    lists_.tell("toplevel\tx\t" + x_class + "\t" + x_name);
    lists_.tell("activate\tx");
    EXPECT_EQ(fgpid(), x_desktop_.pid());
}

TEST_F(toplevels, a_native_window_in_front_is_its_pidfds_process)
{
    std::string foot = lists_.native("foot", "foot", "~");
    lists_.tell("toplevel\tx\t" + x_class + "\t" + x_name);
    lists_.tell("activate\tfoot");
    EXPECT_EQ(fgpid(), foot);  // never the X window the X server still names
}

// What cannot be told is no active window: never the X server's answer
// about a window that is not in front, never a guess by name.
struct unknown_case {
    const char* name;
    std::vector<std::string> commands;
};

void PrintTo(const unknown_case& c, std::ostream* os)
{
    *os << c.name;
}

const std::string x_toplevel = "toplevel\tx\t" + x_class + "\t" + x_name;

const unknown_case unknown_cases[] = {
    {"none_activated", {x_toplevel, "toplevel\tfoot\tfoot\t~", "pidfd\tfoot\tself"}},
    {"two_activated", {x_toplevel, "toplevel\tfoot\tfoot\t~", "pidfd\tfoot\tself", "both\tx\tfoot"}},
    {"two_x_toplevels_alike", {x_toplevel, "toplevel\ttwin\t" + x_class + "\t" + x_name, "activate\tx"}},
    {"two_native_toplevels_alike",
     {"toplevel\ta\tfoot\t~", "toplevel\tb\tfoot\t~", "pidfd\ta\tself", "pidfd\tb\tself", "activate\ta"}},
    // The ext list lags, or leaves one out: its one toplevel alike may be the other window.
    {"two_wlr_toplevels_alike_one_in_the_ext_list",
     {"toplevel\ta\tfoot\t~", "pidfd\ta\tself", "wlr_only\tb\tfoot\t~", "activate\tb"}},
    {"a_pidfd_that_is_a_pipe", {"toplevel\tfoot\tfoot\t~", "pidfd\tfoot\tpipe", "activate\tfoot"}},
    {"a_pidfd_that_is_a_file", {"toplevel\tfoot\tfoot\t~", "pidfd\tfoot\tfile", "activate\tfoot"}},
    {"the_pidfd_of_an_ended_process", {"toplevel\tfoot\tfoot\t~", "pidfd\tfoot\tended", "activate\tfoot"}},
    {"no_pidfd_sent", {"toplevel\tfoot\tfoot\t~", "pidfd\tfoot\tnothing", "activate\tfoot"}},
    {"a_title_that_is_not_utf8",
     {"toplevel\tfoot\tfoot\t~", "pidfd\tfoot\tself", "title\tfoot\t66ff6f", "activate\tfoot"}},
    {"a_flood_of_toplevels", {"toplevel\tfoot\tfoot\t~", "pidfd\tfoot\tself", "activate\tfoot", "flood_toplevels\t1100"}},
};

class toplevels_unknown : public toplevels, public testing::WithParamInterface<unknown_case> {};

TEST_P(toplevels_unknown, is_no_active_window)
{
    for (const std::string& line : GetParam().commands) {
        lists_.tell(line);
    }
    EXPECT_EQ(fgpid(), no_window);
}

INSTANTIATE_TEST_SUITE_P(cases, toplevels_unknown, testing::ValuesIn(unknown_cases),
                         [](const testing::TestParamInfo<unknown_case>& info) { return info.param.name; });

// Whether the X server made its socket itself or the compositor made it
// and handed it over (-listenfd: wlroots' compositors, GNOME; the kernel
// then names the compositor as the X connection's peer), the pidfd is the
// X server's own.
TEST_F(toplevels, xwaylands_own_pidfd_is_an_x_window_the_x_server_does_not_name)
{
    lists_.tell("toplevel\tother\tXTerm\txterm");
    lists_.tell("pidfd\tother\tpid:" + std::to_string(x_desktop_.server_pid()));
    lists_.tell("activate\tother");
    EXPECT_EQ(fgpid(), no_window);

    test::fake_display relayed;
    ASSERT_FALSE(relayed.socket().empty()) << "no display number was free";
    lists_.tell("x_relay\t" + relayed.socket() + "\t" + x_desktop_.display());
    test::outcome result = test::run({{FGPID}, lists_.env(relayed.display())});
    EXPECT_EQ(result.out, no_window + "\n") << "on the compositor's socket";
    // The relay is the X server's: the window in front is still its to name.
    lists_.tell("activate\tother");
    lists_.tell(x_toplevel);
    lists_.tell("activate\tx");
    EXPECT_EQ(test::run({{FGPID}, lists_.env(relayed.display())}).out, x_desktop_.pid() + "\n");
}

// A pidfd of an X window may come from the window's own _NET_WM_PID claim:
// a toplevel the X server has a window of is an X window, even while the X
// server names none active.
TEST_F(toplevels, a_toplevel_the_x_server_has_a_window_of_is_not_its_pidfds)
{
    lists_.native("x", x_class, x_name);
    lists_.tell("activate\tx");
    ASSERT_EQ(test::run({{X11_CLIENT, "focus", "none"}, {"DISPLAY=" + x_desktop_.display()}}).exit_status, 0);
    EXPECT_EQ(fgpid(), no_window);
}

// The X server's windows are looked through in batches: the one named as
// the toplevel counts wherever it comes, the first of all or past the
// first batches.
TEST_F(toplevels, a_toplevel_the_x_server_has_a_window_of_counts_among_many_windows)
{
    std::string foot = lists_.native("foot", "foot", "~");
    lists_.native("x", "Late", "late window");
    lists_.tell("activate\tx");
    for (const char* before : {"0", "63", "64", "200"}) {
        SCOPED_TRACE(before);
        lists_.tell(std::string("x_named_windows\t") + x_desktop_.display() + "\t" + before + "\tLate\tlate window");
        EXPECT_EQ(fgpid(), no_window);
    }
    // And a native window is still its pidfd's, among them.
    lists_.tell("activate\tfoot");
    EXPECT_EQ(fgpid(), foot);
}

TEST_F(toplevels, a_flood_of_state_events_leaves_the_last)
{
    std::string foot = lists_.native("foot", "foot", "~");
    lists_.tell("activate\tfoot");
    lists_.tell("flood_states\tfoot\t20000");
    EXPECT_EQ(fgpid(), foot);
}

TEST(toplevels_compositor, without_the_wlr_list_nothing_can_be_checked)
{
    test::focused_x_window x_desktop(X11_CLIENT);
    ASSERT_TRUE(x_desktop.ready());
    compositor plain({"--no-wlr"});
    ASSERT_TRUE(plain.ready());
    EXPECT_EQ(test::run({{FGPID}, plain.env(x_desktop.display())}).out, no_window + "\n");
    // Where the compositor keeps Xwayland's focus off the X windows while a
    // native window has it (mutter), the X server's answer stands.
    for (const char* name : {"gnome-shell", "mutter"}) {
        SCOPED_TRACE(name);
        compositor mutter({"--no-wlr", "--gtk-shell", "--named", name});
        ASSERT_TRUE(mutter.ready());
        EXPECT_EQ(test::run({{FGPID}, mutter.env(x_desktop.display())}).out, x_desktop.pid() + "\n");
    }
    // gtk_shell1 alone is no mutter: a wlroots compositor may offer it
    // through a plugin (Wayfire's gtk-shell) without a toplevel list, and
    // wlroots' Xwayland may name the X program under the pointer behind a
    // native window.
    compositor plugins({"--no-wlr", "--gtk-shell", "--named", "wayfire"});
    ASSERT_TRUE(plugins.ready());
    EXPECT_EQ(test::run({{FGPID}, plugins.env(x_desktop.display())}).out, no_window + "\n");
    test::stream watch({{FGPID_WATCH}, plugins.env(x_desktop.display())});
    EXPECT_EQ(watch.next_line(), std::optional(no_window));
}

// mutter focuses a window of its own while a native window has the focus:
// a host, never the program in front, for the watch as for fgpid.
TEST(toplevels_compositor, a_window_of_the_compositors_own_is_no_answer)
{
    test::focused_x_window x_desktop(X11_CLIENT);
    ASSERT_TRUE(x_desktop.ready());
    compositor mutter({"--no-wlr", "--gtk-shell", "--named", "gnome-shell"});
    ASSERT_TRUE(mutter.ready());
    test::stream watch({{FGPID_WATCH}, mutter.env(x_desktop.display())});
    EXPECT_EQ(watch.next_line(), std::optional(x_desktop.pid()));
    mutter.tell("x_window\t" + x_desktop.display());
    EXPECT_EQ(watch.next_line(), std::optional(no_window));
    EXPECT_EQ(test::run({{FGPID}, mutter.env(x_desktop.display())}).out, no_window + "\n");
    EXPECT_TRUE(watch.quiet_for(std::chrono::milliseconds(300)));
    EXPECT_EQ(watch.err(), "");
}

// It answered, badly: the X server, which knows only its X windows, is not
// asked in its place.
TEST(toplevels_compositor, one_that_cuts_the_connection_mid_list_is_no_active_window)
{
    test::focused_x_window x_desktop(X11_CLIENT);
    ASSERT_TRUE(x_desktop.ready());
    compositor cutting;
    ASSERT_TRUE(cutting.ready());
    cutting.tell("hang_up_mid_list");
    test::outcome result = test::run({{FGPID}, cutting.env(x_desktop.display())});
    EXPECT_EQ(result.out, no_window + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 1);
}

TEST(toplevels_compositor, a_socket_no_one_serves_is_not_here)
{
    test::focused_x_window x_desktop(X11_CLIENT);
    ASSERT_TRUE(x_desktop.ready());
    test::temp_dir runtime{"fgpid-toplevels-none"};
    test::outcome result = test::run({{FGPID},
                                      {"SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE", "NIRI_SOCKET", "WAYFIRE_SOCKET",
                                       "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR=" + runtime.path(),
                                       "WAYLAND_DISPLAY=wayland-test", "DISPLAY=" + x_desktop.display()}});
    EXPECT_EQ(result.out, x_desktop.pid() + "\n");
}

// An X11 session of the test's own: Xvfb, openbox, and the fixture window
// openbox activated, whose client is the answer.
class x11_session {
public:
    x11_session()
    {
        if (server_.display().empty() || test::find_program("openbox").empty()) {
            return;
        }
        wm_ = std::make_unique<test::background>(test::command{{"openbox"}, env()}, home_.path() + "/openbox.log");
        // Bounded in time, not in tries: on a loaded machine each check is slow.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (test::run({{"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, env()}).out.find("window id") ==
               std::string::npos) {
            if (std::chrono::steady_clock::now() > give_up || !wm_->running()) {
                return;
            }
            test::sleep_for(std::chrono::milliseconds(20));
        }
        window_ = std::make_unique<test::background>(test::command{{X11_CLIENT, "window", "--wait-active"}, env()});
        // "WINDOW PID" once it is active.
        std::istringstream line(window_->read_line());
        std::string window;
        std::string said_pid;
        line >> window >> said_pid;
        ready_ = said_pid == pid();
    }
    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] const std::string& display() const { return server_.display(); }
    [[nodiscard]] std::string pid() const { return window_ ? std::to_string(window_->pid()) : ""; }

private:
    [[nodiscard]] strings env() const { return {"DISPLAY=" + server_.display(), "HOME=" + home_.path()}; }

    test::temp_dir home_{"fgpid-toplevels-x11"};
    test::xvfb server_;
    std::unique_ptr<test::background> wm_;
    std::unique_ptr<test::background> window_;
    bool ready_ = false;
};

// One runtime folder per user, not per session: an X11 session's wayland-0
// may be the same user's Wayland login on another seat or VT, or a nested
// compositor. With DISPLAY set and no WAYLAND_DISPLAY, the desktop is the X
// server; a socket counts only where WAYLAND_DISPLAY names it, or as
// libwayland's own default where neither variable is set.
TEST(toplevels_compositor, an_x11_session_beside_one_at_wayland_0_is_the_x_servers)
{
    x11_session x_desktop;
    ASSERT_TRUE(x_desktop.ready()) << "Xvfb, openbox or the fixture window did not start";
    compositor beside({}, "wayland-0");
    ASSERT_TRUE(beside.ready());
    std::string foot = beside.native("foot", "foot", "~");
    beside.tell("activate\tfoot");

    test::outcome result = test::run({{FGPID}, beside.env(x_desktop.display(), false)});
    EXPECT_EQ(result.out, x_desktop.pid() + "\n");
    EXPECT_EQ(result.err, "");
    test::stream watch({{FGPID_WATCH}, beside.env(x_desktop.display(), false)});
    EXPECT_EQ(watch.next_line(), std::optional(x_desktop.pid()));
    EXPECT_TRUE(watch.quiet_for(std::chrono::milliseconds(300)));
    EXPECT_EQ(watch.err(), "");

    // Neither variable set: wayland-0 is libwayland's own default.
    EXPECT_EQ(test::run({{FGPID}, beside.env("", false)}).out, foot + "\n");
    // WAYLAND_DISPLAY names it, beside DISPLAY: a Wayland session.
    EXPECT_EQ(test::run({{FGPID}, beside.env(x_desktop.display())}).out, foot + "\n");
}

// Someone debugging the desktop sets WAYLAND_DEBUG: libwayland would trace
// fgpid's own connection to standard error, where fgpid never writes.
TEST_F(toplevels, wayland_debug_leaves_standard_error_empty)
{
    std::string foot = lists_.native("foot", "foot", "~");
    lists_.tell("activate\tfoot");
    for (const char* asked : {"1", "client", "server,client"}) {
        SCOPED_TRACE(asked);
        strings env = lists_.env(x_desktop_.display());
        env.push_back(std::string("WAYLAND_DEBUG=") + asked);
        test::outcome result = test::run({{FGPID}, env});
        EXPECT_EQ(result.out, foot + "\n");
        EXPECT_EQ(result.err, "");
        test::stream watch({{FGPID_WATCH}, env});
        EXPECT_EQ(watch.next_line(), std::optional(foot));
        lists_.tell("none");
        EXPECT_EQ(watch.next_line(), std::optional(no_window));
        lists_.tell("activate\tfoot");
        EXPECT_EQ(watch.next_line(), std::optional(foot));
        watch.signal(SIGTERM);
        EXPECT_TRUE(watch.exit_status().has_value());
        EXPECT_EQ(watch.err(), "");
    }
}

// The watch: a line for each owner in front, X and native, none between.
TEST_F(toplevels, the_watch_follows_the_lists_and_the_x_server)
{
    std::string foot = lists_.native("foot", "foot", "~");
    std::string editor = lists_.native("editor", "org.example.Editor", "notes");
    lists_.tell(x_toplevel);
    lists_.tell("activate\tfoot");
    test::stream watch({{FGPID_WATCH}, lists_.env(x_desktop_.display())});
    EXPECT_EQ(watch.next_line(), std::optional(foot));
    lists_.tell("activate\teditor");
    EXPECT_EQ(watch.next_line(), std::optional(editor));
    lists_.tell("activate\tx");
    EXPECT_EQ(watch.next_line(), std::optional(x_desktop_.pid()));
    // A switch passes through two activated: no line for it.
    lists_.tell("both\tx\tfoot");
    lists_.tell("activate\tfoot");
    EXPECT_EQ(watch.next_line(), std::optional(foot));
    lists_.tell("close\tfoot");
    EXPECT_EQ(watch.next_line(), std::optional(no_window));
    EXPECT_TRUE(watch.quiet_for(std::chrono::milliseconds(300)));
}

// The first answer's questions wait for their replies, and what comes
// meanwhile is handled there (Wayland events) or kept in libxcb (X events),
// not left on the sockets the watch then waits on: a change in the middle
// of the first question is the next line, with nothing more to come.
TEST_F(toplevels, the_watch_takes_a_change_during_its_first_question)
{
    std::string foot = lists_.native("foot", "foot", "~");
    std::string editor = lists_.native("editor", "org.example.Editor", "notes");
    lists_.tell("activate\tfoot");
    lists_.tell("on_ask\tfoot\tactivate\teditor");
    test::stream watch({{FGPID_WATCH}, lists_.env(x_desktop_.display())});
    std::optional<std::string> line = watch.next_line();
    if (line == foot) {
        line = watch.next_line();
    }
    EXPECT_EQ(line, std::optional(editor)) << "a change of the lists";
}

TEST_F(toplevels, the_watch_takes_an_x_change_during_its_first_question)
{
    ASSERT_EQ(test::run({{X11_CLIENT, "focus", "none"}, {"DISPLAY=" + x_desktop_.display()}}).exit_status, 0);
    lists_.tell(x_toplevel);
    lists_.tell("pidfd\tx\tself");
    lists_.tell("activate\tx");
    lists_.tell("on_ask\tx\tx_focus\t" + x_desktop_.display() + "\t" + x_desktop_.window());
    test::stream watch({{FGPID_WATCH}, lists_.env(x_desktop_.display())});
    std::optional<std::string> line = watch.next_line();
    if (line == no_window) {
        line = watch.next_line();
    }
    EXPECT_EQ(line, std::optional(x_desktop_.pid())) << "a change of the X server's";
}

TEST_F(toplevels, the_watch_ends_when_the_compositor_does)
{
    std::string foot = lists_.native("foot", "foot", "~");
    lists_.tell("activate\tfoot");
    test::stream watch({{FGPID_WATCH}, lists_.env(x_desktop_.display())});
    EXPECT_EQ(watch.next_line(), std::optional(foot));
    kill(lists_.pid(), SIGTERM);
    EXPECT_EQ(watch.next_line(), std::optional(no_window));
    EXPECT_EQ(watch.exit_status(), std::optional(1));
}

}  // namespace
