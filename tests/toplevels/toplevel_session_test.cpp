// fgpid and fgpid-watch on real compositors that have no IPC of their own
// and list their windows through zwlr_foreign_toplevel_manager_v1: labwc
// (0.20), and phoc (0.58), which also offers a pidfd for each window. Each
// runs headless with native Wayland windows (foot) and X windows through
// Xwayland (xmessage). An X window in front is its X program's, as the X
// server knows its client; a native window in front is its client's where
// the compositor tells a pid (phoc), and no window fgpid can name where it
// does not (labwc): never the X program's that was in front before.
// script/wayfire runs these in a Debian unstable root, in a network
// namespace of their own; the host's suite leaves them out (label
// toplevel-session).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/stream.hpp"
#include "support/toplevels/toplevel_session.hpp"

namespace {

using strings = std::vector<std::string>;
using test::toplevel_window;

const std::string no_window = "No active window";

struct compositor_case {
    test::toplevel_compositor compositor;
    // Whether it tells the pid of a native window's client (phoc's pidfd);
    // labwc tells none.
    bool tells_native_pid;
    // Whether Xwayland's focus and _NET_ACTIVE_WINDOW follow a window the
    // list activates. phoc, headless with no input devices, leaves them on
    // the X window it last mapped, whichever window the list activates
    // after: then the X server names another X window than the one in front.
    bool x_focus_follows_the_list;
};

std::string case_name(const testing::TestParamInfo<compositor_case>& info)
{
    return test::toplevel_session::name(info.param.compositor);
}

void PrintTo(const compositor_case& c, std::ostream* out)
{
    *out << test::toplevel_session::name(c.compositor);
}

class toplevel : public testing::TestWithParam<compositor_case> {
protected:
    void SetUp() override { ASSERT_TRUE(session_.ready()) << session_.problem(); }

    // What fgpid says of a native window in front.
    [[nodiscard]] static std::string native_answer(const toplevel_window& window)
    {
        return GetParam().tells_native_pid ? window.pid : no_window;
    }

    test::outcome fgpid() { return test::run({test::toplevel_session::as_user({fgpid_}), session_.env()}); }

    // The compositor's list and the X server's focus settle a moment after
    // a window is activated.
    void expect_answer(const std::string& line) { expect_answer_among({line}); }
    // One of these lines, the first the one fgpid says once all is settled.
    void expect_answer_among(const strings& lines)
    {
        const std::string& line = lines.front();
        test::outcome result;
        auto said = [&](const std::string& candidate) { return result.out == candidate + "\n"; };
        for (int tries = 0; tries < 500; ++tries) {
            result = fgpid();
            if (said(line)) {
                break;
            }
            test::sleep_for(std::chrono::milliseconds(20));
        }
        auto among = std::ranges::find_if(lines, said);
        if (among == lines.end()) {
            std::string wanted;
            for (const std::string& candidate : lines) {
                wanted += (wanted.empty() ? "" : " or ") + candidate;
            }
            FAIL() << "fgpid said " << result.out << "not " << wanted << "\n" << session_.log_tail();
        }
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_status, *among == no_window ? 1 : 0);
    }

    // Opened, and activated by the compositor as it maps it.
    toplevel_window shown_x_window(const std::string& title = "")
    {
        toplevel_window window = session_.open_x_window(title);
        EXPECT_TRUE(session_.becomes_active(window)) << window.title << " was never activated\n" << session_.log_tail();
        return window;
    }
    toplevel_window shown_wayland_window(const std::string& app_id = "", const std::string& title = "")
    {
        toplevel_window window = session_.open_wayland_window(app_id, title);
        EXPECT_TRUE(session_.becomes_active(window)) << window.title << " was never activated\n" << session_.log_tail();
        return window;
    }

    test::toplevel_session session_{GetParam().compositor};
    std::string fgpid_ = session_.runnable(FGPID);
};

TEST_P(toplevel, the_activated_windows_owner_x_or_native)
{
    test::outcome empty = fgpid();
    EXPECT_EQ(empty.out, no_window + "\n");
    EXPECT_EQ(empty.err, "");
    EXPECT_EQ(empty.exit_status, 1);

    // xmessage sets no _NET_WM_PID: its pid is the X server's record.
    const toplevel_window xmessage = shown_x_window();
    expect_answer(xmessage.pid);
    // A native window in front, the X window's focus and _NET_ACTIVE_WINDOW
    // may stay where they were (phoc leaves them).
    const toplevel_window foot = shown_wayland_window();
    expect_answer(native_answer(foot));

    ASSERT_TRUE(session_.focus(xmessage));
    expect_answer(xmessage.pid);
    // A pid the X window claims counts for nothing.
    ASSERT_EQ(test::run({test::toplevel_session::as_user({"xprop", "-name", xmessage.title, "-f", "_NET_WM_PID", "32c",
                                                          "-set", "_NET_WM_PID", "4343"}),
                         session_.env()})
                  .exit_status,
              0);
    EXPECT_EQ(fgpid().out, xmessage.pid + "\n");
    ASSERT_TRUE(session_.focus(foot));
    expect_answer(native_answer(foot));
    ASSERT_TRUE(session_.focus(xmessage));
    expect_answer(xmessage.pid);

    // The activated window closed: the compositor activates the one left.
    session_.close_windows_of(xmessage.pid);
    ASSERT_TRUE(session_.becomes_active(foot));
    expect_answer(native_answer(foot));
    session_.close_windows_of(foot.pid);
    expect_answer(no_window);
}

// Two X windows, the focus moved between them by the compositor's list and
// each closed while in front.
TEST_P(toplevel, between_x_windows)
{
    const toplevel_window first = shown_x_window();
    expect_answer(first.pid);
    const toplevel_window second = shown_x_window();
    expect_answer(second.pid);
    ASSERT_TRUE(session_.focus(first));
    // Where the X server still names the other X window, fgpid cannot tell
    // the one in front; never the other's.
    if (GetParam().x_focus_follows_the_list) {
        expect_answer(first.pid);
    } else {
        expect_answer_among({first.pid, no_window});
    }
    session_.close_windows_of(first.pid);
    ASSERT_TRUE(session_.becomes_active(second));
    if (GetParam().x_focus_follows_the_list) {
        expect_answer(second.pid);
    } else {
        expect_answer_among({second.pid, no_window});
    }
    session_.close_windows_of(second.pid);
    expect_answer(no_window);
}

// An app_id and a title are what a window says of itself: a native window
// in front that calls itself what the X window that had the focus is called
// (its WM_CLASS class and WM_NAME) is not that X window. Where the two are
// named alike the compositor's list alone cannot tell which of them it
// activated (phoc's pidfd comes with the other list of windows, which says
// nothing of the focus): its client's pid or no window, never the X
// program's.
TEST_P(toplevel, a_native_window_named_as_an_x_window_is_not_it)
{
    toplevel_window xmessage = shown_x_window();
    expect_answer(xmessage.pid);
    const toplevel_window twin = shown_wayland_window(xmessage.app_id, "twin");
    expect_answer(native_answer(twin));
    ASSERT_TRUE(session_.retitle_x_window(xmessage, twin.title));
    const strings answers = {native_answer(twin), no_window};
    expect_answer_among(answers);
    for (int run = 0; run < 5; ++run) {
        const std::string out = fgpid().out;
        EXPECT_TRUE(out == answers[0] + "\n" || out == answers[1] + "\n") << out;
    }
}

// fgpid-watch: a line each time the answer changes as the focus moves
// between X and native windows, the first at once, the last when the
// compositor goes.
// The watch's lines, on labwc. On phoc, headless and loaded, the session
// itself is not steady enough for a stream of steps: now and then it
// activates no window when the one in front closes and then refuses to
// through the list, or its Xwayland loses its Wayland connection; the watch
// on phoc's lists and pidfds is followed against the stand-in compositor
// (toplevels_test), phoc's answers by the cases above.
class toplevel_watch : public toplevel {};

TEST_P(toplevel_watch, the_watch_follows_the_activated_window)
{
    test::stream watch({test::toplevel_session::as_user({session_.runnable(FGPID_WATCH)}), session_.env()});
    ASSERT_TRUE(watch.started());
    EXPECT_EQ(watch.next_line(), std::optional(no_window));

    const toplevel_window xmessage = shown_x_window();
    EXPECT_EQ(watch.next_line(), std::optional(xmessage.pid));
    const toplevel_window foot = shown_wayland_window();
    EXPECT_EQ(watch.next_line(), std::optional(native_answer(foot)));

    ASSERT_TRUE(session_.focus(xmessage));
    EXPECT_EQ(watch.next_line(), std::optional(xmessage.pid));
    // Activating the window that is active already is no line.
    ASSERT_TRUE(session_.focus(xmessage));
    EXPECT_TRUE(watch.quiet_for(std::chrono::milliseconds(300)));
    ASSERT_TRUE(session_.focus(foot));
    EXPECT_EQ(watch.next_line(), std::optional(native_answer(foot)));
    ASSERT_TRUE(session_.focus(xmessage));
    EXPECT_EQ(watch.next_line(), std::optional(xmessage.pid));

    // The X window closed in front: labwc activates the native one left;
    // phoc now and then activates none, and then refuses to through the
    // list too (seen on a loaded machine). The watch says what the list
    // says: the native window's answer, or no window, which it says first
    // anyway while the list names none for long enough.
    session_.close_windows_of(xmessage.pid);
    const bool foot_in_front = session_.becomes_active(foot) || session_.focus(foot);
    std::optional<std::string> line = watch.next_line();
    if (foot_in_front && line == no_window && native_answer(foot) != no_window) {
        line = watch.next_line();
    }
    const std::string in_front = foot_in_front ? native_answer(foot) : no_window;
    EXPECT_EQ(line, std::optional(in_front));
    session_.close_windows_of(foot.pid);
    if (in_front != no_window) {
        EXPECT_EQ(watch.next_line(), std::optional(no_window));
    } else {
        EXPECT_TRUE(watch.quiet_for(std::chrono::milliseconds(300)));
    }

    // The compositor gone (its Xwayland with it), the stream ends with no
    // active window.
    const toplevel_window again = shown_x_window();
    EXPECT_EQ(watch.next_line(), std::optional(again.pid));
    session_.stop_compositor();
    EXPECT_EQ(watch.next_line(), std::optional(no_window));
    EXPECT_EQ(watch.exit_status(), std::optional(1));
    EXPECT_EQ(watch.next_line(std::chrono::milliseconds(100)), std::nullopt);
    EXPECT_EQ(watch.err(), "");
}

INSTANTIATE_TEST_SUITE_P(compositors, toplevel,
                         testing::Values(compositor_case{test::toplevel_compositor::labwc, false, true},
                                         compositor_case{test::toplevel_compositor::phoc, true, false}),
                         case_name);
INSTANTIATE_TEST_SUITE_P(compositors, toplevel_watch,
                         testing::Values(compositor_case{test::toplevel_compositor::labwc, false, true}), case_name);

}  // namespace
