// fgpid in niri sessions. niri cannot run here (it wants a GPU render node),
// so a stand-in serves $NIRI_SOCKET as niri's IPC does: a JSON request on one
// line, a JSON reply on one line, and the connection stays open for more.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/stand_in.hpp"
#include "support/x11/xvfb.hpp"

namespace {

using strings = std::vector<std::string>;

const std::string request = "\"FocusedWindow\"\n";
const std::string no_window = "No active window\n";

// niri's reply for a focused window, members as niri-ipc's Window has them.
std::string focused(const std::string& pid)
{
    return R"({"Ok":{"FocusedWindow":{"id":12,"title":"~","app_id":"foot","pid":)" + pid +
           R"(,"workspace_id":1,"is_focused":true,"is_floating":false,"is_urgent":false,)"
           R"("layout":{"pos_in_scrolling_layout":[1,1],"tile_size":[1000.0,700.0],"window_size":[1000,700],)"
           R"("tile_pos_in_workspace_view":null,"window_offset_in_tile":[0.0,0.0]}}}})"
           "\n";
}

struct reply_case {
    const char* name;
    std::string reply;
    std::string out;
    bool hangs_up = false;  // niri itself keeps the connection open
};

void PrintTo(const reply_case& c, std::ostream* os)
{
    *os << c.name;
}

test::outcome fgpid(const std::string& socket, strings more = {})
{
    strings env = {"SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE", "DISPLAY", "WAYLAND_DISPLAY", "NIRI_SOCKET=" + socket};
    env.insert(env.end(), more.begin(), more.end());
    return test::run({{FGPID}, env});
}

class niri_socket : public testing::TestWithParam<reply_case> {};

TEST_P(niri_socket, every_reply_is_checked)
{
    test::temp_dir dir{"fgpid-niri"};
    const std::string socket = dir.path() + "/niri.sock";
    test::stand_in niri(socket, GetParam().reply, request.size(), !GetParam().hangs_up);
    test::outcome result = fgpid(socket);
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, GetParam().out == no_window ? 1 : 0);
    EXPECT_EQ(niri.request(), request);
}

INSTANTIATE_TEST_SUITE_P(
    replies, niri_socket,
    testing::Values(
        reply_case{"focused_window", focused("4242"), "4242\n"},
        reply_case{"largest_pid", focused("4294967295"), "4294967295\n"},
        reply_case{"then_hangs_up", focused("4243"), "4243\n", true},
        reply_case{"nothing_focused", "{\"Ok\":{\"FocusedWindow\":null}}\n", no_window},
        reply_case{"pid_unknown", focused("null"), no_window},
        reply_case{"pid_zero", focused("0"), no_window},
        reply_case{"pid_negative", focused("-7"), no_window},
        reply_case{"pid_fractional", focused("7.5"), no_window},
        reply_case{"pid_a_string", focused("\"7\""), no_window},
        reply_case{"pid_beyond_32_bits", focused("4294967296"), no_window},
        reply_case{"an_error", "{\"Err\":\"unknown request\"}\n", no_window},
        reply_case{"another_reply", "{\"Ok\":\"Handled\"}\n", no_window},
        reply_case{"pid_of_another_window",
                   "{\"Ok\":{\"Windows\":[{\"id\":1,\"pid\":4242}],\"FocusedWindow\":null}}\n", no_window},
        reply_case{"pid_deeper_in_the_window",
                   "{\"Ok\":{\"FocusedWindow\":{\"id\":1,\"layout\":{\"pid\":4242}}}}\n", no_window},
        reply_case{"not_json", "hello\n", no_window},
        reply_case{"two_values_on_the_line", focused("4242").substr(0, focused("4242").size() - 1) + "{}\n",
                   no_window},
        reply_case{"line_cut_short", focused("4242").substr(0, 60), no_window, true},
        reply_case{"no_newline_before_hanging_up", focused("4242").substr(0, focused("4242").size() - 1),
                   no_window, true},
        reply_case{"nested_far_too_deep", "{\"Ok\":" + test::nested_arrays(5000) + "}\n", no_window},
        reply_case{"longer_than_any_reply",
                   "{\"Ok\":{\"FocusedWindow\":{\"pid\":4242,\"title\":\"" + std::string(std::size_t{2} << 20U, 'x') +
                       "\"}}}\n",
                   no_window},
        reply_case{"hangs_up_unanswered", "", no_window, true}),
    [](const testing::TestParamInfo<reply_case>& info) { return info.param.name; });

// For a window of an X program, niri names xwayland-satellite, the X window
// manager it starts. When niri's pid is the one the X server recorded for
// the holder of its window-manager selection, the X server names the owner;
// no other pid, and no window's claim, makes it so.
class niri_x_windows : public testing::Test {
protected:
    struct x_client {
        std::unique_ptr<test::background> process;
        std::string window;
        std::string pid;
    };

    static x_client start(const std::string& display, const strings& args)
    {
        x_client c;
        strings argv = {X11_CLIENT};
        argv.insert(argv.end(), args.begin(), args.end());
        c.process = std::make_unique<test::background>(test::command{argv, {"DISPLAY=" + display}});
        std::istringstream line(c.process->read_line());
        line >> c.window >> c.pid;
        EXPECT_EQ(c.pid, std::to_string(c.process->pid())) << "the X client did not start";
        return c;
    }

    std::string fgpid_with_niri_naming(const std::string& niri_pid, const std::string& display)
    {
        test::stand_in niri(socket_, focused(niri_pid), request.size(), true);
        test::outcome result = fgpid(socket_, {"DISPLAY=" + display});
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(niri.request(), request);
        return result.out;
    }

    test::temp_dir dir_{"fgpid-niri-x"};
    std::string socket_ = dir_.path() + "/niri.sock";
};

TEST_F(niri_x_windows, the_x_server_answers_only_for_the_window_managers_own_pid)
{
    ASSERT_FALSE(test::find_program("Xvfb").empty()) << "Xvfb is not installed";
    test::xvfb x_server;
    ASSERT_FALSE(x_server.display().empty()) << "Xvfb did not start";
    const std::string& display = x_server.display();
    x_client satellite = start(display, {"wm-selection"});
    // The X window focused and named active, as xwayland-satellite does for
    // the window niri focuses; it claims a pid of its own choosing.
    x_client program = start(display, {"window", "--focus", "--activate", "--pid", "4343", "--machine", "self"});
    ASSERT_FALSE(satellite.pid.empty());
    ASSERT_FALSE(program.pid.empty());

    struct niri_case {
        const char* what;
        std::string niri_pid;
        std::string out;
    };
    const niri_case cases[] = {
        {"the window manager's pid", satellite.pid, program.pid + "\n"},
        {"another client's pid", "4242", "4242\n"},
        {"the pid the focused window claims", "4343", "4343\n"},
        {"the pid of the focused window's own client", program.pid, program.pid + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fgpid_with_niri_naming(c.niri_pid, display), c.out);
    }

    // A window that claims the window manager's pid is not the window
    // manager: with the focus on it, niri's pid for another client stands.
    x_client pretender =
        start(display, {"window", "--focus", "--activate", "--pid", satellite.pid, "--machine", "self"});
    EXPECT_EQ(fgpid_with_niri_naming("4242", display), "4242\n");
    EXPECT_EQ(fgpid_with_niri_naming(satellite.pid, display), pretender.pid + "\n");

    // No one holds the selection any more: niri's pid stands, whoever it names.
    // The X server lets the selection go once it has read the hang-up of
    // the client that held it, which may come after the client's end.
    const std::string gone = satellite.pid;
    satellite.process.reset();
    EXPECT_TRUE(test::eventually([&] {
        return test::run({{X11_CLIENT, "selection-owner"}, {"DISPLAY=" + display}}).out == "0\n";
    })) << "the window-manager selection is still held";
    EXPECT_EQ(fgpid_with_niri_naming(gone, display), gone + "\n");
}

TEST_F(niri_x_windows, without_a_record_niris_pid_stands)
{
    ASSERT_FALSE(test::find_program("Xvfb").empty()) << "Xvfb is not installed";
    // An X server without X-Resource records no pids: the window manager's
    // pid cannot be told, and no claim stands in for it.
    test::xvfb x_server({"-extension", "X-Resource"});
    ASSERT_FALSE(x_server.display().empty()) << "Xvfb did not start";
    x_client satellite = start(x_server.display(), {"wm-selection"});
    x_client program = start(x_server.display(), {"window", "--focus", "--pid", satellite.pid, "--machine", "self"});
    ASSERT_FALSE(program.pid.empty());
    EXPECT_EQ(fgpid_with_niri_naming(satellite.pid, x_server.display()), satellite.pid + "\n");

    // Nor without an X server at all.
    test::stand_in niri(socket_, focused(satellite.pid), request.size(), true);
    EXPECT_EQ(fgpid(socket_).out, satellite.pid + "\n");
}

// The compositors whose variables are set answer first, in a fixed order;
// a variable that names nothing that answers falls through.
TEST(desktop_order, a_variable_that_names_nothing_falls_through)
{
    ASSERT_FALSE(test::find_program("Xvfb").empty()) << "Xvfb is not installed";
    test::focused_x_window x_desktop(X11_CLIENT);
    ASSERT_TRUE(x_desktop.ready()) << "Xvfb or the fixture window did not start";
    test::temp_dir dir{"fgpid-order"};
    const std::string niri_socket = dir.path() + "/niri.sock";
    const std::string nowhere = dir.path() + "/nothing-here.sock";
    const strings dead_others = {"SWAYSOCK=" + nowhere, "HYPRLAND_INSTANCE_SIGNATURE=none",
                                 "XDG_RUNTIME_DIR=" + dir.path()};
    {
        test::stand_in niri(niri_socket, focused("5151"), request.size(), true);
        strings env = dead_others;
        env.push_back("DISPLAY=" + x_desktop.display());
        EXPECT_EQ(fgpid(niri_socket, env).out, "5151\n");
    }
    // With no compositor answering, the X server's answer stands.
    strings env = dead_others;
    env.push_back("DISPLAY=" + x_desktop.display());
    EXPECT_EQ(fgpid(nowhere, env).out, x_desktop.pid() + "\n");
}

}  // namespace
