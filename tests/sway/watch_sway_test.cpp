// fgpid-watch in sway sessions: a real headless sway with Wayland and
// XWayland clients, the focus moved by sway's own commands; and stand-in
// sockets whose event streams go wrong.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/stand_in.hpp"
#include "support/stream.hpp"
#include "support/sway/sway_session.hpp"

namespace {

using strings = std::vector<std::string>;
using std::chrono::milliseconds;

const std::string no_window = "No active window";

using test::sway_message;

class watch_sway : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"sway", "swaymsg", "foot", "footclient", "setpriv"}) {
            ASSERT_FALSE(test::find_program(program).empty()) << program << " is not installed";
        }
        new_session();
    }

    void new_session()
    {
        // The X display sway's Xwayland serves, where the test finds it.
        session_ = std::make_unique<test::sway_session>(
            "xwayland enable\nexec sh -c 'echo \"$DISPLAY\" > \"$XDG_RUNTIME_DIR/x-display\"'\n");
        ASSERT_TRUE(session_->ready()) << "sway did not start";
    }

    std::string open(const strings& argv) { return session_->open(argv); }
    std::string open_terminal() { return session_->open_terminal(); }
    std::string open_x_window()
    {
        EXPECT_FALSE(test::find_program("xmessage").empty()) << "xmessage is not installed";
        std::string display;
        for (int tries = 0; tries < 250 && display.empty(); ++tries) {
            std::ifstream(session_->folder() + "/x-display") >> display;
            test::sleep_for(milliseconds(20));
        }
        EXPECT_FALSE(display.empty()) << "sway named no X display";
        // sway 1.10 (wlroots 0.18) now and then ties a new X window to its
        // surface and never maps it: its debug log shows the window tied and
        // WM_STATE set, then nothing, for as long as the window stays. A user
        // sees no window and opens it again; so does the test.
        std::string pid;
        for (int opened = 0; opened < 3; ++opened) {
            pid = session_->open({"xmessage", "fgpid test"}, {"DISPLAY=" + display});
            if (test::eventually([&] { return windows_of(pid) > 0; }, std::chrono::seconds(5))) {
                break;
            }
            ::kill(std::stoi(pid), SIGTERM);
        }
        EXPECT_GT(windows_of(pid), 0) << "sway mapped none of three X windows";
        return pid;
    }

    bool swaymsg(const strings& args) { return session_->swaymsg(args); }
    // How many windows of pid sway shows.
    int windows_of(const std::string& pid)
    {
        std::string tree = test::run({{"swaymsg", "-t", "get_tree"}, session_->env()}).out;
        int count = 0;
        for (std::size_t at = 0; (at = tree.find("\"pid\": " + pid + ",", at)) != std::string::npos; ++at) {
            ++count;
        }
        return count;
    }
    // For a failure's message: the type of the node sway has focused.
    std::string focused_node()
    {
        std::string tree = test::run({{"swaymsg", "-t", "get_tree"}, session_->env()}).out;
        std::size_t focused = tree.find("\"focused\": true");
        std::size_t type = focused == std::string::npos ? focused : tree.rfind("\"type\": ", focused);
        if (type == std::string::npos) {
            return "nothing";
        }
        return tree.substr(type, tree.find(',', type) - type);
    }
    void wait_for_windows(const std::string& pid, int count)
    {
        for (int tries = 0; tries < 500 && windows_of(pid) != count; ++tries) {
            test::sleep_for(milliseconds(20));
        }
        ASSERT_EQ(windows_of(pid), count) << "windows of " << pid;
    }

    std::unique_ptr<test::stream> watch()
    {
        return std::make_unique<test::stream>(
            test::command{{FGPID_WATCH}, session_->fgpid_env()});
    }

    // fgpid's answer: whom sway has focused now.
    std::string one_shot()
    {
        return test::run({{FGPID}, session_->fgpid_env()}).out;
    }
    // For a failure's message: that, and whether the watch still runs.
    std::string state_after(test::stream& watching)
    {
        std::optional<int> ended = watching.exit_status(milliseconds(0));
        return "fgpid says " + one_shot() + "the watch " +
               (ended ? "has ended with status " + std::to_string(*ended) : std::string("runs")) + ", its errors: '" +
               watching.err() + "'";
    }

    // The focus moved between two terminals, changes times, each line
    // checked: what went wrong, if anything; lost says whether sway had
    // dropped a terminal by then.
    std::string soak(int changes, bool& lost)
    {
        std::string left = open_terminal();
        wait_for_windows(left, 1);
        std::string right = open_terminal();
        wait_for_windows(right, 1);
        test::sway_client commands(session_->socket());
        auto watching = watch();
        if (watching->next_line() != right) {
            return "the first line is not " + right + "; " + state_after(*watching);
        }
        long start_rss = 0;
        for (int i = 1; i <= changes; ++i) {
            bool to_left = i % 2 == 1;
            const std::string& to = to_left ? left : right;
            if (!commands.run(to_left ? "focus left" : "focus right")) {
                return "sway refused change " + std::to_string(i);
            }
            std::optional<std::string> line = watching->next_line();
            if (line != to) {
                lost = windows_of(left) == 0 || windows_of(right) == 0;
                std::ostringstream what;
                what << "change " << i << ": " << line.value_or("no line") << " for " << to << "; "
                     << state_after(*watching) << "; sway focuses " << focused_node() << ", windows "
                     << windows_of(left) << " of " << left << ", " << windows_of(right) << " of " << right;
                return what.str();
            }
            if (i == 200) {
                start_rss = watching->rss_kib();
            }
        }
        long end_rss = watching->rss_kib();
        EXPECT_GT(start_rss, 0);
        if (test::rss_shows_leaks) {
            EXPECT_LT(end_rss - start_rss, 256) << "KiB grown over " << changes << " changes";
        }
        EXPECT_EQ(watching->err(), "");
        return "";
    }

    std::unique_ptr<test::sway_session> session_;
};

TEST_F(watch_sway, a_line_for_each_change_of_owner_and_none_for_the_same_owner)
{
    auto watching = watch();
    EXPECT_EQ(watching->next_line(), no_window) << "the current answer first";
    std::string first = open_terminal();
    EXPECT_EQ(watching->next_line(), first);
    std::string second = open_terminal();
    EXPECT_EQ(watching->next_line(), second);
    ASSERT_TRUE(swaymsg({"[pid=" + first + "]", "focus"}));
    EXPECT_EQ(watching->next_line(), first);

    // To an empty workspace and back.
    ASSERT_TRUE(swaymsg({"workspace", "9"}));
    EXPECT_EQ(watching->next_line(), no_window);
    ASSERT_TRUE(swaymsg({"workspace", "1"}));
    EXPECT_EQ(watching->next_line(), first);

    // Two windows of one program (foot's server): one line.
    // Its clients come once it listens (on a busy machine, well after it starts).
    std::string server = open({"foot", "--server"});
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(session_->folder() + "/foot-wayland-1.sock"); }))
        << "foot's server never listened";
    open({"footclient", "sleep", "3600"});
    EXPECT_EQ(watching->next_line(), server);
    open({"footclient", "sleep", "3600"});
    wait_for_windows(server, 2);
    ASSERT_TRUE(swaymsg({"focus", "left"}));
    ASSERT_TRUE(swaymsg({"title_format", "renamed"}));
    EXPECT_TRUE(watching->quiet_for(milliseconds(300)));
    ASSERT_TRUE(swaymsg({"[pid=" + second + "]", "focus"}));
    EXPECT_EQ(watching->next_line(), second);
    EXPECT_EQ(watching->err(), "");
}

// Through an empty workspace and back in one command: the moment of no
// window between is no line. An empty workspace that stays is one, once
// fgpid-watch's hold time (150 ms) has passed.
TEST_F(watch_sway, a_passing_none_is_no_line_and_a_none_that_stays_is_one)
{
    auto watching = watch();
    EXPECT_EQ(watching->next_line(), no_window);
    std::string first = open_terminal();
    EXPECT_EQ(watching->next_line(), first);
    ASSERT_TRUE(swaymsg({"workspace 9; workspace 1"}));
    EXPECT_TRUE(watching->quiet_for(milliseconds(400)));
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(swaymsg({"workspace", "9"}));
    EXPECT_EQ(watching->next_line(), no_window);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, milliseconds(150));
    EXPECT_EQ(watching->err(), "");
}

TEST_F(watch_sway, xwayland_windows_give_their_clients_pid)
{
    std::string terminal = open_terminal();
    wait_for_windows(terminal, 1);
    auto watching = watch();
    EXPECT_EQ(watching->next_line(), terminal);
    std::string x_client = open_x_window();
    EXPECT_EQ(watching->next_line(), x_client);
    ASSERT_TRUE(swaymsg({"[pid=" + terminal + "]", "focus"}));
    EXPECT_EQ(watching->next_line(), terminal);
    ASSERT_TRUE(swaymsg({"[pid=" + x_client + "]", "focus"}));
    EXPECT_EQ(watching->next_line(), x_client);
    EXPECT_EQ(watching->err(), "");
}

TEST_F(watch_sway, the_focused_window_closed_moved_or_made_fullscreen)
{
    std::string first = open_terminal();
    wait_for_windows(first, 1);
    std::string second = open_terminal();
    wait_for_windows(second, 1);
    auto watching = watch();
    EXPECT_EQ(watching->next_line(), second);
    ASSERT_TRUE(swaymsg({"fullscreen", "toggle"}));
    EXPECT_TRUE(watching->quiet_for(milliseconds(300)));
    ASSERT_TRUE(swaymsg({"move", "to", "workspace", "5"}));
    EXPECT_EQ(watching->next_line(), first);
    ASSERT_TRUE(swaymsg({"kill"}));  // the last window of the workspace
    EXPECT_EQ(watching->next_line(), no_window);
    EXPECT_TRUE(watching->quiet_for(milliseconds(300)));
    EXPECT_EQ(watching->err(), "");
}

TEST_F(watch_sway, sway_ending_ends_the_stream_with_no_active_window)
{
    std::string terminal = open_terminal();
    wait_for_windows(terminal, 1);
    auto watching = watch();
    EXPECT_EQ(watching->next_line(), terminal);
    session_->stop_compositor();
    std::string last;
    while (auto line = watching->next_line()) {
        EXPECT_NE(*line, last) << "the same line twice";
        last = *line;
    }
    EXPECT_EQ(last, no_window);
    EXPECT_EQ(watching->exit_status(), 1);
    EXPECT_EQ(watching->err(), "");
}

TEST_F(watch_sway, a_reader_gone_or_an_ending_signal_ends_it_with_status_0)
{
    {
        auto watching = watch();
        EXPECT_EQ(watching->next_line(), no_window);
        watching->close_output();
        EXPECT_EQ(watching->exit_status(milliseconds(2000)), 0);
        EXPECT_EQ(watching->err(), "");
    }
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        auto watching = watch();
        EXPECT_EQ(watching->next_line(), no_window);
        watching->signal(signal);
        EXPECT_EQ(watching->exit_status(), 0);
        EXPECT_EQ(watching->err(), "");
    }
}

// Many changes by sway's own commands, each line checked, and memory that
// does not grow with them.
//
// Each change sends both terminals events (activated or not), thousands a
// second here, and sway drops a client that falls 4 KiB behind them
// (libwayland 1.21's fixed buffer; 1.23 grows it): on a busy machine a
// terminal kept off the CPU for a few milliseconds was disconnected
// ("disconnected from Wayland" in its log), its window gone and the focus
// with nowhere to go (1 or 2 of 60 soaks run ten at a time). At a
// person's pace no client falls that far behind. The terminals run ahead
// of the machine's other work, and a soak that lost one, as sway's tree
// shows, runs once more in a new session.
TEST_F(watch_sway, soak)
{
    constexpr int changes = 10'000;
    test::run_ahead();
    bool terminal_lost = false;
    std::string failure = soak(changes, terminal_lost);
    if (terminal_lost) {
        std::cout << "sway dropped a terminal, the soak runs again: " << failure << "\n";
        new_session();
        ASSERT_FALSE(HasFatalFailure());
        failure = soak(changes, terminal_lost);
    }
    EXPECT_EQ(failure, "");
}

// Stand-in sockets: what follows the subscription, and what the stream must
// make of it. No wrong pid is ever written; a stream that stops making sense
// ends as sway going away would.
struct stream_case {
    const char* name;
    std::string after_subscription;  // everything sway sends after the subscription reply
    strings lines;
    bool subscribed = true;
};

void PrintTo(const stream_case& c, std::ostream* os)
{
    *os << c.name;
}

constexpr std::uint32_t workspace_event = 0x80000000U;
constexpr std::uint32_t window_event = 0x80000003U;

std::string tree_reply(int pid)
{
    return sway_message(4, R"({"type":"root","focused":false,"nodes":[{"type":"con","focused":true,"pid":)" +
                          std::to_string(pid) + "}]}");
}
std::string focus_event(const std::string& pid)
{
    return sway_message(window_event, R"({"change":"focus","container":{"type":"con","focused":true,"pid":)" + pid +
                                     R"(,"nodes":[{"pid":1}]}})");
}
std::string flood()
{
    std::string events;
    for (int i = 0; i < 5000; ++i) {
        events += focus_event(i % 2 == 0 ? "31" : "32");
    }
    return events;
}

class watch_sway_stream : public testing::TestWithParam<stream_case> {};

TEST_P(watch_sway_stream, every_event_is_checked)
{
    test::run_ahead();
    test::temp_dir dir{"fgpid-watch-sway-stream"};
    std::string path = dir.path() + "/ipc.sock";
    const stream_case& c = GetParam();
    std::string subscribe = sway_message(2, R"(["window","workspace"])");
    std::string reply = sway_message(2, c.subscribed ? R"({"success":true})" : R"({"success":false})");
    test::stand_in sway(path, reply + c.after_subscription, subscribe.size() + 14);
    test::stream watching({{FGPID_WATCH}, {"SWAYSOCK=" + path, "DISPLAY", "WAYLAND_DISPLAY"}});
    strings lines;
    while (auto line = watching.next_line()) {
        lines.push_back(*line);
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(watching.exit_status(), 1);
    EXPECT_EQ(watching.err(), "");
    EXPECT_EQ(sway.request().substr(0, subscribe.size() + 14), subscribe + sway_message(4, ""));
}

INSTANTIATE_TEST_SUITE_P(
    streams, watch_sway_stream,
    testing::Values(
        stream_case{"events_then_hang_up", tree_reply(11) + focus_event("22") + focus_event("22") + focus_event("11"),
                    {"11", "22", "11", no_window}},
        stream_case{"subscription_refused", tree_reply(11), {no_window}, false},
        stream_case{"no_tree", "", {no_window}},
        stream_case{"title_changes_pass", tree_reply(11) + sway_message(window_event, R"({"change":"title","container":{"pid":5}})"),
                    {"11", no_window}},
        stream_case{"empty_workspace_asks_the_tree", tree_reply(11) + sway_message(workspace_event, R"({"change":"focus"})"),
                    {"11", no_window}},
        stream_case{"pid_not_a_number", tree_reply(11) + focus_event("\"22\""), {"11", no_window}},
        stream_case{"pid_beyond_32_bits", tree_reply(11) + focus_event("4294967296"), {"11", no_window}},
        stream_case{"wrong_magic", tree_reply(11) + sway_message(window_event, "{}", "i3-ipX") + focus_event("22"),
                    {"11", no_window}},
        stream_case{"unknown_message_type", tree_reply(11) + sway_message(0x80000007U, "{}") + focus_event("22"),
                    {"11", no_window}},
        stream_case{"a_tree_never_asked_for", tree_reply(11) + tree_reply(22), {"11", no_window}},
        stream_case{"length_beyond_bound", tree_reply(11) + sway_message(window_event, std::string(2U << 20U, ' ')),
                    {"11", no_window}},
        stream_case{"not_json", tree_reply(11) + sway_message(window_event, "focus 22") + focus_event("22"), {"11", no_window}},
        stream_case{"event_cut_short", tree_reply(11) + focus_event("22").substr(0, 30), {"11", no_window}},
        stream_case{"nested_far_too_deep", tree_reply(11) + sway_message(window_event, test::nested_arrays(5000)),
                    {"11", no_window}},
        stream_case{"flood", tree_reply(31) + flood(), [] {
                        strings lines;
                        for (int i = 0; i < 5000; ++i) {
                            if (i > 0) {
                                lines.emplace_back(i % 2 == 0 ? "31" : "32");
                            }
                        }
                        lines.insert(lines.begin(), "31");
                        lines.emplace_back(no_window);
                        return lines;
                    }()}),
    [](const testing::TestParamInfo<stream_case>& info) { return info.param.name; });

// A socket that takes the subscription and never answers is not sway: the
// next desktop is asked (here none answers), within fgpid's deadline.
TEST(watch_sway_silent, a_socket_that_never_answers_is_not_sway)
{
    test::run_ahead();  // the run is timed from outside
    test::temp_dir dir{"fgpid-watch-sway-silent"};
    std::string path = dir.path() + "/ipc.sock";
    test::stand_in silent(path, "", 14, true);
    test::outcome result = test::run({{FGPID_WATCH}, {"SWAYSOCK=" + path, "DISPLAY", "WAYLAND_DISPLAY",
                                                      "HYPRLAND_INSTANCE_SIGNATURE", "NIRI_SOCKET"},
                                      test::output_to::pipe, std::chrono::seconds(10)});
    EXPECT_EQ(result.out, no_window + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_LT(result.elapsed, std::chrono::seconds(3));
}

}  // namespace
