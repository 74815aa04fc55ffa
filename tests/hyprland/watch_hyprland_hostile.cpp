// fgpid-watch in Hyprland sessions whose sockets say what Hyprland never
// would: on the event socket, on the request socket, or both.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "hyprland/watch_hyprland.hpp"
#include "support/stand_in.hpp"
#include "support/watch_stand_in.hpp"

namespace {

using namespace watch_hyprland_test;

// What the event socket or the request socket may say that Hyprland never
// would. Each starts from foot_1 focused (100), with the request socket
// answering reply from then on.
struct hostile_case {
    // Doubles as the test's suffix, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    // Most cases give a sound reply for firefox, pid 200, so a watch that wrongly acted on the
    // pushed bytes would betray itself by writing 200.
    std::string reply;  // what j/activewindow says meanwhile
    // Raw bytes for the event socket, newlines included. Nothing is added, so a case can leave its
    // last line unfinished.
    std::string pushed;
    // Only what comes after the first line, "100". Empty means the pushed bytes must cause no new
    // line.
    strings lines;                // what fgpid-watch writes of it
    // Left false, the watch must survive the case and still follow the next real focus change.
    bool ends = false;            // taken for the desktop going away
    bool hangs_up_after = false;  // the event socket closes after pushed
};

// Shows the case by name in GoogleTest's messages; pushed can run to 32 MiB.
void PrintTo(const hostile_case& c, std::ostream* os)
{
    *os << c.name;
}

using test::repeated;

class watch_hyprland_hostile : public testing::TestWithParam<hostile_case> {};

TEST_P(watch_hyprland_hostile, no_wrong_pid_and_nonsense_ends_it)
{
    const hostile_case& c = GetParam();
    // The session starts out sound, so that every case begins from the same known state.
    hyprland_session hyprland(active_window(foot_1));
    following watch(hyprland, "100");
    // Comes after the watch has read "100". Set any earlier, the hostile reply could be taken for
    // the answer to the opening request.
    hyprland.requests.answer_with(c.reply);
    // The callback focuses mpv, which replaces the hostile reply with a sound one before pushing
    // its event. "300" is then the proof that a watch meant to survive is still following.
    test::expect_no_wrong_pid_and_nonsense_ends_it(watch, {c.name, c.pushed, c.lines, c.ends, c.hangs_up_after},
                                                   [&] { watch.focus(mpv); }, "300");
    // Checked only where the watch lives on. There the mpv step has called for a request of its
    // own, so the record is not empty.
    if (!c.ends) {
        hyprland.expect_requests_as_hyprland_takes_them();
    }
}

// Malformed event lines and unreadable replies end the watch. A well-formed reply whose address
// does not match the event is passed over silently: for "dead" the firefox reply writes nothing,
// and the number 55 does not match the event's 55 because it is not a string. A matching address
// with an unusable pid gives no_window instead. The floods repeat 20000 times: title events of
// about 930 bytes add up to some 18 MB yet must be harmless, as each line is short, and repeated
// focus on firefox must write "200" just once.
INSTANTIATE_TEST_SUITE_P(
    streams, watch_hyprland_hostile,
    testing::Values(
        hostile_case{"not_an_event", active_window(firefox), "hello\n", {}, true},
        hostile_case{"no_event_name", active_window(firefox), ">>" + firefox.address + "\n", {}, true},
        hostile_case{"event_name_with_a_space", active_window(firefox), "active windowv2>>" + firefox.address + "\n",
                     {}, true},
        hostile_case{"address_not_hex", active_window(firefox), "activewindowv2>>firefox\n", {}, true},
        hostile_case{"address_written_with_0x", active_window(firefox), "activewindowv2>>0x" + firefox.address + "\n",
                     {}, true},
        hostile_case{"address_in_capitals", active_window(firefox), "activewindowv2>>55D0C1E11F40\n", {}, true},
        hostile_case{"address_longer_than_64_bits", active_window(firefox), "activewindowv2>>10000000000000000\n",
                     {}, true},
        hostile_case{"a_nul_in_a_line", active_window(firefox),
                     "activewindowv2>>55d0c1e11f40" + std::string(1, '\0') + "\n", {}, true},
        hostile_case{"a_line_longer_than_any_event", active_window(firefox),
                     "custom>>" + std::string(8192, 'x') + "\n" + focus_event(firefox), {}, true},
        hostile_case{"a_line_without_end", active_window(firefox), "custom>>" + std::string(std::size_t{32} << 20U, 'x'),
                     {}, true},
        hostile_case{"cut_short_as_the_socket_closes", active_window(firefox),
                     "activewindowv2>>" + firefox.address, {}, true, true},
        hostile_case{"reply_not_json", "unknown request", focus_event(firefox), {}, true},
        hostile_case{"reply_cut_short", active_window(firefox).substr(0, 100), focus_event(firefox), {}, true},
        hostile_case{"reply_nested_far_too_deep", "{\"grouped\":" + test::nested_arrays(5000) + "}",
                     focus_event(firefox), {}, true},
        hostile_case{"hung_up_unanswered", "", focus_event(firefox), {}, true},
        hostile_case{"a_window_never_named", active_window(firefox), "activewindowv2>>dead\n", {}},
        hostile_case{"reply_for_another_window", active_window(firefox), focus_event(foot_2), {}},
        hostile_case{"reply_address_in_capitals",
                     R"({"address":"0x55D0C1E11F40","pid":200,"xwayland":false})", focus_event(firefox), {}},
        hostile_case{"reply_address_without_0x", R"({"address":"55d0c1e11f40","pid":200,"xwayland":false})",
                     focus_event(firefox), {}},
        hostile_case{"reply_address_a_number", R"({"address":55,"pid":200,"xwayland":false})",
                     "activewindowv2>>55\n", {}},
        hostile_case{"reply_address_only_in_a_member",
                     R"({"workspace":{"address":"0x55d0c1e11f40"},"pid":200,"xwayland":false})",
                     focus_event(firefox), {}},
        hostile_case{"reply_without_a_pid", R"({"address":"0x55d0c1e11f40","xwayland":false})",
                     focus_event(firefox), {no_window}},
        hostile_case{"reply_pid_negative", active_window({firefox.address, "-1"}), focus_event(firefox), {no_window}},
        hostile_case{"reply_pid_a_string", active_window({firefox.address, "\"200\""}), focus_event(firefox),
                     {no_window}},
        hostile_case{"reply_pid_beyond_32_bits", active_window({firefox.address, "4294967296"}),
                     focus_event(firefox), {no_window}},
        hostile_case{"events_fgpid_does_not_follow", active_window(firefox),
                     "openwindow>>55d0c1e11f40,1,firefox,Mozilla Firefox\nwindowtitlev2>>55d0c1e11f40,a >> b\n"
                     "custom>>\nworkspacev2>>2,2\nurgent>>" +
                         firefox.address + "\n",
                     {}},
        hostile_case{"a_flood_for_a_window_hyprland_never_names", active_window(foot_1),
                     repeated("activewindowv2>>" + firefox.address + "\nworkspace>>2\n", 20000), {}},
        hostile_case{"a_flood_of_other_events", active_window(foot_1),
                     repeated("windowtitlev2>>" + foot_1.address + ",~ " + std::string(900, 't') + "\n", 20000), {}},
        hostile_case{"a_flood_of_focus_changes", active_window(firefox), repeated(focus_event(firefox), 20000),
                     {"200"}}),
    [](const testing::TestParamInfo<hostile_case>& info) { return info.param.name; });

}  // namespace

