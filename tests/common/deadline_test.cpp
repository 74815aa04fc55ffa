// Every run ends within its deadline, whatever the desktop does: each case
// hangs somewhere else (a library's loop, a blocking open, a name lookup, a
// silent or trickling socket), and is timed from outside.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/stand_in.hpp"
#include "support/x11/xvfb.hpp"

namespace {

using strings = std::vector<std::string>;
using std::chrono::milliseconds;

// What the README promises, and what process start-up and the test's own
// polling may add to it.
constexpr milliseconds deadline{2500};
constexpr milliseconds margin{400};

strings clean_session()
{
    return {"SWAYSOCK", "NIRI_SOCKET", "HYPRLAND_INSTANCE_SIGNATURE", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"};
}

// One hanging desktop: set up, then the command that runs fgpid against it.
struct hang {
    const char* name;
    std::function<test::command(const std::string& dir)> set_up;
};

void PrintTo(const hang& h, std::ostream* os)
{
    *os << h.name;
}

test::command fgpid_with(strings changes)
{
    strings env = clean_session();
    env.insert(env.end(), changes.begin(), changes.end());
    return {{FGPID}, env};
}

// An X server that answers at once, for the cases that hang before it is asked.
const test::xvfb& live_x_server()
{
    static test::xvfb server;
    return server;
}

// The servers and stand-ins a case starts live until the case ends.
std::vector<std::shared_ptr<void>>& alive()
{
    static std::vector<std::shared_ptr<void>> objects;
    return objects;
}

std::string sway_tree()
{
    std::string tree = R"({"type":"root","focused":false,"nodes":[{"type":"con","focused":true,"pid":42}]})";
    std::string message = "i3-ipc";
    auto length = static_cast<std::uint32_t>(tree.size());
    std::uint32_t type = 4;
    message.append(reinterpret_cast<const char*>(&length), 4);
    message.append(reinterpret_cast<const char*>(&type), 4);
    return message + tree;
}

const hang hangs[] = {
    {"cookie_file_without_end",  // libXau reads /dev/zero as endless empty entries
     [](const std::string&) {
         return fgpid_with({"DISPLAY=" + live_x_server().display(), "XAUTHORITY=/dev/zero"});
     }},
    {"cookie_file_a_fifo_no_one_writes",
     [](const std::string& dir) {
         std::string fifo = dir + "/cookies";
         mkfifo(fifo.c_str(), 0600);
         return fgpid_with({"DISPLAY=" + live_x_server().display(), "XAUTHORITY=" + fifo});
     }},
    {"tcp_display_whose_name_lookup_never_returns",
     [](const std::string& dir) {
         test::command cmd = fgpid_with({"DISPLAY=fgpid-test.example:0"});
         cmd.argv = {SILENT_RESOLVER, dir, FGPID};
         return cmd;
     }},
    {"x_server_that_says_nothing",
     [](const std::string&) {
         auto display = std::make_shared<test::fake_display>();
         alive().push_back(display);
         alive().push_back(std::make_shared<test::stand_in>(display->socket(), "", 12, true));
         return fgpid_with({"DISPLAY=" + display->display()});
     }},
    {"sway_that_trickles_a_byte_a_second",
     [](const std::string& dir) {
         alive().push_back(std::make_shared<test::stand_in>(dir + "/sway.sock", sway_tree(), 14, true, milliseconds(1000)));
         return fgpid_with({"SWAYSOCK=" + dir + "/sway.sock"});
     }},
    {"hyprland_that_says_nothing",
     [](const std::string& dir) {
         std::filesystem::create_directories(dir + "/hypr/sig");
         alive().push_back(std::make_shared<test::stand_in>(dir + "/hypr/sig/.socket.sock", "", 14, true));
         return fgpid_with({"XDG_RUNTIME_DIR=" + dir, "HYPRLAND_INSTANCE_SIGNATURE=sig"});
     }},
    {"niri_that_says_nothing",
     [](const std::string& dir) {
         alive().push_back(std::make_shared<test::stand_in>(dir + "/niri.sock", "", 16, true));
         return fgpid_with({"NIRI_SOCKET=" + dir + "/niri.sock"});
     }},
};

class deadline_case : public testing::TestWithParam<hang> {
protected:
    void TearDown() override { alive().clear(); }
};

TEST_P(deadline_case, ends_with_no_active_window_in_time)
{
    test::run_ahead();  // the run is timed from outside
    ASSERT_FALSE(test::find_program("Xvfb").empty()) << "Xvfb is not installed";
    ASSERT_FALSE(live_x_server().display().empty()) << "Xvfb did not start";
    test::temp_dir dir{"fgpid-deadline"};
    test::command cmd = GetParam().set_up(dir.path());
    cmd.timeout = std::chrono::seconds(20);
    test::outcome result = test::run(cmd);
    EXPECT_EQ(result.out, "No active window\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_LT(result.elapsed, deadline + margin);
    // The case must truly hang: what ends it is the deadline, not an error.
    EXPECT_GT(result.elapsed, deadline - margin);
}

INSTANTIATE_TEST_SUITE_P(hangs, deadline_case, testing::ValuesIn(hangs),
                         [](const testing::TestParamInfo<hang>& info) { return info.param.name; });

}  // namespace
