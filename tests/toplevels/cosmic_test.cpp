// fgpid and fgpid-watch on COSMIC, against the Wayland stand-in speaking its
// protocols (tests/support/toplevels/cosmic.cpp): the ext toplevel list, and
// zcosmic_toplevel_info_v1 with each toplevel's state, at every version
// cosmic-protocols publishes (1: a list of its own; 2 and 3: a handle asked
// for each ext toplevel). No wlr list, no pidfds, as COSMIC offers. An X
// server of the test's own has a window in front whose class and name the
// stand-in's toplevels may carry.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/stream.hpp"
#include "support/toplevels/lists_stand_in.hpp"
#include "support/x11/xvfb.hpp"

namespace {

using strings = std::vector<std::string>;
const std::string no_window = "No active window";

// What the X fixture window is called (tests/support/x11/client.cpp).
const std::string x_toplevel = "toplevel\tx\tFgpidClient\tfgpid test client";
const std::string native_toplevel = "toplevel\tfoot\tcom.system76.CosmicTerm\t~";

// The versions cosmic-protocols publishes, and those where each ext
// toplevel is asked for its COSMIC handle.
const int all_versions[] = {1, 2, 3};
const int versions_with_ext[] = {2, 3};

strings cosmic_options(int version, const strings& more = {})
{
    strings options = {"--no-wlr", "--no-pidfd", "--cosmic", std::to_string(version)};
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

class cosmic : public testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x_desktop_.ready()) << "Xvfb or the fixture window did not start";
        ASSERT_TRUE(lists_.ready()) << "the stand-in compositor did not start";
        lists_.tell(native_toplevel);
        lists_.tell(x_toplevel);
    }
    [[nodiscard]] strings env() const { return lists_.env(x_desktop_.display()); }
    [[nodiscard]] std::string fgpid() const
    {
        test::outcome result = test::run({{FGPID}, env()});
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_status, result.out == no_window + "\n" ? 1 : 0);
        return result.out.empty() ? result.out : result.out.substr(0, result.out.size() - 1);
    }

    test::focused_x_window x_desktop_{X11_CLIENT};
    test::lists_stand_in lists_{cosmic_options(GetParam())};
};

class cosmic_with_ext : public cosmic {};

TEST_P(cosmic, the_x_program_in_front_is_the_x_servers_to_name)
{
    lists_.tell("activate\tx");
    EXPECT_EQ(fgpid(), x_desktop_.pid());
}

// The X server still names its window active while a native window is in
// front; COSMIC hands out no pidfd: nothing to name.
TEST_P(cosmic, a_native_window_in_front_is_never_the_x_program_behind_it)
{
    lists_.tell("activate\tfoot");
    EXPECT_EQ(fgpid(), no_window);
    lists_.tell("toplevel\tnamed\tcom.system76.CosmicEdit\tfgpid test client");
    lists_.tell("activate\tnamed");
    EXPECT_EQ(fgpid(), no_window) << "a native window with the X window's title";
}

// What cannot be told is no active window.
TEST_P(cosmic, what_cannot_be_told_is_no_active_window)
{
    struct unknown_case {
        const char* name;
        strings commands;
    };
    const unknown_case cases[] = {
        {"none_activated", {"none"}},
        {"two_activated", {"both\tx\tfoot"}},
        {"two_x_toplevels_alike", {"toplevel\ttwin\tFgpidClient\tfgpid test client", "activate\tx"}},
        // Activated as its first value, and a byte more: no list of states.
        {"a_state_array_of_the_wrong_size", {"activate\tx", "bad_state\tx"}},
        {"a_flood_of_toplevels", {"activate\tx", "flood_toplevels\t1100"}},
    };
    for (const unknown_case& each : cases) {
        SCOPED_TRACE(each.name);
        test::focused_x_window x_desktop(X11_CLIENT);
        test::lists_stand_in lists(cosmic_options(GetParam()));
        ASSERT_TRUE(x_desktop.ready() && lists.ready());
        lists.tell(native_toplevel);
        lists.tell(x_toplevel);
        for (const std::string& line : each.commands) {
            lists.tell(line);
        }
        EXPECT_EQ(test::run({{FGPID}, lists.env(x_desktop.display())}).out, no_window + "\n");
    }
}

// COSMIC sends a new handle's first state at its next refresh, after the
// handle's request has been answered: fgpid waits for it.
TEST_P(cosmic_with_ext, a_state_that_comes_after_the_round_trip_is_waited_for)
{
    test::lists_stand_in late(cosmic_options(GetParam(), {"--cosmic-late"}));
    ASSERT_TRUE(late.ready());
    late.tell(native_toplevel);
    late.tell(x_toplevel);
    late.tell("activate\tx");
    EXPECT_EQ(test::run({{FGPID}, late.env(x_desktop_.display())}).out, x_desktop_.pid() + "\n");
}

// A COSMIC handle that no ext toplevel was asked for (the toplevel event,
// which a client of version 2 or later is never sent) says nothing of the
// list: its "activated" is no toplevel's.
TEST_P(cosmic_with_ext, a_handle_for_a_toplevel_the_list_never_named_is_none)
{
    lists_.tell("activate\tfoot");
    lists_.tell("stray_cosmic\tFgpidClient\tfgpid test client");
    EXPECT_EQ(fgpid(), no_window);
    lists_.tell("none");
    lists_.tell("stray_cosmic\tFgpidClient\tfgpid test client");
    EXPECT_EQ(fgpid(), no_window);
    lists_.tell("activate\tx");
    EXPECT_EQ(fgpid(), x_desktop_.pid()) << "and the list still answers";
}

// A toplevel closed while its handle is asked for: COSMIC makes a handle
// that never tells anything, and the ext list says it closed. The others'
// states are the answer, without waiting for that one's.
TEST_P(cosmic_with_ext, a_toplevel_closed_mid_question_is_none)
{
    lists_.tell("activate\tx");
    lists_.tell("on_get\tfoot\tclose\tfoot");
    EXPECT_EQ(fgpid(), x_desktop_.pid());
    lists_.tell("on_get\tx\tclose\tx");
    EXPECT_EQ(fgpid(), no_window) << "the one in front closed";
}

// The watch: a line for each change of the one in front, X and native, a
// new toplevel's handle asked for as it comes.
TEST_P(cosmic, the_watch_follows_a_switch_both_ways)
{
    lists_.tell("activate\tx");
    test::stream watch({{FGPID_WATCH}, env()});
    EXPECT_EQ(watch.next_line(), std::optional(x_desktop_.pid()));
    lists_.tell("activate\tfoot");
    EXPECT_EQ(watch.next_line(), std::optional(no_window));
    lists_.tell("activate\tx");
    EXPECT_EQ(watch.next_line(), std::optional(x_desktop_.pid()));
    lists_.tell("toplevel\teditor\tcom.system76.CosmicEdit\tnotes");
    lists_.tell("activate\teditor");
    EXPECT_EQ(watch.next_line(), std::optional(no_window));
    lists_.tell("close\teditor");
    lists_.tell("activate\tx");
    EXPECT_EQ(watch.next_line(), std::optional(x_desktop_.pid()));
    lists_.tell("bad_state\tx");
    EXPECT_EQ(watch.next_line(), std::optional(no_window));
    EXPECT_TRUE(watch.quiet_for(std::chrono::milliseconds(300)));
    EXPECT_EQ(watch.err(), "");
}

std::string version_name(const testing::TestParamInfo<int>& info)
{
    std::string name = "v";
    name += std::to_string(info.param);
    return name;
}

INSTANTIATE_TEST_SUITE_P(versions, cosmic, testing::ValuesIn(all_versions), version_name);
INSTANTIATE_TEST_SUITE_P(versions, cosmic_with_ext, testing::ValuesIn(versions_with_ext), version_name);

// Without the ext list, COSMIC's info of any version is bound at version 1,
// a list of its own, which COSMIC still serves.
TEST(cosmic_without_ext, version_1_answers)
{
    test::focused_x_window x_desktop(X11_CLIENT);
    test::lists_stand_in lists(cosmic_options(3, {"--no-ext"}));
    ASSERT_TRUE(x_desktop.ready() && lists.ready());
    lists.tell(native_toplevel);
    lists.tell(x_toplevel);
    lists.tell("activate\tx");
    EXPECT_EQ(test::run({{FGPID}, lists.env(x_desktop.display())}).out, x_desktop.pid() + "\n");
    lists.tell("activate\tfoot");
    EXPECT_EQ(test::run({{FGPID}, lists.env(x_desktop.display())}).out, no_window + "\n");
}

// A compositor that offers the wlr list beside COSMIC's: the wlr list
// answers, with phoc's pidfds for native windows, as it did.
TEST(cosmic_beside_wlr, the_wlr_list_answers)
{
    test::focused_x_window x_desktop(X11_CLIENT);
    test::lists_stand_in both({"--cosmic", "3"});
    ASSERT_TRUE(x_desktop.ready() && both.ready());
    std::string foot = both.native("foot", "foot", "~");
    both.tell(x_toplevel);
    both.tell("activate\tfoot");
    EXPECT_EQ(test::run({{FGPID}, both.env(x_desktop.display())}).out, foot + "\n");
    both.tell("activate\tx");
    EXPECT_EQ(test::run({{FGPID}, both.env(x_desktop.display())}).out, x_desktop.pid() + "\n");
}

}  // namespace
