// fgpid-watch in niri sessions. niri cannot run here (it wants a GPU render
// node), so a stand-in serves $NIRI_SOCKET as niri does for an event stream:
// it takes the request line, answers {"Ok":"Handled"}, sends the whole
// state (WindowsChanged among it), then each event the test pushes, one
// JSON object a line, in niri-ipc's own shapes.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/stand_in.hpp"
#include "support/sanitizers.hpp"
#include "support/stream.hpp"
#include "support/watch_stand_in.hpp"
#include "support/x11/xvfb.hpp"

namespace {

using strings = std::vector<std::string>;

const std::string request = "\"EventStream\"\n";
const std::string handled = "{\"Ok\":\"Handled\"}\n";
const std::string no_window = "No active window";

struct window {
    int id;
    std::string pid;
};

// Two windows of one program, one of another, one opened later.
const window foot_1{1, "100"};
const window foot_2{2, "100"};
const window firefox{3, "200"};
const window mpv{4, "300"};

// A window as niri-ipc's Window has it.
std::string described(const window& w, bool focused)
{
    return R"({"id":)" + std::to_string(w.id) + R"(,"title":"~","app_id":"foot","pid":)" + w.pid +
           R"(,"workspace_id":1,"is_focused":)" + (focused ? "true" : "false") +
           R"(,"is_floating":false,"is_urgent":false,"layout":{"pos_in_scrolling_layout":[1,1],)"
           R"("tile_size":[1000.0,700.0],"window_size":[1000,700],"tile_pos_in_workspace_view":null,)"
           R"("window_offset_in_tile":[0.0,0.0]},"focus_timestamp":{"secs":120,"nanos":5000}})";
}

std::string windows_changed(const std::vector<window>& windows, int focused_id)
{
    std::string list;
    for (const window& w : windows) {
        if (!list.empty()) {
            list += ',';
        }
        list += described(w, w.id == focused_id);
    }
    return R"({"WindowsChanged":{"windows":[)" + list + "]}}\n";
}

std::string focus_changed(const window& w)
{
    return R"({"WindowFocusChanged":{"id":)" + std::to_string(w.id) + "}}\n" +
           R"({"WindowFocusTimestampChanged":{"id":)" + std::to_string(w.id) +
           R"(,"focus_timestamp":{"secs":121,"nanos":0}}})" + "\n";
}

std::string opened(const window& w, bool focused)
{
    return R"({"WindowOpenedOrChanged":{"window":)" + described(w, focused) + "}}\n";
}

std::string closed(const window& w)
{
    return R"({"WindowClosed":{"id":)" + std::to_string(w.id) + "}}\n";
}

const std::string focus_to_nothing = "{\"WindowFocusChanged\":{\"id\":null}}\n";

// The state niri sends first: its workspaces, its windows (foot_1 focused
// unless said otherwise), and the rest.
std::string initial_state(const std::string& windows = windows_changed({foot_1, foot_2, firefox}, 1))
{
    return R"({"WorkspacesChanged":{"workspaces":[{"id":1,"idx":1,"name":null,"output":"HEADLESS-1",)"
           R"("is_urgent":false,"is_active":true,"is_focused":true,"active_window_id":1}]}})"
           "\n" +
           windows +
           R"json({"KeyboardLayoutsChanged":{"keyboard_layouts":{"names":["English (US)"],"current_idx":0}}})json"
           "\n"
           R"({"OverviewOpenedOrClosed":{"is_open":false}})"
           "\n"
           R"({"ConfigLoaded":{"failed":false}})"
           "\n";
}

// A niri of the test's own, and fgpid-watch following it, with the X
// server of display (none when empty).
class following : test::socket_in_folder, public test::watch_stand_in {
public:
    explicit following(const std::string& first_line, const std::string& start = handled + initial_state(),
                       const std::string& display = "")
        : socket_in_folder("fgpid-watch-niri", "niri.sock"),
          watch_stand_in(socket,
                         {"SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE", display.empty() ? "DISPLAY" : "DISPLAY=" + display,
                          "WAYLAND_DISPLAY", "NIRI_SOCKET=" + path},
                         {request, start, first_line})
    {
    }
};

TEST(watch_niri, focus_moving_between_programs_is_a_line_each_time)
{
    following watch("100");
    watch.push(focus_changed(firefox));
    watch.expect_line("200");
    watch.push(focus_changed(foot_1));
    watch.expect_line("100");
}

TEST(watch_niri, two_windows_of_one_program_are_one_line)
{
    following watch("100");
    watch.push(focus_changed(foot_2) + focus_changed(foot_1) + focus_changed(firefox));
    watch.expect_line("200");  // and not 100 again before it
}

TEST(watch_niri, focus_to_nothing)
{
    following watch("100");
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
    watch.push(closed(foot_1));
    test::sleep_for(std::chrono::milliseconds(20));
    watch.push(focus_changed(firefox));
    watch.expect_line("200");
    auto pushed = std::chrono::steady_clock::now();
    watch.push(focus_to_nothing);
    watch.expect_line(no_window);
    EXPECT_GE(std::chrono::steady_clock::now() - pushed, std::chrono::milliseconds(150));
    EXPECT_TRUE(watch.watch().quiet_for(std::chrono::milliseconds(300)));
}

TEST(watch_niri, the_focused_window_closed)
{
    following watch("100");
    watch.push(closed(foot_1));
    watch.expect_line(no_window);
    // As niri tells it when another window takes the focus at once.
    watch.push(focus_changed(firefox) + closed(foot_2));
    watch.expect_line("200");
    watch.push(closed(firefox) + focus_to_nothing);
    watch.expect_line(no_window);
}

TEST(watch_niri, a_window_opened_with_the_focus_and_one_that_loses_it)
{
    following watch("100");
    watch.push(opened(mpv, true));
    watch.expect_line("300");
    watch.push(opened(mpv, false));  // a title change, say, with the focus on a layer surface
    watch.expect_line(no_window);
    watch.push(focus_changed(mpv));
    watch.expect_line("300");
}

TEST(watch_niri, a_new_list_of_windows_replaces_the_old)
{
    following watch("100");
    watch.push(windows_changed({firefox, mpv}, 4));
    watch.expect_line("300");
    watch.push(windows_changed({firefox}, 0));
    watch.expect_line(no_window);
    watch.push(focus_changed(firefox));
    watch.expect_line("200");
}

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
        following watch(c.first_line, handled + initial_state(c.windows));
        watch.push(opened(mpv, true));
        watch.expect_line("300");
    }
}

TEST(watch_niri, niri_refusing_the_stream_is_one_answer)
{
    for (const std::string& reply : {std::string("{\"Err\":\"unknown request\"}\n"), std::string("{\"Ok\":\"Version\"}\n"),
                                     std::string("hello\n")}) {
        SCOPED_TRACE(reply);
        following watch("", reply);
        watch.expect_desktop_gone();
    }
}

TEST(watch_niri, a_stream_without_its_state_is_given_up_at_the_deadline)
{
    following watch("", handled + R"({"ConfigLoaded":{"failed":false}})" + "\n");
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
    following watch(no_window, handled + initial_state(windows_changed({}, 0)));
    watch.desktop().hang_up();
    watch.expect_desktop_gone(true);
}

TEST(watch_niri, standard_output_closed_ends_it_quietly)
{
    following watch("100");
    watch.watch().close_output();
    (void)watch.desktop().push(focus_changed(firefox));  // ended at once, or at this change at the latest
    EXPECT_EQ(watch.watch().exit_status(), std::optional(0));
    EXPECT_EQ(watch.watch().err(), "");
}

TEST(watch_niri, a_signal_ends_it_with_success)
{
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        following watch("100");
        watch.watch().signal(signal);
        EXPECT_EQ(watch.watch().exit_status(), std::optional(0));
        EXPECT_EQ(watch.watch().next_line(std::chrono::milliseconds(100)), std::nullopt);
        EXPECT_EQ(watch.watch().err(), "");
        EXPECT_TRUE(watch.desktop().client_gone(std::chrono::seconds(2)));
    }
}

// For a window of an X program, niri names xwayland-satellite, the X window
// manager it starts: when niri's pid is the one the X server recorded for
// the holder of its window-manager selection, the line is the owner of the
// X server's active window. No other pid, and no window's claim, makes it so.
//
// niri's event and the X server's change come in either order: the X
// server is followed too, and its changes count while niri's focused window
// is the satellite's.
TEST(watch_niri, an_x_programs_window_is_named_by_the_x_server)
{
    ASSERT_FALSE(test::find_program("Xvfb").empty()) << "Xvfb is not installed";
    test::xvfb x_server;
    ASSERT_FALSE(x_server.display().empty()) << "Xvfb did not start";
    struct x_client {
        std::unique_ptr<test::background> process;
        std::string pid;
    };
    auto start = [&x_server](const strings& args) {
        strings argv = {X11_CLIENT};
        argv.insert(argv.end(), args.begin(), args.end());
        x_client c;
        c.process = std::make_unique<test::background>(test::command{argv, {"DISPLAY=" + x_server.display()}});
        std::istringstream line(c.process->read_line());
        std::string window;
        line >> window >> c.pid;
        EXPECT_EQ(c.pid, std::to_string(c.process->pid())) << "the X client did not start";
        return c;
    };
    x_client satellite = start({"wm-selection"});
    // Focused and named active, as xwayland-satellite does for the window
    // niri focuses; it claims a pid of its own choosing.
    x_client first = start({"window", "--focus", "--activate", "--pid", "4343", "--machine", "self"});
    ASSERT_FALSE(satellite.pid.empty());
    ASSERT_FALSE(first.pid.empty());

    const window x_1{1, satellite.pid};
    const window x_2{2, satellite.pid};
    const window claimed{4, "4343"};  // another client, with the pid the X window claims
    following watch(first.pid, handled + initial_state(windows_changed({x_1, x_2, firefox, claimed}, 1)),
                    x_server.display());
    watch.push(focus_changed(firefox));
    watch.expect_line("200");
    watch.push(focus_changed(claimed));
    watch.expect_line("4343");
    // Another X program takes the X focus; then niri tells of it.
    x_client second = start({"window", "--focus", "--activate"});
    watch.push(focus_changed(x_2));
    watch.expect_line(second.pid);
    watch.push(focus_changed(firefox));
    watch.expect_line("200");
    // niri first: the X server still names the X window of x_2, which is
    // no line, nor is the moment between its change of the focus and of
    // the hint. The X server's change is. It comes from a program already
    // running, a moment after niri's event, as the satellite's does: a
    // program's start-up on a busy machine may take longer than the watch
    // waits for the X server.
    auto third = std::make_unique<test::stream>(test::command{{X11_CLIENT, "driver"}, {"DISPLAY=" + x_server.display()}});
    const std::string third_pid = third->next_line().value_or("");
    ASSERT_TRUE(third->write_line("window"));
    const std::string third_window = third->next_line().value_or("");
    ASSERT_FALSE(third_window.empty()) << "the X client did not start";
    watch.push(focus_changed(x_1));
    ASSERT_TRUE(third->write_line("focus-active " + third_window));
    watch.expect_line(third_pid);
    // With a native window focused, the X server's changes are no line.
    watch.push(focus_changed(firefox));
    watch.expect_line("200");
    x_client fourth = start({"window", "--focus", "--activate"});
    EXPECT_TRUE(watch.watch().quiet_for(std::chrono::milliseconds(300)));
    watch.push(focus_changed(x_2));
    watch.expect_line(fourth.pid);
    EXPECT_TRUE(watch.watch().quiet_for(std::chrono::milliseconds(200)));

    // The X server gone, niri is still followed, and its pid stands.
    third.reset();
    for (x_client* c : {&satellite, &first, &second, &fourth}) {
        c->process.reset();
    }
    x_server.stop();
    std::string last;
    while (auto line = watch.watch().next_line(std::chrono::milliseconds(300))) {
        last = *line;  // the X window's owner gone before the server, maybe
    }
    EXPECT_TRUE(last.empty() || last == no_window) << last;
    watch.push(focus_changed(firefox));
    watch.expect_line("200");
    watch.push(focus_changed(x_1));
    watch.expect_line(satellite.pid);
    EXPECT_EQ(watch.watch().err(), "");
}

// niri and the X server a few milliseconds apart, either first, as
// xwayland-satellite's move of the X focus goes: a native window between X
// programs' windows, and one X program's window after another's. The
// lines are the owners alone, each written once both have moved.
//
// A watch may start in the middle of such a switch, from a's window to
// b's: niri names b's window while the X server still names a's (niri
// first), or the X server names b's while niri still names a's (the X
// server first). The first line is what the two say at that instant; once
// the other has moved, and that has lasted, no pairing of niri's window and
// the X window learnt from that instant stands: each line after is the X
// program both name, at once, whichever moves first.
//
// The X side: the satellite's window-manager selection, two X programs'
// windows a and b, and the satellite's part, the X focus and the hint
// moved in one flush. The parameter: whether niri moves first in the
// switches.
class watch_niri_x_switch : public testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(test::find_program("Xvfb").empty()) << "Xvfb is not installed";
        ASSERT_FALSE(x_server_.display().empty()) << "Xvfb did not start";
        start({"wm-selection"}, satellite_pid_);
        a_ = start({"window"}, a_pid_);
        b_ = start({"window", "--at", "400", "10"}, b_pid_);
        ASSERT_FALSE(satellite_pid_.empty() || a_pid_.empty() || b_pid_.empty()) << "the X clients did not start";
        bridge_ = std::make_unique<test::stream>(test::command{{X11_CLIENT, "driver"}, x_env()});
        ASSERT_TRUE(bridge_->next_line().has_value()) << "the driver did not start";
    }

    [[nodiscard]] strings x_env() const { return {"DISPLAY=" + x_server_.display()}; }
    // An X client; its window's id, and its pid in pid.
    std::string start(const strings& args, std::string& pid)
    {
        strings argv = {X11_CLIENT};
        argv.insert(argv.end(), args.begin(), args.end());
        clients_.push_back(std::make_unique<test::background>(test::command{argv, x_env()}));
        std::istringstream line(clients_.back()->read_line());
        std::string id;
        line >> id >> pid;
        return id;
    }
    // The X focus and the hint on a's window ('a') or b's ('b').
    void x_focus(char x_window)
    {
        EXPECT_TRUE(bridge_->write_line("focus-active " + (x_window == 'a' ? a_ : b_)));
        EXPECT_TRUE(bridge_->next_line().has_value());
    }
    // niri's window of a's ('a'), of b's ('b'), or firefox ('f').
    [[nodiscard]] window niri_window(char which) const
    {
        return which == 'a' ? window{1, satellite_pid_} : which == 'b' ? window{2, satellite_pid_} : firefox;
    }
    [[nodiscard]] const std::string& pid_of(char which) const
    {
        return which == 'a' ? a_pid_ : which == 'b' ? b_pid_ : firefox.pid;
    }
    // Each step a switch to niri's window of that letter, the X server's
    // move (for 'a' and 'b'; a native window leaves the X focus where it
    // is) before or after niri's, and the one line for it.
    void switch_through(following& watch, const std::string& steps, bool niri_first)
    {
        for (char to : steps) {
            bool x_moves = to != 'f';
            if (x_moves && !niri_first) {
                x_focus(to);
                test::sleep_for(std::chrono::milliseconds(5));
            }
            watch.push(focus_changed(niri_window(to)));
            if (x_moves && niri_first) {
                test::sleep_for(std::chrono::milliseconds(5));
                x_focus(to);
            }
            watch.expect_line(pid_of(to));
        }
    }

    test::xvfb x_server_;
    std::vector<std::unique_ptr<test::background>> clients_;
    std::string satellite_pid_;
    std::string a_pid_;
    std::string b_pid_;
    std::string a_;
    std::string b_;
    std::unique_ptr<test::stream> bridge_;
};

TEST_P(watch_niri_x_switch, the_lines_are_the_owners_alone)
{
    const bool niri_first = GetParam();
    // How the watch starts: what the X server ('a', 'b') and niri name then,
    // which of them completes the switch to b's window, if one is under way;
    // then the switches, rounds times.
    enum class completed_by { none, the_x_server, niri };
    struct start_case {
        const char* name;
        char x_window;
        char niri_window;
        completed_by then;
        const char* steps;
        int rounds;
    };
    for (const start_case& c : {
             // A native window between X programs' windows, and one X
             // program's window after another's.
             start_case{"started_with_both_on_a", 'a', 'a', completed_by::none, "fbafabfb", 3},
             // Each X program's window after a native one, and after the other's.
             start_case{"started_as_niri_had_moved", 'a', 'b', completed_by::the_x_server, "fafbab", 2},
             start_case{"started_as_the_x_server_had_moved", 'b', 'a', completed_by::niri, "fafbab", 2},
         }) {
        SCOPED_TRACE(std::string(c.name) + ", then " + (niri_first ? "niri first" : "the X server first"));
        x_focus(c.x_window);
        following watch(pid_of(c.x_window),
                        handled + initial_state(windows_changed({niri_window('a'), niri_window('b'), firefox},
                                                                niri_window(c.niri_window).id)),
                        x_server_.display());
        if (c.then == completed_by::the_x_server) {
            x_focus('b');
            watch.expect_line(b_pid_);
        } else if (c.then == completed_by::niri) {
            watch.push(focus_changed(niri_window('b')));
            EXPECT_TRUE(watch.watch().quiet_for(std::chrono::milliseconds(500)));  // b's already
        }
        for (int round = 0; round < c.rounds; ++round) {
            switch_through(watch, c.steps, niri_first);
        }
        EXPECT_TRUE(watch.watch().quiet_for(std::chrono::milliseconds(400)));
        EXPECT_EQ(watch.watch().err(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(switches, watch_niri_x_switch, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "niri_first" : "the_x_server_first";
                         });

TEST(watch_niri, soak_of_ten_thousand_changes)
{
    following watch("100");
    long resident_start = 0;
    for (int i = 1; i <= 10000; ++i) {
        // Windows come and go meanwhile: the list stays as long as niri's.
        const window passing{1000 + i, std::to_string(1000 + i)};
        const window& next = i % 2 == 1 ? firefox : (i % 4 == 0 ? foot_1 : foot_2);
        watch.push(opened(passing, false) + focus_changed(next) + closed(passing));
        ASSERT_EQ(watch.watch().next_line(), std::optional(next.pid)) << "change " << i;
        if (i == 100) {
            resident_start = watch.watch().rss_kib();
        }
    }
    if (test::resident_memory_tells) {
        EXPECT_LT(watch.watch().rss_kib() - resident_start, 300);
    }
}

// What the stream may say that niri never would. Each starts from foot_1
// focused (100), with foot_2 and firefox open.
using hostile_case = test::hostile_stream;
using test::repeated;

std::string many_windows(int count)
{
    std::vector<window> windows;
    for (int id = 1; id <= count; ++id) {
        windows.push_back({id, "100"});
    }
    return windows_changed(windows, 1);
}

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
    test::expect_no_wrong_pid_and_nonsense_ends_it(watch, GetParam(), [&] { watch.push(opened(mpv, true)); }, "300");
}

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
