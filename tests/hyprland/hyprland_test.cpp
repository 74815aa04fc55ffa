// fgpid in Hyprland sessions. Hyprland cannot run here (it wants a GPU render
// node), so a stand-in serves its request socket as Hyprland's IPC does: one
// request a connection, the reply up to the end of the connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "support/stand_in.hpp"
#include "support/x11/xvfb.hpp"

namespace {

using strings = std::vector<std::string>;

const std::string request = "j/activewindow";
// The newline belongs to it, because it is compared with the whole of standard output.
// expect_answer also takes the expected exit status from it.
const std::string no_window = "No active window\n";

// Nothing of the caller's desktop leaks in.
strings clean_session()
{
    // Bare names here, without a value. The tests append NAME=value entries after them, so a
    // variable such as DISPLAY can stand in the list twice, the one with the value last.
    return {"SWAYSOCK", "NIRI_SOCKET", "HYPRLAND_INSTANCE_SIGNATURE", "DISPLAY", "WAYLAND_DISPLAY"};
}

// Hyprland's activewindow reply, in its own member order, for a window.
std::string active_window(const std::string& pid, const std::string& xwayland = "false")
{
    // Both arguments are pasted in as raw JSON, unquoted, so a case can put any token in the pid's
    // place: null, 42.5, or a string if the caller brings the quotes.
    return R"({"address":"0x55d0c1c5e2a0","mapped":true,"hidden":false,"at":[10,10],"size":[1004,748],)"
           R"("workspace":{"id":1,"name":"1"},"floating":false,"pseudo":false,"monitor":0,"class":"foot",)"
           R"("title":"~","initialClass":"foot","initialTitle":"foot","pid":)" +
           pid + R"(,"xwayland":)" + xwayland +
           R"(,"pinned":false,"fullscreen":0,"fullscreenClient":0,"grouped":[],"tags":[],"swallowing":"0x0",)"
           R"("focusHistoryID":0})";
}

// The name becomes part of the test's name, so it has to be unique in the list and made of
// letters, digits and underscores only.
struct reply_case {
    const char* name;
    std::string reply;
    std::string out;
};

// googletest finds this by argument-dependent lookup, so it must stay in reply_case's namespace.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const reply_case& c, std::ostream* os)
{
    *os << c.name;
}

// A Hyprland instance of the test's own: $XDG_RUNTIME_DIR/hypr/SIGNATURE/.socket.sock.
class hyprland_session {
public:
    explicit hyprland_session(std::string signature = "fgpid_test_1700000000_1234") : signature_(std::move(signature))
    {
        std::filesystem::create_directories(socket_dir());
    }
    std::string socket_dir() const { return runtime_.path() + "/hypr/" + signature_; }
    std::string socket() const { return socket_dir() + "/.socket.sock"; }
    strings env(strings more = {}) const
    {
        strings all = clean_session();
        all.push_back("XDG_RUNTIME_DIR=" + runtime_.path());
        all.push_back("HYPRLAND_INSTANCE_SIGNATURE=" + signature_);
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
    const std::string& runtime_dir() const { return runtime_.path(); }

private:
    test::temp_dir runtime_{"fgpid-hypr"};
    std::string signature_;
};

void expect_answer(const test::outcome& result, const std::string& out)
{
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, "");
    // Finding no window is exit status 1, an answer is 0: "4242\n" expects 0.
    EXPECT_EQ(result.exit_status, out == no_window ? 1 : 0);
}

class hyprland_socket : public testing::TestWithParam<reply_case> {};

TEST_P(hyprland_socket, every_reply_is_checked)
{
    hyprland_session session;
    test::stand_in hyprland(session.socket(), GetParam().reply, request.size());
    test::outcome result = test::run({{FGPID}, session.env()});
    expect_answer(result, GetParam().out);
    // Checked for the refused replies too: fgpid must have asked properly before it turned the
    // answer down.
    EXPECT_EQ(hyprland.request(), request);
}

// The largest pid taken is 4294967295 (2^32 - 1); one more is refused. The truncated reply stops
// inside the initialClass key, before any pid. The trailing, deeply nested and oversized ones (2
// MiB of title) do carry a readable 4242 near the front or middle, so they fail if fgpid takes the
// pid without judging the whole reply.
INSTANTIATE_TEST_SUITE_P(
    replies, hyprland_socket,
    testing::Values(
        reply_case{"active_window", active_window("4242"), "4242\n"},
        reply_case{"largest_pid", active_window("4294967295"), "4294967295\n"},
        reply_case{"no_active_window", "{}", no_window},
        reply_case{"pid_zero", active_window("0"), no_window},
        reply_case{"pid_negative", active_window("-1"), no_window},
        reply_case{"pid_fractional", active_window("42.5"), no_window},
        reply_case{"pid_a_string", active_window("\"42\""), no_window},
        reply_case{"pid_null", active_window("null"), no_window},
        reply_case{"pid_beyond_32_bits", active_window("4294967296"), no_window},
        reply_case{"pid_missing", R"({"address":"0x1","class":"foot"})", no_window},
        reply_case{"pid_only_in_a_member", R"({"address":"0x1","workspace":{"id":1,"pid":4242}})", no_window},
        reply_case{"not_an_object", R"([{"pid":4242}])", no_window},
        reply_case{"not_json", "unknown request", no_window},
        reply_case{"truncated", active_window("4242").substr(0, 200), no_window},
        reply_case{"trailing_bytes", active_window("4242") + "}", no_window},
        reply_case{"nested_far_too_deep", R"({"pid":4242,"grouped":)" + test::nested_arrays(5000) + "}", no_window},
        reply_case{"larger_than_any_reply",
                   R"({"pid":4242,"title":")" + std::string(std::size_t{2} << 20U, 'x') + "\"}", no_window},
        reply_case{"hangs_up_unanswered", "", no_window}),
    [](const testing::TestParamInfo<reply_case>& info) { return info.param.name; });

TEST(hyprland, an_xwayland_window_is_the_x_servers_to_name)
{
    // Hyprland's pid for an X window is what the X window says of itself
    // (4242 here): the X server's record of the active X window counts
    // instead, but only while it is the window Hyprland named (one that
    // claims what Hyprland said).
    ASSERT_FALSE(test::find_program("Xvfb").empty()) << "Xvfb is not installed";
    test::focused_x_window x_desktop(X11_CLIENT, {"--pid", "4242", "--machine", "self"});
    ASSERT_TRUE(x_desktop.ready()) << "Xvfb or the fixture window did not start";
    hyprland_session session;
    // With xwayland true, 4242 matches the X window's claim, so the fixture's real pid is printed.
    // With false, Hyprland's 4242 stands although DISPLAY is set. 5555 matches no claim of the
    // active X window, so there is no answer.
    const std::tuple<const char*, const char*, std::string> cases[] = {
        {"4242", "true", x_desktop.pid() + "\n"},
        {"4242", "false", "4242\n"},
        {"5555", "true", no_window},  // another X window than the one the X server names
    };
    for (const auto& [pid, xwayland, expected] : cases) {
        SCOPED_TRACE(std::string(pid) + " " + xwayland);
        test::stand_in hyprland(session.socket(), active_window(pid, xwayland), request.size());
        expect_answer(test::run({{FGPID}, session.env({"DISPLAY=" + x_desktop.display()})}), expected);
    }
}

TEST(hyprland, the_socket_before_0_40_is_tried_when_the_runtime_one_is_absent)
{
    // /tmp/hypr is shared by the whole machine, so the process id keeps runs at the same time
    // apart.
    const std::string signature = "fgpid_test_legacy_" + std::to_string(getpid());
    const std::string legacy_dir = "/tmp/hypr/" + signature;
    std::filesystem::create_directories(legacy_dir);
    {
        // The same signature as the folder in /tmp, so only the missing socket sends fgpid on to
        // that one.
        hyprland_session session(signature);  // its runtime folder has no socket
        test::stand_in hyprland(legacy_dir + "/.socket.sock", active_window("777"), request.size());
        expect_answer(test::run({{FGPID}, session.env()}), "777\n");
        EXPECT_EQ(hyprland.request(), request);
    }
    std::filesystem::remove_all(legacy_dir);
}

TEST(hyprland, a_signature_that_is_a_path_is_refused)
{
    // A socket that would answer, reachable only by climbing out of hypr/.
    test::temp_dir runtime{"fgpid-hypr-escape"};
    // The folder x must exist, or the system could not resolve x/../../elsewhere at all and the
    // case would pass without testing anything.
    std::filesystem::create_directories(runtime.path() + "/hypr/x");
    std::filesystem::create_directories(runtime.path() + "/elsewhere");
    for (const std::string& signature : {std::string("../elsewhere"), std::string("x/../../elsewhere"),
                                         std::string(".."), std::string("."), std::string()}) {
        SCOPED_TRACE(signature);
        // Where each signature would lead if it were simply joined to the path: ".." gives
        // hypr/../.socket.sock, directly in the runtime folder, while "../elsewhere" climbs out to
        // elsewhere/.socket.sock.
        const std::string socket = signature.empty() || signature == "." || signature == ".."
                                       ? runtime.path() + "/hypr/" + signature + "/.socket.sock"
                                       : runtime.path() + "/elsewhere/.socket.sock";
        test::stand_in lure(socket, active_window("4242"), request.size());
        // Built by hand, since hyprland_session would create folders from the signature in a
        // runtime folder of its own.
        strings env = clean_session();
        env.push_back("XDG_RUNTIME_DIR=" + runtime.path());
        env.push_back("HYPRLAND_INSTANCE_SIGNATURE=" + signature);
        expect_answer(test::run({{FGPID}, env}), no_window);
        EXPECT_EQ(lure.request(), "");
    }
}

}  // namespace
