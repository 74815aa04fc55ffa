// fgpid-watch in niri sessions. niri cannot run here (it wants a GPU render
// node), so a stand-in serves $NIRI_SOCKET as niri does for an event stream:
// it takes the request line, answers {"Ok":"Handled"}, sends the whole
// state (WindowsChanged among it), then each event the test pushes, one
// JSON object a line, in niri-ipc's own shapes. Its windows of X programs,
// with an X server beside it: watch_niri_x.cpp.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "niri/watch_niri.hpp"
#include "support/process.hpp"
#include "support/stand_in.hpp"
#include "support/sanitizers.hpp"
#include "support/watch_stand_in.hpp"

namespace {

using namespace watch_niri_test;

// The last step returns to 100, a pid already printed once: a line is owed whenever the answer
// differs from the one before it, not only for a pid seen for the first time.
TEST(watch_niri, focus_moving_between_programs_is_a_line_each_time)
{
    // The argument is the first line the watch owes: the default initial state has foot_1 focused,
    // whose pid is 100.
    following watch("100");
    watch.push(focus_changed(firefox));
    watch.expect_line("200");
    watch.push(focus_changed(foot_1));
    watch.expect_line("100");
}

TEST(watch_niri, two_windows_of_one_program_are_one_line)
{
    following watch("100");
    // By pid this push reads 100, 100, 200 after an opening 100, so only its last step changes the
    // answer. Window ids 2 and 1 differ but share a pid, and lines follow the pid.
    watch.push(focus_changed(foot_2) + focus_changed(foot_1) + focus_changed(firefox));
    watch.expect_line("200");  // and not 100 again before it
}

TEST(watch_niri, focus_to_nothing)
{
    following watch("100");
    // A null id is a valid event that clears the focus; the windows stay listed, so firefox can
    // take the focus by id alone afterwards.
    watch.push(focus_to_nothing);
    watch.expect_line(no_window);
    watch.push(focus_changed(firefox));
    watch.expect_line("200");
}

// A moment of no window in a switch is no line; no window that stays is
// one, once fgpid-watch's hold time (150 ms) has passed.
TEST(watch_niri, a_passing_none_is_no_line_and_a_none_that_stays_is_one)
{
    following watch("100");
    // Closing the focused window leaves no focus until firefox gets it. The 20 ms pause is well
    // within the 150 ms hold, so the next line has to be 200 with no "No active window" ahead of
    // it.
    watch.push(closed(foot_1));
    test::sleep_for(std::chrono::milliseconds(20));
    watch.push(focus_changed(firefox));
    watch.expect_line("200");
    // The clock is read before the push so that the measured time covers the whole hold; read
    // afterwards, it could miss part of the wait and come out under 150 ms.
    auto pushed = std::chrono::steady_clock::now();
    watch.push(focus_to_nothing);
    watch.expect_line(no_window);
    EXPECT_GE(std::chrono::steady_clock::now() - pushed, std::chrono::milliseconds(150));
    // Twice the hold time passes in silence, so a none that stays is told once and not again at
    // each expiry.
    EXPECT_TRUE(watch.watch().quiet_for(std::chrono::milliseconds(300)));
}

TEST(watch_niri, the_focused_window_closed)
{
    following watch("100");
    // No focus event comes with this one: closing the window that has the focus must by itself
    // leave none.
    watch.push(closed(foot_1));
    watch.expect_line(no_window);
    // As niri tells it when another window takes the focus at once.
    watch.push(focus_changed(firefox) + closed(foot_2));
    // foot_2 closes after the focus has moved to firefox, so removing a window without the focus
    // must leave the answer at 200.
    watch.expect_line("200");
    // Here the close has already taken the focus away when the null focus arrives; the second
    // event repeats a state that holds and must be accepted as such.
    watch.push(closed(firefox) + focus_to_nothing);
    watch.expect_line(no_window);
}

TEST(watch_niri, a_window_opened_with_the_focus_and_one_that_loses_it)
{
    following watch("100");
    // mpv is not in the initial list, so this one event both adds it and takes the focus from
    // foot_1, with no WindowFocusChanged sent.
    watch.push(opened(mpv, true));
    watch.expect_line("300");
    // The same id again updates the known window. As it had the focus and now says it has not, no
    // window is focused; the focus does not fall back to foot_1.
    watch.push(opened(mpv, false));  // a title change, say, with the focus on a layer surface
    watch.expect_line(no_window);
    // Losing the focus did not remove mpv from the list, so its id still leads to pid 300.
    watch.push(focus_changed(mpv));
    watch.expect_line("300");
}

TEST(watch_niri, a_new_list_of_windows_replaces_the_old)
{
    following watch("100");
    // The second argument is the id of the focused window, here mpv's 4. Both foot windows are
    // absent from the new list, and the focus that foot_1 had goes with them.
    watch.push(windows_changed({firefox, mpv}, 4));
    watch.expect_line("300");
    // No window has id 0, so every window in the list is described as unfocused.
    watch.push(windows_changed({firefox}, 0));
    watch.expect_line(no_window);
    watch.push(focus_changed(firefox));
    watch.expect_line("200");
}

// The initial list alone decides the first line, and an empty list or a focused window without a
// pid is an answer too: "No active window", not silence.
TEST(watch_niri, what_the_state_says_first)
{
    struct start_case {
        const char* name;
        std::string windows;
        std::string first_line;
    };
    for (const start_case& c : {
             start_case{"no_windows", windows_changed({}, 0), no_window},
             start_case{"none_focused", windows_changed({foot_1, firefox}, 0), no_window},
             start_case{"firefox_focused", windows_changed({foot_1, firefox}, 3), "200"},
             start_case{"pid_unknown", windows_changed({{5, "null"}}, 5), no_window},
         }) {
        SCOPED_TRACE(c.name);
        // A start passed in replaces the whole default, so the handled reply has to be put in
        // front of the state again.
        following watch(c.first_line, handled + initial_state(c.windows));
        // None of the starting lists holds mpv, so opening it focused gives 300 in every case and
        // shows that the stream is still followed after the first line.
        watch.push(opened(mpv, true));
        watch.expect_line("300");
    }
}

TEST(watch_niri, niri_refusing_the_stream_is_one_answer)
{
    // An error, an Ok that is not "Handled", and a line that is not JSON: none of them accepts the
    // request, so no state is to be waited for.
    for (const std::string& reply : {std::string("{\"Err\":\"unknown request\"}\n"), std::string("{\"Ok\":\"Version\"}\n"),
                                     std::string("hello\n")}) {
        SCOPED_TRACE(reply);
        following watch("", reply);
        watch.expect_desktop_gone();
    }
}

TEST(watch_niri, a_stream_without_its_state_is_given_up_at_the_deadline)
{
    // The request is accepted and a well-formed event follows, but WindowsChanged never comes, so
    // there is no focus to report and only a time limit can end the wait.
    following watch("", handled + R"({"ConfigLoaded":{"failed":false}})" + "\n");
    // The clock starts once the watch has been set up, so the five seconds bound the wait that
    // remains and leave the startup out.
    auto started = std::chrono::steady_clock::now();
    watch.expect_desktop_gone();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(watch_niri, the_desktop_ending_ends_the_stream)
{
    following watch("100");
    watch.desktop().hang_up();
    watch.expect_desktop_gone();
}

TEST(watch_niri, the_desktop_ending_after_no_window_adds_no_line)
{
    // With an empty list the last line before the hang-up is already "No active window"; the end
    // of the desktop would give the same answer, and the same answer is not printed twice.
    following watch(no_window, handled + initial_state(windows_changed({}, 0)));
    watch.desktop().hang_up();
    watch.expect_desktop_gone(true);
}

TEST(watch_niri, standard_output_closed_ends_it_quietly)
{
    following watch("100");
    watch.watch().close_output();
    (void)watch.desktop().push(focus_changed(firefox));  // ended at once, or at this change at the latest
    // Writing to a pipe nobody reads raises SIGPIPE or fails with EPIPE. Neither may show: the
    // status is 0 and standard error stays empty.
    EXPECT_EQ(watch.watch().exit_status(), std::optional(0));
    EXPECT_EQ(watch.watch().err(), "");
}

TEST(watch_niri, a_signal_ends_it_with_success)
{
    // A signal ends the process, so each one needs a watch of its own.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        following watch("100");
        watch.watch().signal(signal);
        EXPECT_EQ(watch.watch().exit_status(), std::optional(0));
        // Being told to stop says nothing about the focus, so no closing "No active window" may
        // appear after the 100.
        EXPECT_EQ(watch.watch().next_line(std::chrono::milliseconds(100)), std::nullopt);
        EXPECT_EQ(watch.watch().err(), "");
        EXPECT_TRUE(watch.desktop().client_gone(std::chrono::seconds(2)));
    }
}

TEST(watch_niri, soak_of_ten_thousand_changes)
{
    following watch("100");
    long resident_start = 0;
    for (int i = 1; i <= 10000; ++i) {
        // Windows come and go meanwhile: the list stays as long as niri's.
        const window passing{1000 + i, std::to_string(1000 + i)};
        // The pid changes on every turn, so each turn owes exactly one line: i = 1 gives firefox
        // (200), 2 foot_2 (100), 3 firefox (200), 4 foot_1 (100). Taking the two foot windows in
        // turn also moves the focus between ids of one pid.
        const window& next = i % 2 == 1 ? firefox : (i % 4 == 0 ? foot_1 : foot_2);
        // The passing window has an id and pid used on no other turn, 1001 to 11000, and never has
        // the focus. It opens and closes within one push, so three windows remain after each turn
        // and its pid must never be printed.
        watch.push(opened(passing, false) + focus_changed(next) + closed(passing));
        // Waiting for the line before the next push keeps both sides in step, and the assertion
        // stops at the first wrong turn instead of failing thousands of times.
        ASSERT_EQ(watch.watch().next_line(), std::optional(next.pid)) << "change " << i;
        // The baseline is taken after 100 turns, so that memory claimed while starting up does not
        // count as growth.
        if (i == 100) {
            resident_start = watch.watch().rss_kib();
        }
    }
    if (test::resident_memory_tells) {
        // 300 KiB over the remaining 9900 turns is about 31 bytes a turn, so even a small record
        // kept for each closed window would exceed it.
        EXPECT_LT(watch.watch().rss_kib() - resident_start, 300);
    }
}

// What the stream may say that niri never would. Each starts from foot_1
// focused (100), with foot_2 and firefox open.
using hostile_case = test::hostile_stream;
using test::repeated;

// One event listing windows 1 to count, all with pid 100 and the first focused. The answer would
// still be 100, so the length of the list is the only thing out of the ordinary.
std::string many_windows(int count)
{
    std::vector<window> windows;
    for (int id = 1; id <= count; ++id) {
        windows.push_back({id, "100"});
    }
    return windows_changed(windows, 1);
}

// One event for each window, unfocused, so a limit has to hold across events and not just within
// one list. Callers choose first_id clear of the windows already open: 10 and 5000 give ids 10 to
// 5009.
std::string windows_opened(int first_id, int count)
{
    std::string all;
    for (int id = first_id; id < first_id + count; ++id) {
        all += opened({id, "100"}, false);
    }
    return all;
}

class watch_niri_hostile : public testing::TestWithParam<hostile_case> {};

TEST_P(watch_niri_hostile, no_wrong_pid_and_nonsense_ends_it)
{
    following watch("100");
    // mpv is not open at the start and no case lists 300 among its lines, so this change has an
    // answer that cannot be mistaken for an earlier one.
    test::expect_no_wrong_pid_and_nonsense_ends_it(watch, GetParam(), [&] { watch.push(opened(mpv, true)); }, "300");
}

// Two outcomes are kept apart. A broken line, an unknown id or a missing member ends the stream,
// since the window list can no longer be relied on. A focused window whose pid is unusable is only
// "No active window", and the stream goes on; 4294967296, one past the 32-bit range, must not wrap
// to 0. Many broken lines name firefox's id 3, so acting on one would show as 200. Unknown events
// and focus moves within pid 100 owe no line.
INSTANTIATE_TEST_SUITE_P(
    streams, watch_niri_hostile,
    testing::Values(
        hostile_case{"not_json", "hello\n", {}, true},
        hostile_case{"an_array", "[{\"WindowFocusChanged\":{\"id\":3}}]\n", {}, true},
        hostile_case{"a_bare_name", "\"WindowFocusChanged\"\n", {}, true},
        hostile_case{"an_empty_object", "{}\n", {}, true},
        hostile_case{"an_empty_line", "\n", {}, true},
        hostile_case{"two_events_in_one",
                     R"({"WindowFocusChanged":{"id":3},"WindowClosed":{"id":1}})"
                     "\n",
                     {}, true},
        hostile_case{"two_values_on_a_line", R"({"WindowFocusChanged":{"id":3}}{})" "\n", {}, true},
        hostile_case{"focus_on_a_window_never_named", R"({"WindowFocusChanged":{"id":99}})" "\n", {}, true},
        hostile_case{"a_window_never_named_closed", R"({"WindowClosed":{"id":99}})" "\n", {}, true},
        hostile_case{"a_window_closed_twice", closed(firefox) + closed(firefox), {}, true},
        hostile_case{"focus_id_a_string", R"({"WindowFocusChanged":{"id":"3"}})" "\n", {}, true},
        hostile_case{"focus_id_negative", R"({"WindowFocusChanged":{"id":-3}})" "\n", {}, true},
        hostile_case{"focus_id_missing", R"({"WindowFocusChanged":{}})" "\n", {}, true},
        hostile_case{"focus_not_an_object", R"({"WindowFocusChanged":3})" "\n", {}, true},
        hostile_case{"closed_id_null", R"({"WindowClosed":{"id":null}})" "\n", {}, true},
        hostile_case{"a_window_without_its_id",
                     R"({"WindowOpenedOrChanged":{"window":{"pid":300,"is_focused":true}}})" "\n", {}, true},
        hostile_case{"a_window_without_its_focus",
                     R"({"WindowOpenedOrChanged":{"window":{"id":4,"pid":300}}})" "\n", {}, true},
        hostile_case{"a_window_that_is_a_list",
                     R"({"WindowOpenedOrChanged":{"window":[4,300,true]}})" "\n", {}, true},
        hostile_case{"a_window_missing", R"({"WindowOpenedOrChanged":{}})" "\n", {}, true},
        hostile_case{"two_windows_focused",
                     R"({"WindowsChanged":{"windows":[)" + described(foot_1, true) + "," + described(firefox, true) +
                         "]}}\n",
                     {}, true},
        hostile_case{"windows_not_a_list", R"({"WindowsChanged":{"windows":{"id":4}}})" "\n", {}, true},
        hostile_case{"windows_list_of_numbers", R"({"WindowsChanged":{"windows":[4]}})" "\n", {}, true},
        hostile_case{"windows_missing", R"({"WindowsChanged":{}})" "\n", {}, true},
        hostile_case{"more_windows_listed_than_any_session_has", many_windows(5000), {}, true},
        hostile_case{"more_windows_opened_than_any_session_has", windows_opened(10, 5000), {}, true},
        hostile_case{"nested_far_too_deep", "{\"SomethingNew\":" + test::nested_arrays(5000) + "}\n", {}, true},
        hostile_case{"a_nul_in_a_line", R"({"WindowFocusChanged":{"id":3}})" + std::string(1, '\0') + "\n", {}, true},
        hostile_case{"not_utf_8", "{\"SomethingNew\":\"\xff\"}\n", {}, true},
        hostile_case{"a_line_longer_than_any_event",
                     "{\"SomethingNew\":\"" + std::string(std::size_t{17} << 20U, 'x') + "\"}\n", {}, true},
        hostile_case{"a_line_without_end", "{\"SomethingNew\":\"" + std::string(std::size_t{40} << 20U, 'x'), {},
                     true},
        hostile_case{"cut_short_as_the_stream_closes", R"({"WindowFocusChanged":{"id":3}})", {}, true, true},
        hostile_case{"pid_negative", opened({4, "-1"}, true), {no_window}},
        hostile_case{"pid_a_string", opened({4, "\"300\""}, true), {no_window}},
        hostile_case{"pid_fractional", opened({4, "300.5"}, true), {no_window}},
        hostile_case{"pid_beyond_32_bits", opened({4, "4294967296"}, true), {no_window}},
        hostile_case{"pid_only_deeper_in_the_window",
                     R"({"WindowOpenedOrChanged":{"window":{"id":4,"pid":null,"is_focused":true,"layout":{"pid":300}}}})"
                     "\n",
                     {no_window}},
        hostile_case{"pid_of_the_event_not_the_window",
                     R"({"WindowOpenedOrChanged":{"pid":300,"window":{"id":4,"pid":null,"is_focused":true}}})" "\n",
                     {no_window}},
        hostile_case{"events_fgpid_does_not_follow",
                     R"({"SomethingNew":{"id":99,"pid":4242}})"
                     "\n"
                     R"({"WorkspaceActivated":{"id":2,"focused":true}})"
                     "\n"
                     R"({"WindowLayoutsChanged":{"changes":[[3,{"tile_size":[1.0,2.0]}]]}})"
                     "\n"
                     R"({"Err":"no such thing"})"
                     "\n",
                     {}},
        hostile_case{"a_flood_of_focus_within_one_program",
                     repeated(focus_changed(foot_2) + focus_changed(foot_1), 10000), {}},
        hostile_case{"a_flood_of_other_events",
                     repeated(R"({"WindowLayoutsChanged":{"changes":[[1,{"tile_size":[1.0,2.0]}]]}})" "\n", 50000),
                     {}},
        hostile_case{"a_flood_of_windows_opened_and_closed",
                     repeated(opened({9, "900"}, false) + closed({9, "900"}), 10000), {}}),
    [](const testing::TestParamInfo<hostile_case>& info) { return info.param.name; });

}  // namespace

