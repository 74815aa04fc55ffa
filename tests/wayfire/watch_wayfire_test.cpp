// fgpid-watch in Wayfire sessions, on a stand-in of Wayfire's IPC socket:
// it takes the two requests (the watch of view-focused events, then the
// focused view), answers {"result":"ok"} and the focused view, then sends
// each event the test pushes, every message a 4-byte little-endian length
// and JSON, in Wayfire 0.10's own shapes. The real Wayfire is in
// wayfire_session_test.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/wayfire/wayfire_session.hpp"
#include "support/sanitizers.hpp"
#include "support/stand_in.hpp"
#include "support/stream.hpp"
#include "support/watch_stand_in.hpp"

namespace {

using strings = std::vector<std::string>;

// The answer when no owner can be named, as the watch prints it. It is text like the pids, so a
// test compares both kinds of line in the same way.
const std::string no_window = "No active window";

using test::framed;
using test::framed_as;

// Both requests back to back, byte for byte: a change in key order or spacing on either side makes
// this string differ from what fgpid-watch sends.
const std::string request = framed(R"({"method":"window-rules/events/watch","data":{"events":["view-focused"]}})") +
                            framed(R"({"method":"window-rules/get-focused-view","data":{}})");
// Answers the first request alone. It is kept apart from the focused view's reply so that a test
// can put an event between the two, or leave the second out.
const std::string watching = framed(R"({"result":"ok"})");

// The pid is text because it goes into the JSON unquoted, where it reads as a number, and is
// compared with the printed line as it stands.
struct window {
    int id;
    std::string pid;
};

// Two views of one program, one of another, one opened later.
const window foot_1{1, "100"};
// Shares pid 100 with foot_1 under another view id, so a move between the two changes the view but
// not the answer.
const window foot_2{2, "100"};
const window firefox{3, "200"};
const window mpv{4, "300"};

// A view as Wayfire 0.10 describes it.
std::string view(const window& w, bool mapped = true)
{
    // With mapped false the pid and the mapped flag change together: view(mpv, false) gives
    // "id":4,"pid":-1 and "mapped":false, and 300 appears nowhere in it.
    return R"({"id":)" + std::to_string(w.id) + R"(,"pid":)" + (mapped ? w.pid : "-1") +
           R"(,"title":"~","app-id":"foot","base-geometry":{"x":0,"y":0,"width":640,"height":480},"parent":-1,)"
           R"("geometry":{"x":320,"y":120,"width":640,"height":480},"bbox":{"x":320,"y":120,"width":640,)"
           R"("height":480},"output-id":1,"output-name":"HEADLESS-1","last-focus-timestamp":1734567890123,)"
           R"("role":"toplevel","mapped":)" + (mapped ? "true" : "false") +
           R"(,"layer":"workspace","tiled-edges":0,"fullscreen":false,"minimized":false,"activated":true,)"
           R"("sticky":false,"wset-index":1,"min-size":{"width":0,"height":0},"max-size":{"width":0,"height":0},)"
           R"("focusable":true,"type":"toplevel"})";
}

// The info goes in as raw JSON, so a caller can pass a whole view, a two-field object or the bare
// word null.
std::string focused_reply(const std::string& info)
{
    return framed(R"({"result":"ok","info":)" + info + "}");
}

// The view is raw JSON too, which lets the hostile cases put a string or a list where an object
// belongs.
std::string event(const std::string& name, const std::string& view_json)
{
    return framed(R"({"event":")" + name + R"(","view":)" + view_json + "}");
}

std::string focus_on(const window& w)
{
    return event("view-focused", view(w));
}

// The view key is there with the value null, which means no window. An event without the key is
// another matter: the hostile cases take it as nonsense that ends the watch.
const std::string focus_on_nothing = event("view-focused", "null");

// A Wayfire of the test's own, and fgpid-watch following it.
class following : test::socket_in_folder, public test::watch_stand_in {
public:
    // The folder is the first base, so its path and socket exist before watch_stand_in is built
    // from them. By default the stream starts with foot_1 focused, which is why most tests open
    // with "100" as the first line.
    explicit following(const std::string& first_line, const std::string& start = watching + focused_reply(view(foot_1)))
        : socket_in_folder("fgpid-watch-wayfire", "wayfire.sock"),
          watch_stand_in(socket,
                         {"SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE", "NIRI_SOCKET", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY",
                          "WAYLAND_DISPLAY", "_WAYFIRE_SOCKET", "WAYFIRE_SOCKET=" + path},
                         {request, start, first_line})
    {
    }
};

TEST(watch_wayfire, focus_moving_between_programs_is_a_line_each_time)
{
    following watch("100");
    watch.push(focus_on(firefox));
    watch.expect_line("200");
    watch.push(focus_on(foot_1));
    watch.expect_line("100");
}

TEST(watch_wayfire, two_views_of_one_program_are_one_line)
{
    following watch("100");
    // Pushed as one piece: foot_2 and foot_1 both give 100, the answer already printed, so the
    // next line has to come from firefox.
    watch.push(focus_on(foot_2) + focus_on(foot_1) + focus_on(firefox));
    watch.expect_line("200");  // and not 100 again before it
}

TEST(watch_wayfire, focus_to_nothing)
{
    following watch("100");
    watch.push(focus_on_nothing);
    watch.expect_line(no_window);
    watch.push(focus_on(firefox));
    watch.expect_line("200");
}

// As Wayfire 0.10 tells it: a view closed is unmapped, then the focus goes
// to the next one, or to nothing.
TEST(watch_wayfire, the_focused_view_closed)
{
    following watch("100");
    // The unmapped event still carries pid 100 and mapped true here, and has to pass without a
    // line: "No active window" between the two events would be read before the 200 and fail the
    // test.
    watch.push(event("view-unmapped", view(foot_1)) + focus_on(firefox));
    watch.expect_line("200");
    watch.push(event("view-unmapped", view(firefox)) + focus_on_nothing);
    watch.expect_line(no_window);
}

// A view not yet mapped carries pid -1: no owner, until Wayfire names it.
TEST(watch_wayfire, a_view_not_yet_mapped_names_no_owner)
{
    following watch("100");
    // The view has the focus but its pid is -1, so the answer goes from 100 to no window rather
    // than staying at the program that was in front before.
    watch.push(event("view-focused", view(mpv, false)));
    watch.expect_line(no_window);
    watch.push(event("view-mapped", view(mpv)) + focus_on(mpv));
    watch.expect_line("300");
}

// Events that say nothing of the focus are let pass (fgpid-watch asks for
// view-focused alone, but a Wayfire that sends more is still Wayfire).
TEST(watch_wayfire, other_events_are_no_line)
{
    following watch("100");
    watch.push(event("view-title-changed", view(firefox)) + event("view-mapped", view(mpv)) +
               framed(R"({"event":"output-added","output":{"id":2,"name":"HEADLESS-2"}})"));
    // The events carry pids 200 and 300, so a watch that took a pid from the wrong kind of event
    // would print here. The focus change after it shows that the silence was not the watch having
    // ended.
    EXPECT_TRUE(watch.watch().quiet_for(std::chrono::milliseconds(200)));
    watch.push(focus_on(firefox));
    watch.expect_line("200");
}

TEST(watch_wayfire, what_the_focused_view_says_first)
{
    // The lines are those expected from the start alone, in order, before the focus moves to
    // foot_1.
    struct start_case {
        const char* name;
        std::string start;
        strings lines;
    };
    for (const start_case& c : {
             start_case{"nothing_focused", watching + focused_reply("null"), {no_window}},
             start_case{"firefox_focused", watching + focused_reply(view(firefox)), {"200"}},
             start_case{"not_yet_mapped", watching + focused_reply(view(mpv, false)), {no_window}},
             start_case{"a_view_wayfire_could_not_write", watching + framed(""), {no_window}},
             // An event before the reply is older than the reply: both are lines, in order.
             start_case{"an_event_before_the_reply", watching + focus_on(mpv) + focused_reply(view(firefox)),
                        {"300", "200"}},
             start_case{"in_one_byte_pieces", watching + focused_reply(R"({"id":3,"pid":200})"), {"200"}},
         }) {
        SCOPED_TRACE(c.name);
        // The opening replies are pushed by the test instead of being handed to the constructor,
        // so that one case can send them in pieces.
        following watch("", "");
        // The name is a char pointer: without the string_view, == would compare addresses and not
        // the text.
        if (std::string_view(c.name) == "in_one_byte_pieces") {
            // The two replies come to 64 bytes (4 + 15 and 4 + 41), so both the length headers and
            // the JSON arrive split, and the watch has to gather a message over many reads. The
            // view is cut down to id and pid to keep this short.
            for (char byte : c.start) {
                watch.push(std::string(1, byte));
                test::sleep_for(std::chrono::milliseconds(1));
            }
        } else {
            watch.push(c.start);
        }
        for (const std::string& line : c.lines) {
            watch.expect_line(line);
        }
        // No case ends on 100, so this is a change after each of them and shows that the watch
        // still follows.
        watch.push(focus_on(foot_1));
        watch.expect_line("100");
    }
}

TEST(watch_wayfire, wayfire_refusing_the_watch_is_one_answer)
{
    for (const std::string& reply : {framed(R"({"error":"No such method found!"})"),
                                     framed(R"({"error":"Event not found: \"view-focused\""})"),
                                     framed(R"({"result":"ok","info":null})"), framed("hello")}) {
        // Drops the 4-byte length, which is binary, and leaves the message itself in the trace.
        SCOPED_TRACE(reply.substr(4));
        following watch("", reply);
        watch.expect_desktop_gone();
    }
}

TEST(watch_wayfire, a_watch_without_the_focused_view_is_given_up_at_the_deadline)
{
    following watch("", watching);
    // Taken once the watch is set up, so the 5 seconds bound what is left of the wait, not the
    // start of the processes.
    auto started = std::chrono::steady_clock::now();
    watch.expect_desktop_gone();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(watch_wayfire, the_desktop_ending_ends_the_stream)
{
    following watch("100");
    watch.desktop().hang_up();
    watch.expect_desktop_gone();
}

TEST(watch_wayfire, the_desktop_ending_after_no_window_adds_no_line)
{
    // The last line printed is already "No active window", so the end of the desktop changes
    // nothing and must not repeat it.
    following watch(no_window, watching + focused_reply("null"));
    watch.desktop().hang_up();
    watch.expect_desktop_gone(true);
}

TEST(watch_wayfire, standard_output_closed_ends_it_quietly)
{
    following watch("100");
    watch.watch().close_output();
    (void)watch.desktop().push(focus_on(firefox));  // ended at once, or at this change at the latest
    EXPECT_EQ(watch.watch().exit_status(), std::optional(0));
    EXPECT_EQ(watch.watch().err(), "");
}

TEST(watch_wayfire, a_signal_ends_it_with_success)
{
    // A signal ends the watch, so each one gets a watch and a desktop of its own.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        following watch("100");
        watch.watch().signal(signal);
        EXPECT_EQ(watch.watch().exit_status(), std::optional(0));
        // Ended by a signal, the watch does not print "No active window": that line would claim a
        // change of focus that did not happen.
        EXPECT_EQ(watch.watch().next_line(std::chrono::milliseconds(100)), std::nullopt);
        EXPECT_EQ(watch.watch().err(), "");
        EXPECT_TRUE(watch.desktop().client_gone(std::chrono::seconds(2)));
    }
}

TEST(watch_wayfire, soak_of_ten_thousand_changes)
{
    following watch("100");
    long resident_start = 0;
    for (int i = 1; i <= 10000; ++i) {
        // Odd steps go to firefox and even ones to foot_1 or foot_2 in turn: 200, 100, 200, 100.
        // From the opening 100 on, each step changes the answer and so owes exactly one line.
        const window& next = i % 2 == 1 ? firefox : (i % 4 == 0 ? foot_1 : foot_2);
        // A view with an id and pid not seen before (1001 up to 11000) comes ahead of each change.
        // A watch that kept the views it hears of would grow, and one that printed their pids
        // would fail the next check.
        watch.push(event("view-mapped", view({1000 + i, std::to_string(1000 + i)})) + focus_on(next));
        // An assertion that stops the test: after one missing line the rest would be out of step,
        // each with a wait of its own.
        ASSERT_EQ(watch.watch().next_line(), std::optional(next.pid)) << "change " << i;
        // The baseline is taken after 100 changes, so that memory claimed while starting up does
        // not count as growth.
        if (i == 100) {
            resident_start = watch.watch().rss_kib();
        }
    }
    if (test::resident_memory_tells) {
        // 300 KiB over the remaining 9900 changes is about 31 bytes a change, too little to keep
        // something of each event.
        EXPECT_LT(watch.watch().rss_kib() - resident_start, 300);
    }
}

// Messages as long as Wayfire sends (a view with a title of nearly 1 MiB)
// are read, each in the memory of one.
TEST(watch_wayfire, the_longest_messages_wayfire_sends)
{
    following watch("100");
    // The title is 1,048,448 bytes and the JSON around it 61, so the message is 1,048,509 bytes,
    // 67 short of 1 MiB.
    const std::string longest = framed(R"({"event":"view-focused","view":{"id":3,"pid":200,"title":")" +
                                       std::string((std::size_t{1} << 20U) - 128, 'x') + "\"}}");
    // The 4 on top of the 1 MiB is the length header, which does not count towards the message.
    ASSERT_LE(longest.size(), (std::size_t{1} << 20U) + 4);
    watch.push(longest);
    watch.expect_line("200");
    // Measured after one long message, so a buffer grown to hold it is already in the baseline.
    long resident_after_one = watch.watch().rss_kib();
    for (int i = 0; i < 20; ++i) {
        // The long message says 200. On even turns that is the answer already, and foot_1 then
        // gives 100; on odd turns it is the change itself, and firefox after it repeats it. Either
        // way a turn prints one line.
        watch.push(longest + focus_on(i % 2 == 0 ? foot_1 : firefox));
        watch.expect_line(i % 2 == 0 ? "100" : "200");
    }
    if (test::resident_memory_tells) {
        // The loop sends about 20 MiB more, so growth below 2 MiB shows that the messages are not
        // piling up.
        EXPECT_LT(watch.watch().rss_kib() - resident_after_one, 2048);
    }
}

// What the stream may say that Wayfire never would. Each starts from
// foot_1 focused (100).
using hostile_case = test::hostile_stream;
using test::repeated;

// The pid is raw JSON, so a case can make it a string, a fraction or null; a quoted "300" has to
// bring its own quotes.
std::string with_pid(const std::string& pid)
{
    return event("view-focused", R"({"id":4,"pid":)" + pid + R"(,"mapped":true})");
}

class watch_wayfire_hostile : public testing::TestWithParam<hostile_case> {};

TEST_P(watch_wayfire_hostile, no_wrong_pid_and_nonsense_ends_it)
{
    following watch("100");
    // The callback pushes a real focus change to mpv, whose line is 300, a pid other than the 100
    // at the start.
    test::expect_no_wrong_pid_and_nonsense_ends_it(watch, GetParam(), [&] { watch.push(focus_on(mpv)); }, "300");
}

// Cases with true are nonsense that ends the watch; a second true closes the stream after the
// bytes. The others list the lines they give, and the watch goes on. The pid bound lies between
// 4294967295, which is printed, and 4294967296, which would wrap to 0 in 32 bits and gives no
// window. The two-byte header is built with its size because its second byte is a NUL, which would
// otherwise end the string. The flood within one program is 20,000 events, all of pid 100, and so
// no line.
INSTANTIATE_TEST_SUITE_P(
    streams, watch_wayfire_hostile,
    testing::Values(
        hostile_case{"not_json", framed("hello"), {}, true},
        hostile_case{"an_array", framed(R"([{"event":"view-focused","view":null}])"), {}, true},
        hostile_case{"a_bare_string", framed(R"("view-focused")"), {}, true},
        hostile_case{"an_empty_object", framed("{}"), {}, true},
        hostile_case{"a_second_focused_view_reply", focused_reply(view(firefox)), {}, true},
        hostile_case{"a_reply_to_nothing_asked", watching, {}, true},
        hostile_case{"an_error", framed(R"({"error":"something"})"), {}, true},
        hostile_case{"a_focus_event_without_its_view", framed(R"({"event":"view-focused"})"), {}, true},
        hostile_case{"a_view_that_is_a_string", event("view-focused", R"("firefox")"), {}, true},
        hostile_case{"a_view_that_is_a_list", event("view-focused", "[3,200]"), {}, true},
        hostile_case{"an_event_name_that_is_no_string", framed(R"({"event":7,"view":null})"), {}, true},
        hostile_case{"two_values_in_a_message", framed(R"({"event":"view-focused","view":null}{})"), {}, true},
        hostile_case{"nested_far_too_deep", framed(R"({"event":"x","data":)" + test::nested_arrays(5000) + "}"), {},
                     true},
        hostile_case{"a_nul_in_a_message", framed(std::string(R"({"event":"view-focused","view":null})") + '\0'), {},
                     true},
        hostile_case{"not_utf_8", framed("{\"event\":\"x\",\"title\":\"\xff\"}"), {}, true},
        hostile_case{"a_length_beyond_wayfires_bound", framed_as((1U << 20U) + 1, "{"), {}, true},
        hostile_case{"a_length_of_4_gib", framed_as(0xFFFFFFFFU, "{"), {}, true},
        hostile_case{"a_message_longer_than_any",
                     framed(R"({"event":"x","title":")" + std::string(std::size_t{2} << 20U, 'x') + "\"}"), {}, true},
        hostile_case{"cut_short_as_the_stream_closes", focus_on(firefox).substr(0, 40), {}, true, true},
        hostile_case{"a_header_cut_short_as_the_stream_closes", std::string("\x10\x00", 2), {}, true, true},
        // What Wayfire 0.10 sends for a view whose title is not UTF-8.
        hostile_case{"an_empty_message", framed(""), {no_window}},
        hostile_case{"pid_not_known_yet", with_pid("-1"), {no_window}},
        hostile_case{"pid_zero", with_pid("0"), {no_window}},
        hostile_case{"pid_a_string", with_pid("\"300\""), {no_window}},
        hostile_case{"pid_fractional", with_pid("300.5"), {no_window}},
        hostile_case{"pid_beyond_32_bits", with_pid("4294967296"), {no_window}},
        hostile_case{"pid_null", with_pid("null"), {no_window}},
        hostile_case{"pid_missing", event("view-focused", R"({"id":4,"mapped":true})"), {no_window}},
        hostile_case{"pid_only_deeper_in_the_view",
                     event("view-focused", R"({"id":4,"pid":-1,"bbox":{"pid":300}})"), {no_window}},
        hostile_case{"pid_of_the_event_not_the_view",
                     framed(R"({"event":"view-focused","pid":300,"view":{"id":4,"pid":-1}})"), {no_window}},
        hostile_case{"the_largest_pid", with_pid("4294967295"), {"4294967295"}},
        hostile_case{"a_flood_of_focus_within_one_program", repeated(focus_on(foot_2) + focus_on(foot_1), 10000), {}},
        hostile_case{"a_flood_of_other_events", repeated(event("view-geometry-changed", view(firefox)), 20000), {}}),
    [](const testing::TestParamInfo<hostile_case>& info) { return info.param.name; });

}  // namespace
