// fgpid in Wayfire sessions, on a stand-in of Wayfire's IPC socket: every
// message a 4-byte little-endian length, then JSON. The real Wayfire is in
// wayfire_session_test (it runs in script/wayfire's Debian unstable root).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/wayfire/wayfire_session.hpp"
#include "support/stand_in.hpp"
#include "support/x11/xvfb.hpp"

namespace {

using strings = std::vector<std::string>;

const std::string no_window = "No active window\n";

using test::framed;
using test::framed_as;

const std::string request = framed(R"({"method":"window-rules/get-focused-view","data":{}})");

// A view as Wayfire 0.10 describes it, its pid as given.
std::string view(const std::string& pid, const std::string& title = "foot")
{
    return R"({"id":7,"pid":)" + pid + R"(,"title":")" + title +
           R"(","app-id":"foot","base-geometry":{"x":0,"y":0,"width":640,"height":480},"parent":-1,)"
           R"("geometry":{"x":320,"y":120,"width":640,"height":480},"bbox":{"x":320,"y":120,"width":640,)"
           R"("height":480},"output-id":1,"output-name":"HEADLESS-1","last-focus-timestamp":1734567890123,)"
           R"("role":"toplevel","mapped":true,"layer":"workspace","tiled-edges":0,"fullscreen":false,)"
           R"("minimized":false,"activated":true,"sticky":false,"wset-index":1,"min-size":{"width":0,)"
           R"("height":0},"max-size":{"width":0,"height":0},"focusable":true,"type":"toplevel"})";
}

std::string focused(const std::string& pid)
{
    return framed(R"({"result":"ok","info":)" + view(pid) + "}");
}

struct reply_case {
    const char* name;
    std::string reply;
    std::string out;  // "X11": the X server's answer, as when Wayfire is not there
    bool hangs_up = false;  // Wayfire itself keeps the connection open
};

void PrintTo(const reply_case& c, std::ostream* os)
{
    *os << c.name;
}

// The environment of a session whose Wayfire socket is found by env alone.
strings session(const strings& env)
{
    strings all = {"SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE", "NIRI_SOCKET", "DBUS_SESSION_BUS_ADDRESS",
                   "_WAYFIRE_SOCKET", "WAYFIRE_SOCKET", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DISPLAY"};
    all.insert(all.end(), env.begin(), env.end());
    return all;
}

class wayfire_socket : public testing::TestWithParam<reply_case> {};

TEST_P(wayfire_socket, every_reply_is_checked)
{
    // An X desktop with an active window, too: a bad reply must not be
    // mistaken for a socket that is not Wayfire's.
    ASSERT_FALSE(test::find_program("Xvfb").empty()) << "Xvfb is not installed";
    test::focused_x_window x_desktop(X11_CLIENT);
    ASSERT_TRUE(x_desktop.ready()) << "Xvfb or the fixture window did not start";
    const reply_case& c = GetParam();
    const std::string expected = c.out == "X11" ? x_desktop.pid() + "\n" : c.out;

    test::temp_dir dir{"fgpid-wayfire"};
    const std::string socket = dir.path() + "/wayfire.sock";
    test::stand_in wayfire(socket, c.reply, request.size(), !c.hangs_up);
    test::outcome result = test::run({{FGPID}, session({"WAYFIRE_SOCKET=" + socket, "DISPLAY=" + x_desktop.display()})});
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, expected == no_window ? 1 : 0);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(wayfire.request(), request);
}

INSTANTIATE_TEST_SUITE_P(
    replies, wayfire_socket,
    testing::Values(
        reply_case{"focused_view", focused("4242"), "4242\n"},
        reply_case{"largest_pid", focused("4294967295"), "4294967295\n"},
        reply_case{"then_hangs_up", focused("4243"), "4243\n", true},
        reply_case{"title_in_utf8", framed(R"({"result":"ok","info":)" + view("4244", "na\xc3\xafve \xe2\x80\x94") + "}"),
                   "4244\n"},
        reply_case{"nothing_focused", framed(R"({"result":"ok","info":null})"), no_window},
        // A view not yet mapped carries -1.
        reply_case{"pid_not_known_yet", focused("-1"), no_window},
        reply_case{"pid_zero", focused("0"), no_window},
        reply_case{"pid_beyond_32_bits", focused("4294967296"), no_window},
        reply_case{"pid_a_string", focused("\"4242\""), no_window},
        reply_case{"pid_fractional", focused("42.5"), no_window},
        reply_case{"pid_null", focused("null"), no_window},
        reply_case{"pid_missing", framed(R"({"result":"ok","info":{"id":7,"title":"foot"}})"), no_window},
        reply_case{"pid_beside_the_view", framed(R"({"result":"ok","pid":4242,"info":{"id":7}})"), no_window},
        reply_case{"pid_deeper_in_the_view",
                   framed(R"({"result":"ok","info":{"id":7,"base-geometry":{"pid":4242}}})"), no_window},
        reply_case{"an_error", framed(R"({"error":"No such method found!"})"), no_window},
        reply_case{"result_not_ok", framed(R"({"result":"error","info":)" + view("4242") + "}"), no_window},
        reply_case{"result_missing", framed(R"({"info":)" + view("4242") + "}"), no_window},
        reply_case{"info_missing", framed(R"({"result":"ok"})"), no_window},
        reply_case{"info_a_string", framed(R"({"result":"ok","info":"foot"})"), no_window},
        reply_case{"info_a_list", framed(R"({"result":"ok","info":[)" + view("4242") + "]}"), no_window},
        reply_case{"not_an_object", framed("[1,2,3]"), no_window},
        reply_case{"not_json", framed("hello, this is not Wayfire"), no_window},
        // What Wayfire 0.10 sends for a view whose title is not UTF-8.
        reply_case{"empty_message", framed(""), no_window},
        reply_case{"two_values", framed(R"({"result":"ok","info":null}{})"), no_window},
        reply_case{"not_utf_8", framed(R"({"result":"ok","info":)" + view("4242", "caf\xe9") + "}"), no_window},
        reply_case{"a_nul_inside", framed(R"({"result":"ok","info":)" + view("4242", std::string("a\0b", 3)) + "}"),
                   no_window},
        reply_case{"nested_far_too_deep", framed(R"({"result":"ok","info":{"x":)" + test::nested_arrays(5000) + "}}"),
                   no_window},
        // The length says less than the JSON that follows: the message ends
        // inside it.
        reply_case{"length_short_of_the_json",
                   framed_as(20, R"({"result":"ok","info":)" + view("4242") + "}"), no_window},
        reply_case{"length_beyond_what_comes", framed_as(4096, R"({"result":"ok","info":)" + view("4242") + "}"),
                   no_window, true},
        reply_case{"length_beyond_what_comes_and_silence",
                   framed_as(4096, R"({"result":"ok","info":)" + view("4242") + "}"), no_window},
        reply_case{"length_beyond_wayfires_bound",
                   framed_as((1U << 20U) + 1, R"({"result":"ok","info":)" + view("4242") + "}"), no_window},
        reply_case{"length_of_4_gib", framed_as(0xFFFFFFFFU, "{"), no_window},
        reply_case{"length_big_endian",
                   [] {
                       std::string little = focused("4242");
                       std::swap(little[0], little[3]);
                       std::swap(little[1], little[2]);
                       return little;
                   }(),
                   no_window},
        reply_case{"header_cut_short", std::string("\x1c\x00", 2), no_window, true},
        // A socket that takes the request and hangs up unanswered is not Wayfire.
        reply_case{"hangs_up_silently", "", "X11", true}),
    [](const testing::TestParamInfo<reply_case>& info) { return info.param.name; });

// A reply that comes a byte at a time is read as it comes.
TEST(wayfire_socket_paced, a_reply_in_one_byte_pieces)
{
    test::temp_dir dir{"fgpid-wayfire-paced"};
    const std::string socket = dir.path() + "/wayfire.sock";
    const std::string reply = framed(R"({"result":"ok","info":{"pid":4246}})");
    test::stand_in wayfire(socket, reply, request.size(), true, std::chrono::milliseconds(1));
    test::outcome result = test::run({{FGPID}, session({"WAYFIRE_SOCKET=" + socket})});
    EXPECT_EQ(result.out, "4246\n");
    EXPECT_EQ(wayfire.request(), request);
}

// A reply that never ends is given up at the run's deadline, and a socket
// that says nothing at all in time is not Wayfire: the X server answers.
TEST(wayfire_socket_silent, the_deadline_holds)
{
    test::run_ahead();  // the run is timed from outside
    ASSERT_FALSE(test::find_program("Xvfb").empty()) << "Xvfb is not installed";
    test::focused_x_window x_desktop(X11_CLIENT);
    ASSERT_TRUE(x_desktop.ready()) << "Xvfb or the fixture window did not start";
    test::temp_dir dir{"fgpid-wayfire-silent"};
    const std::string socket = dir.path() + "/wayfire.sock";
    struct silent_case {
        const char* what;
        std::string reply;
        std::string out;
    };
    for (const silent_case& c : {
             silent_case{"silent", "", x_desktop.pid() + "\n"},
             silent_case{"trickling", focused("4242"), no_window},
         }) {
        SCOPED_TRACE(c.what);
        test::stand_in wayfire(socket, c.reply, request.size(), true, std::chrono::milliseconds(c.reply.empty() ? 0 : 100));
        test::outcome result =
            test::run({{FGPID}, session({"WAYFIRE_SOCKET=" + socket, "DISPLAY=" + x_desktop.display()})});
        EXPECT_EQ(result.out, c.out);
        EXPECT_LT(result.elapsed, std::chrono::milliseconds(3500));
    }
}

// Where fgpid looks for the socket: the variables first, then the names
// Wayfire 0.10 and 0.9 give it for the Wayland display. The first that
// accepts a connection is asked.
TEST(wayfire_socket_names, each_name_wayfire_gives_it)
{
    test::temp_dir dir{"fgpid-wayfire-names"};
    const std::string& runtime = dir.path();
    const std::string display = "fgpid-test-" + std::to_string(getpid());
    const std::string preset = runtime + "/preset.sock";
    const std::string exported = runtime + "/exported.sock";
    const std::string of_0_10 = runtime + "/wayfire-" + display + "-.socket";
    const std::string of_0_9 = "/tmp/wayfire-" + display + ".socket";
    const std::string nowhere = runtime + "/nothing-here.sock";
    struct name_case {
        const char* what;
        strings listening;  // each answers with a pid of its own: 100 + its place here
        strings env;
        std::string out;
    };
    const name_case cases[] = {
        {"_WAYFIRE_SOCKET", {preset}, {"_WAYFIRE_SOCKET=" + preset}, "100\n"},
        {"WAYFIRE_SOCKET", {exported}, {"WAYFIRE_SOCKET=" + exported}, "100\n"},
        {"0.10's name in the runtime folder", {of_0_10}, {"WAYLAND_DISPLAY=" + display, "XDG_RUNTIME_DIR=" + runtime},
         "100\n"},
        {"0.9's name in /tmp", {of_0_9}, {"WAYLAND_DISPLAY=" + display, "XDG_RUNTIME_DIR=" + runtime}, "100\n"},
        {"0.9's name without a runtime folder", {of_0_9}, {"WAYLAND_DISPLAY=" + display}, "100\n"},
        {"_WAYFIRE_SOCKET before WAYFIRE_SOCKET", {preset, exported},
         {"_WAYFIRE_SOCKET=" + preset, "WAYFIRE_SOCKET=" + exported}, "100\n"},
        {"WAYFIRE_SOCKET before the names", {exported, of_0_10, of_0_9},
         {"WAYFIRE_SOCKET=" + exported, "WAYLAND_DISPLAY=" + display, "XDG_RUNTIME_DIR=" + runtime}, "100\n"},
        {"0.10's name before 0.9's", {of_0_10, of_0_9},
         {"WAYLAND_DISPLAY=" + display, "XDG_RUNTIME_DIR=" + runtime}, "100\n"},
        {"a variable naming nothing", {of_0_10},
         {"WAYFIRE_SOCKET=" + nowhere, "WAYLAND_DISPLAY=" + display, "XDG_RUNTIME_DIR=" + runtime}, "100\n"},
        {"variables set empty", {of_0_10},
         {"_WAYFIRE_SOCKET=", "WAYFIRE_SOCKET=", "WAYLAND_DISPLAY=" + display, "XDG_RUNTIME_DIR=" + runtime}, "100\n"},
        {"no name at all", {of_0_10, of_0_9}, {"XDG_RUNTIME_DIR=" + runtime}, no_window},
        {"a display that is a path", {runtime + "/wayfire-" + runtime + "/" + display + "-.socket"},
         {"WAYLAND_DISPLAY=" + runtime + "/" + display, "XDG_RUNTIME_DIR=" + runtime}, no_window},
        {"a runtime folder that is no path", {"wayfire-" + display + "-.socket"},
         {"WAYLAND_DISPLAY=" + display, "XDG_RUNTIME_DIR=."}, no_window},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<test::stand_in>> wayfires;
        for (std::size_t i = 0; i < c.listening.size(); ++i) {
            std::filesystem::create_directories(std::filesystem::path(c.listening[i]).parent_path().empty()
                                                    ? std::filesystem::path(".")
                                                    : std::filesystem::path(c.listening[i]).parent_path());
            wayfires.push_back(std::make_unique<test::stand_in>(c.listening[i], focused(std::to_string(100 + i)),
                                                                 request.size(), true));
        }
        test::command fgpid{{FGPID}, session(c.env)};
        fgpid.cwd = runtime;
        test::outcome result = test::run(fgpid);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
    }
}

// A socket whose listener is another user's is not this user's Wayfire,
// wherever it is (/tmp is everyone's): fgpid asks the next desktop.
TEST(wayfire_socket_owner, another_users_socket_is_not_here)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "running fgpid as another user needs root";
    }
    ASSERT_FALSE(test::find_program("setpriv").empty()) << "setpriv is not installed";
    test::temp_dir dir{"fgpid-wayfire-owner"};
    // Everyone may reach the socket and run the copy of fgpid: only the
    // listener's user tells them apart.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string fgpid = dir.path() + "/fgpid";
    std::filesystem::copy_file(FGPID, fgpid);
    const std::string socket = dir.path() + "/wayfire.sock";
    struct owner_case {
        const char* who;
        strings as;
        std::string out;
    };
    for (const owner_case& c : {
             owner_case{"the listener's own user", {}, "4242\n"},
             owner_case{"another user", {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"}, no_window},
         }) {
        SCOPED_TRACE(c.who);
        test::stand_in wayfire(socket, focused("4242"), request.size(), true);
        ASSERT_EQ(chmod(socket.c_str(), 0777), 0);
        strings argv = c.as;
        argv.push_back(fgpid);
        test::command run{argv, session({"WAYFIRE_SOCKET=" + socket})};
        run.cwd = dir.path();
        test::outcome result = test::run(run);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
    }
}

// Wayfire comes after niri in the order, before the X server.
TEST(wayfire_order, after_niri_before_the_x_server)
{
    ASSERT_FALSE(test::find_program("Xvfb").empty()) << "Xvfb is not installed";
    test::focused_x_window x_desktop(X11_CLIENT);
    ASSERT_TRUE(x_desktop.ready()) << "Xvfb or the fixture window did not start";
    test::temp_dir dir{"fgpid-wayfire-order"};
    const std::string wayfire_socket = dir.path() + "/wayfire.sock";
    const std::string niri_socket = dir.path() + "/niri.sock";
    const strings both = {"WAYFIRE_SOCKET=" + wayfire_socket, "DISPLAY=" + x_desktop.display()};
    {
        test::stand_in wayfire(wayfire_socket, focused("5252"), request.size(), true);
        EXPECT_EQ(test::run({{FGPID}, session(both)}).out, "5252\n");
        test::stand_in niri(niri_socket, R"({"Ok":{"FocusedWindow":{"id":1,"pid":5151}}})" "\n", 16, true);
        strings with_niri = both;
        with_niri.push_back("NIRI_SOCKET=" + niri_socket);
        EXPECT_EQ(test::run({{FGPID}, session(with_niri)}).out, "5151\n");
    }
    EXPECT_EQ(test::run({{FGPID}, session(both)}).out, x_desktop.pid() + "\n");
}

}  // namespace
