// fgpid on X11 with no X server to ask, one that breaks or stalls, or no
// output to write to: No active window, at fgpid's deadline, or exit 1.
#include <gtest/gtest.h>

#include <string>

#include "support/process.hpp"
#include "support/stand_in.hpp"
#include "support/x11/xvfb.hpp"
#include "x11/x11.hpp"

namespace {

using namespace x11_test;

TEST_F(x11, no_display_means_no_active_window)
{
    start_display();
    const strings unreachable[] = {
        {"DISPLAY"},
        {"DISPLAY="},
        {"DISPLAY=:"},
        {"DISPLAY=not a display"},
        {"DISPLAY=:4242"},
        {"DISPLAY=" + display_->display() + ".7"},  // no such screen
    };
    // With no root property set, the focused window makes its pid the answer on the real display,
    // so "No active window" below can only come from the changed DISPLAY.
    client_window focused = open_window({"--focus"});
    ASSERT_FALSE(focused.pid.empty());
    for (const auto& changes : unreachable) {
        SCOPED_TRACE(testing::PrintToString(changes));
        expect_no_active_window(changes);
    }
}

TEST_F(x11, a_server_that_breaks_or_stalls_means_no_active_window)
{
    // fgpid() builds on env(), which dereferences display_, so a real server has to be up even
    // though each case points DISPLAY at a fake one.
    start_display();
    client_window focused = open_window({"--focus"});
    ASSERT_FALSE(focused.pid.empty());

    // A refused connection set-up: status 0, a reason, X11.0, 2 words of reason.
    const std::string refused = std::string("\0\x04\x0b\0\0\0\x02\0", 8) + std::string("nope\0\0\0\0", 8);
    struct broken {
        const char* what;
        std::string reply;
        bool stays_silent;
    };
    // The explicit length 8 keeps the NUL bytes that would otherwise end the string. In the last
    // set-up, the bytes 0x40 0 promise 64 four-byte units, 256 bytes more, and none follow.
    const broken cases[] = {
        {"hangs up unanswered", "", false},
        {"answers garbage", "this is no X server at all", false},
        {"refuses the connection", refused, false},
        {"cuts its set-up short", std::string("\x01\0\x0b\0\0\0\x40\0", 8), false},
        {"takes the connection and says nothing", "", true},
        {"starts its set-up and says no more", std::string("\x01\0\x0b\0\0\0\x40\0", 8), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::fake_display fake;
        ASSERT_FALSE(fake.display().empty()) << "no display number free";
        test::stand_in server(fake.socket(), c.reply, 12, c.stays_silent);
        test::outcome result = fgpid({"DISPLAY=" + fake.display()});
        EXPECT_EQ(result.out, "No active window\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_FALSE(result.timed_out);
        // An X client's first byte names its byte order, "l" for low byte first, as in the replies
        // above (0x0b 0 is 11). It also proves that fgpid reached the fake server.
        EXPECT_EQ(server.request().substr(0, 1), "l") << "not an X connection set-up";
    }
}

TEST_F(x11, unwritable_output_exits_1)
{
    start_display();
    // Without an active window fgpid exits 1 anyway, so there must be a pid to print for the
    // status to show the failed write.
    client_window focused = open_window({"--focus"});
    ASSERT_FALSE(focused.pid.empty());
    for (auto out : {test::output_to::dev_full, test::output_to::closed}) {
        test::outcome result = fgpid({}, out);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, "");
    }
}

}  // namespace

