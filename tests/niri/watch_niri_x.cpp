// fgpid-watch in niri sessions with X programs: xwayland-satellite's
// windows, named by the X server of the test's own beside the niri
// stand-in, and switches in which niri and the X server move apart.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "niri/watch_niri.hpp"
#include "support/process.hpp"
#include "support/stream.hpp"
#include "support/x11/xvfb.hpp"

namespace {

using namespace watch_niri_test;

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

}  // namespace
