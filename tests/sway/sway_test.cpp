// fgpid in sway sessions: a real headless sway with real Wayland clients,
// and stand-in sockets that answer the way a broken or hostile one might.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/stand_in.hpp"
#include "support/sway/sway_session.hpp"
#include "support/x11/xvfb.hpp"

namespace {

using strings = std::vector<std::string>;
using test::sway_header;
using test::sway_message;

// Each test gets a sway of its own: googletest builds a new fixture object per test, SetUp fills
// session_, and the session goes with the fixture. An ASSERT that fails in SetUp keeps the test
// body from running, so bodies use session_ without checking it.
class sway : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"sway", "swaymsg", "foot", "setpriv"}) {
            ASSERT_FALSE(test::find_program(program).empty()) << program << " is not installed";
        }
        // With Xwayland off, the windows in these tests belong to native Wayland clients.
        session_ = std::make_unique<test::sway_session>("xwayland disable\n");
        ASSERT_TRUE(session_->ready()) << "sway did not start";
    }

    test::outcome fgpid()
    {
        return test::run({{FGPID}, session_->fgpid_env()});
    }

    // sway maps and focuses a new window a moment after the client starts.
    test::outcome fgpid_once_it_says(const std::string& expected)
    {
        test::outcome result;
        // Up to 500 tries with 20 ms between them: it gives up after ten seconds of sleep plus the
        // time the runs take. Only the output is compared; errors and exit status are left to the
        // caller.
        for (int tries = 0; tries < 500; ++tries) {
            result = fgpid();
            if (result.out == expected) {
                break;
            }
            test::sleep_for(std::chrono::milliseconds(20));
        }
        // After giving up this is the last run's outcome, so the caller's own check fails with
        // what fgpid really printed.
        return result;
    }

    // Output, errors and status all come from the one run that the polling returned. Running fgpid
    // again for each check could catch a different focus.
    void expect_pid(const std::string& pid)
    {
        test::outcome result = fgpid_once_it_says(pid + "\n");
        EXPECT_EQ(result.out, pid + "\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_status, 0);
    }

    std::unique_ptr<test::sway_session> session_;
};

TEST_F(sway, the_focused_window_gives_its_clients_pid)
{
    // No polling here: no window has been opened yet, so the very first answer counts.
    test::outcome empty = fgpid();
    EXPECT_EQ(empty.out, "No active window\n");
    EXPECT_EQ(empty.err, "");
    EXPECT_EQ(empty.exit_status, 1);

    // The first terminal is seen focused before the second one starts. Opened together, they could
    // map in either order, and the focus would be left to chance.
    std::string first = session_->open_terminal();
    expect_pid(first);
    std::string second = session_->open_terminal();
    expect_pid(second);

    // Focus returns to the older window, so an answer that merely followed the newest window would
    // fail here.
    ASSERT_TRUE(session_->swaymsg({"[pid=" + first + "]", "focus"}));
    expect_pid(first);

    // An empty workspace in front again.
    ASSERT_TRUE(session_->swaymsg({"workspace", "9"}));
    // Both terminals are still open on the other workspace, so this answer has to come from the
    // focus and not from a lack of windows.
    test::outcome elsewhere = fgpid_once_it_says("No active window\n");
    EXPECT_EQ(elsewhere.out, "No active window\n");
    EXPECT_EQ(elsewhere.exit_status, 1);
}

// A GET_TREE reply whose header claims a length other than what follows.
std::string message_claiming(std::uint32_t length, const std::string& payload)
{
    // The payload goes out as given, unchecked against length. The cases below claim 4096 bytes
    // and send 13, or claim 0xffffffff and send one.
    return sway_header(4, length) + payload;
}

std::string tree_reply(const std::string& json)
{
    // The framing is in order here, so a case built on this tests what fgpid makes of the JSON
    // alone.
    return sway_message(4, json);
}

// A tree in sway's shape with the given focused node in a workspace.
std::string tree_with(const std::string& focused_node)
{
    // The node is pasted into floating_nodes, beside a tiled window with pid 11 that is not
    // focused: a search that skips floating windows finds nothing, and one that ignores the focus
    // says 11. The text goes in as it is, so it may hold several objects separated by commas, as
    // one case below does.
    return R"({"id":1,"type":"root","focused":false,"nodes":[{"id":3,"type":"output","focused":false,"nodes":[)"
           R"({"id":4,"type":"workspace","focused":false,"nodes":[{"id":5,"type":"con","focused":false,"pid":11,)"
           R"("nodes":[]}],"floating_nodes":[)" +
           focused_node + "]}]}]}";
}

// Wraps one focused window, pid 321, in depth containers. Each adds an object and an array, so
// nested(40) is 81 levels of JSON, 87 once inside tree_with's six; nested(5000) comes to 10007
// there.
std::string nested(int depth)
{
    std::string open;
    std::string close;
    for (int i = 0; i < depth; ++i) {
        open += R"({"type":"con","focused":false,"nodes":[)";
        close += "]}";
    }
    return open + R"({"type":"con","focused":true,"pid":321})" + close;
}

// A focused window titled title, as a terminal sets it.
std::string titled(const std::string& title)
{
    // The title is not escaped, so a case can pass raw bytes or JSON escapes. An unescaped quote
    // or backslash in it would change the JSON around it.
    return tree_reply(tree_with(R"({"type":"con","focused":true,"pid":4242,"name":")" + title + "\"}"));
}

// A tree of count windows, the last one focused: larger than a socket's
// buffer holds, so that it arrives in pieces.
std::string tree_of(int count)
{
    // Window i has pid 1000 + i, so tree_of(2000) expects 3000, the pid at the very end. At about
    // 200 bytes a window that is some 400 KB, and a reader that stops early never reaches the
    // focused one.
    std::string windows;
    for (int i = 1; i <= count; ++i) {
        windows += R"({"id":)" + std::to_string(i + 10) + R"(,"type":"con","focused":)" +
                   (i == count ? "true" : "false") + R"(,"pid":)" + std::to_string(1000 + i) +
                   R"(,"name":"user@host: ~/src/project","rect":{"x":0,"y":25,"width":128,"height":695},)"
                   R"("nodes":[],"floating_nodes":[],"app_id":"foot","shell":"xdg_shell"})" +
                   (i == count ? "" : ",");
    }
    return R"({"id":1,"type":"root","focused":false,"nodes":[{"id":3,"type":"workspace","nodes":[)" + windows + "]}]}";
}

// The name also becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores. out is the whole expected output, except for the marker "X11", which stands for
// the X client's pid, known only at run time.
struct reply_case {
    const char* name;
    std::string reply;
    const char* out;
};

// Test names in listings say which case, not which bytes.
void PrintTo(const reply_case& c, std::ostream* os)
{
    *os << c.name;
}

class sway_socket : public testing::TestWithParam<reply_case> {};

TEST_P(sway_socket, every_reply_is_checked)
{
    // An X desktop with an active window, too: a bad sway reply must not
    // be mistaken for a socket that is not sway's.
    ASSERT_FALSE(test::find_program("Xvfb").empty()) << "Xvfb is not installed";
    test::focused_x_window x_desktop(X11_CLIENT);
    ASSERT_TRUE(x_desktop.ready()) << "Xvfb or the fixture window did not start";
    const std::string x_pid = x_desktop.pid();

    test::temp_dir dir{"fgpid-sway-socket"};
    std::string expected = std::string(GetParam().out) == "X11" ? x_pid + "\n" : GetParam().out;
    {
        std::string path = dir.path() + "/ipc.sock";
        // 14 bytes is one whole request without payload: six of magic, then four each for length
        // and type.
        test::stand_in server(path, GetParam().reply, 14);
        test::outcome result = test::run({{FGPID}, {"SWAYSOCK=" + path, "DISPLAY=" + x_desktop.display()}});
        EXPECT_EQ(result.out, expected);
        EXPECT_EQ(result.err, "");
        // A pid from either desktop means status 0; only the answer without a window means 1.
        EXPECT_EQ(result.exit_status, expected == "No active window\n" ? 1 : 0);
        const std::string& request = server.request();
        EXPECT_EQ(request, sway_message(4, "")) << "not a GET_TREE request";
    }
}

// The cases keep c_str() pointers into this string, so it has to outlive them; at namespace scope
// it lasts for the whole run.
const std::string no_window = "No active window\n";

// The pid bound is tested from both sides: 4294967295 is printed, 4294967296 gives no window.
// Likewise a reply cut off after seven bytes still counts as sway's and gives no window, while one
// of no bytes at all hands the question to X11.
INSTANTIATE_TEST_SUITE_P(
    replies, sway_socket,
    testing::Values(
        reply_case{"focused_window", tree_reply(tree_with(R"({"type":"floating_con","focused":true,"pid":4242})")),
                   "4242\n"},
        reply_case{"largest_pid", tree_reply(tree_with(R"({"type":"con","focused":true,"pid":4294967295})")),
                   "4294967295\n"},
        reply_case{"deep_but_real", tree_reply(tree_with(nested(40))), "321\n"},
        reply_case{"focused_workspace", tree_reply(R"({"type":"root","focused":false,"nodes":[{"type":"output",)"
                                                   R"("nodes":[{"type":"workspace","focused":true,"nodes":[]}]}]})"),
                   no_window.c_str()},
        reply_case{"focused_root", tree_reply(R"({"type":"root","focused":true,"nodes":[]})"), no_window.c_str()},
        reply_case{"nothing_focused", tree_reply(tree_with(R"({"type":"con","focused":false,"pid":7})")),
                   no_window.c_str()},
        reply_case{"pid_missing", tree_reply(tree_with(R"({"type":"con","focused":true})")), no_window.c_str()},
        reply_case{"pid_a_string", tree_reply(tree_with(R"({"type":"con","focused":true,"pid":"42"})")),
                   no_window.c_str()},
        reply_case{"pid_fractional", tree_reply(tree_with(R"({"type":"con","focused":true,"pid":42.5})")),
                   no_window.c_str()},
        reply_case{"pid_zero", tree_reply(tree_with(R"({"type":"con","focused":true,"pid":0})")), no_window.c_str()},
        reply_case{"pid_negative", tree_reply(tree_with(R"({"type":"con","focused":true,"pid":-5})")),
                   no_window.c_str()},
        reply_case{"pid_beyond_32_bits", tree_reply(tree_with(R"({"type":"con","focused":true,"pid":4294967296})")),
                   no_window.c_str()},
        reply_case{"title_in_utf8", titled("~/src/na\xc3\xafve \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x9a\x80"),
                   "4242\n"},
        reply_case{"title_escaped", titled(R"(\"quoted\" \u00e9 \ud83d\ude80 \\ \t)"), "4242\n"},
        reply_case{"tree_in_pieces", tree_reply(tree_of(2000)), "3000\n"},
        // Text that is not UTF-8, in the focused window's title or anywhere else.
        reply_case{"title_overlong_utf8", titled("/\xc0\xaf"), no_window.c_str()},
        reply_case{"title_utf8_surrogate", titled("\xed\xa0\x80"), no_window.c_str()},
        reply_case{"title_utf8_cut_short", titled("\xe2\x82"), no_window.c_str()},
        reply_case{"title_beyond_unicode", titled("\xf4\x90\x80\x80"), no_window.c_str()},
        reply_case{"title_lone_continuation_byte", titled("ab\x80"), no_window.c_str()},
        reply_case{"title_latin1", titled("caf\xe9"), no_window.c_str()},
        reply_case{"title_lone_escaped_surrogate", titled(R"(\ud83d)"), no_window.c_str()},
        reply_case{"other_title_not_utf8",
                   tree_reply(tree_with(R"({"type":"con","focused":true,"pid":4242},{"type":"con","name":")"
                                        "\xff\"}")),
                   no_window.c_str()},
        reply_case{"nul_in_title", titled(std::string("a\0b", 3)), no_window.c_str()},
        reply_case{"nul_after_tree", tree_reply(tree_with(R"({"type":"con","focused":true,"pid":9})") + '\0'),
                   no_window.c_str()},
        reply_case{"bytes_after_tree", tree_reply(tree_with(R"({"type":"con","focused":true,"pid":9})") + " {}"),
                   no_window.c_str()},
        reply_case{"not_json", tree_reply("hello, this is not sway"), no_window.c_str()},
        reply_case{"truncated_json", tree_reply(tree_with(R"({"type":"con","focused":true,"pid":9})").substr(0, 120)),
                   no_window.c_str()},
        reply_case{"not_an_object", tree_reply("[1,2,3]"), no_window.c_str()},
        reply_case{"nested_far_too_deep", tree_reply(tree_with(nested(5000))), no_window.c_str()},
        reply_case{"wrong_magic", sway_message(4, tree_with(R"({"type":"con","focused":true,"pid":9})"), "i3-ipX"),
                   no_window.c_str()},
        reply_case{"wrong_reply_type", sway_message(0, tree_with(R"({"type":"con","focused":true,"pid":9})")),
                   no_window.c_str()},
        reply_case{"length_beyond_cap", message_claiming(0xffffffffU, "{"), no_window.c_str()},
        reply_case{"payload_cut_short", message_claiming(4096, R"({"type":"con")"), no_window.c_str()},
        reply_case{"header_cut_short", std::string("i3-ipc\x02"), no_window.c_str()},
        // A socket that takes the request and hangs up unanswered is not sway.
        reply_case{"hangs_up_silently", std::string(), "X11"}),
    [](const testing::TestParamInfo<reply_case>& info) { return info.param.name; });

TEST(sway_socket_absent, the_x11_desktop_answers)
{
    ASSERT_FALSE(test::find_program("Xvfb").empty()) << "Xvfb is not installed";
    test::focused_x_window x_desktop(X11_CLIENT);
    ASSERT_TRUE(x_desktop.ready()) << "Xvfb or the fixture window did not start";
    const std::string x_pid = x_desktop.pid();
    test::temp_dir dir{"fgpid-sway-none"};
    // SWAYSOCK with no value, with an empty one, naming a path where nothing exists, and naming a
    // directory: none of them leads to a socket, so the X11 window's pid is expected each time.
    for (const strings& sway_env : {strings{"SWAYSOCK"}, strings{"SWAYSOCK="},
                                    strings{"SWAYSOCK=" + dir.path() + "/no-such.sock"},
                                    strings{"SWAYSOCK=" + dir.path()}}) {
        // Names the setting in a failure's message, since the checks are the same for all four.
        SCOPED_TRACE(testing::PrintToString(sway_env));
        strings env = sway_env;
        env.push_back("DISPLAY=" + x_desktop.display());
        test::outcome result = test::run({{FGPID}, env});
        EXPECT_EQ(result.out, x_pid + "\n");
        EXPECT_EQ(result.err, "");
    }
}

}  // namespace
