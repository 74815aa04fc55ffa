// fgpid-watch through switches of the focus: what each window manager of
// the table passes through, a client that moves the focus and the hint in
// one flush, and the focus on PointerRoot following the pointer.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "support/process.hpp"
#include "support/stream.hpp"
#include "x11/watch_x11.hpp"

namespace {

using namespace watch_x11_test;

// The kinds of state a switch passes through, each seen here in real window
// managers: the focus first and the hint cleared (openbox, xfwm4), the focus
// first (marco), the hint first (awesome: 24 ms, up to 59 ms), the focus on
// PointerRoot as the focused window closes (fluxbox).
const window_manager window_managers[] = {
    no_window_manager,
    openbox,
    {"xfwm4", {"dbus-run-session", "--", "xfwm4", "--compositor=off"}, {"NO_AT_BRIDGE=1"}},
    // marco's settings from memory: no dconf, no session bus.
    {"marco", {"marco", "--no-composite"}, {"GSETTINGS_BACKEND=memory"}},
    {"awesome", {"awesome"}, {}},
    {"fluxbox", {"fluxbox"}, {}, true},
};

// What a switch passes through is never a line, in each window manager of
// the table.
class watch_x11_switching : public watch_x11 {};

TEST_P(watch_x11_switching, many_switches_are_the_owners_alone)
{
    constexpr int switches = 40;
    std::string other_pid;
    std::string other = other_window(other_pid, {"--at", "400", "10"});
    std::string mine = driver_window();
    focus_until_settled(other, other_pid);
    auto watching = watch_from(other_pid);
    ASSERT_TRUE(watching);
    // Lasting nones (next_owner): seen once in 40 switches with fluxbox, in CI.
    int nones_that_lasted = 0;
    for (int i = 1; i <= switches; ++i) {
        bool to_mine = i % 2 == 1;
        focus(to_mine ? mine : other);
        std::optional<std::string> line = next_owner(*watching, nones_that_lasted);
        ASSERT_EQ(line, to_mine ? driver_pid_ : other_pid) << "switch " << i;
    }
    EXPECT_LE(nones_that_lasted, 2) << "of " << switches << " switches";
    EXPECT_TRUE(watching->quiet_for(past_hold));
    EXPECT_EQ(watching->err(), "");
}

// The focused window closed with a window of a third program under the
// pointer that nobody activates (a message, a tooltip): fluxbox gives the
// keyboard to the pointer for a moment while its hint still names the
// closed window. The window left then takes the focus: its owner is the
// one line. With nothing left, the one line is No active window.
TEST_P(watch_x11_switching, the_window_in_front_closed)
{
    std::string popup_pid;
    std::string popup = other_window(popup_pid, {"--override-redirect", "--at", "600", "300"});
    std::string next_pid;
    std::string next = other_window(next_pid, {"--at", "300", "600"});
    move_pointer(650, 350);
    std::string mine = driver_window();
    focus_until_settled(mine, driver_pid_);
    auto watching = watch_from(driver_pid_);
    ASSERT_TRUE(watching);

    drive("destroy " + mine);
    focus(next);
    EXPECT_EQ(watching->next_line(), next_pid);
    EXPECT_TRUE(watching->quiet_for(past_hold));
    others_.front().reset();  // the popup
    // Gone from the server too, which may read its program's hang-up only
    // after the last window's: the pointer would hand it the focus.
    ASSERT_TRUE(gone(popup));
    others_.back().reset();  // the last window
    std::optional<std::string> last = watching->next_line();
    EXPECT_EQ(last, no_window) << "the popup's program " << popup_pid << ", the last window's " << next_pid
                               << ", the driver " << driver_pid_ << "; " << whose(last);
    EXPECT_TRUE(watching->quiet_for(past_hold));
    EXPECT_EQ(watching->err(), "");
}

INSTANTIATE_TEST_SUITE_P(window_managers, watch_x11_switching, testing::ValuesIn(window_managers),
                         [](const testing::TestParamInfo<window_manager>& info) { return info.param.name; });

// With no window manager, a client that moves the focus and names the
// window in the root's hint in one go: no state between is a line either.
class watch_x11_by_hand : public watch_x11 {};

TEST_P(watch_x11_by_hand, the_focus_and_the_hint_moved_in_one_flush)
{
    constexpr int switches = 40;
    std::string other_pid;
    std::string other = other_window(other_pid, {"--at", "400", "10"});
    std::string mine = driver_window();
    drive("focus-active " + other);
    settle(other_pid);
    auto watching = watch_from(other_pid);
    ASSERT_TRUE(watching);
    for (int i = 1; i <= switches; ++i) {
        bool to_mine = i % 2 == 1;
        drive("focus-active " + (to_mine ? mine : other));
        ASSERT_EQ(watching->next_line(), to_mine ? driver_pid_ : other_pid) << "switch " << i;
    }
    EXPECT_TRUE(watching->quiet_for(past_hold));
    EXPECT_EQ(watching->err(), "");
}

INSTANTIATE_TEST_SUITE_P(desktops, watch_x11_by_hand, testing::Values(no_window_manager),
                         [](const testing::TestParamInfo<window_manager>& info) { return info.param.name; });

// With no window manager, the focus on PointerRoot (or the root) sends keys
// to the window under the pointer: the lines follow the pointer from one
// program's window to another's and to the root.
class watch_x11_pointer_root : public watch_x11 {};

TEST_P(watch_x11_pointer_root, the_lines_follow_the_pointer)
{
    std::string first_pid;
    std::string second_pid;
    other_window(first_pid, {"--at", "10", "10"});
    other_window(second_pid, {"--at", "400", "10"});
    move_pointer(50, 50);
    for (const char* focus : {"pointer-root", "root"}) {
        SCOPED_TRACE(focus);
        ASSERT_EQ(test::run({{X11_CLIENT, "focus", focus}, env()}).exit_status, 0);
        settle(first_pid);
        auto watching = watch_from(first_pid);
        ASSERT_TRUE(watching);
        move_pointer(450, 50);
        EXPECT_EQ(watching->next_line(), second_pid);
        move_pointer(800, 600);
        EXPECT_EQ(watching->next_line(), no_window);
        move_pointer(800, 500);  // still over the root
        EXPECT_TRUE(watching->quiet_for(milliseconds(200)));
        move_pointer(50, 50);
        EXPECT_EQ(watching->next_line(), first_pid);
        move_pointer(150, 80);  // within the same window
        EXPECT_TRUE(watching->quiet_for(milliseconds(300)));
        EXPECT_EQ(watching->err(), "");
    }
    // Focus None sends keys nowhere, wherever the pointer goes.
    auto watching = watch_from(first_pid);
    ASSERT_TRUE(watching);
    drive("focus none");
    EXPECT_EQ(watching->next_line(), no_window);
    move_pointer(450, 50);
    EXPECT_TRUE(watching->quiet_for(milliseconds(300)));
    EXPECT_EQ(watching->err(), "");
}

INSTANTIATE_TEST_SUITE_P(desktops, watch_x11_pointer_root, testing::Values(no_window_manager),
                         [](const testing::TestParamInfo<window_manager>& info) { return info.param.name; });

}  // namespace
