// fgpid-watch in GNOME sessions: a real headless GNOME Shell with fgpid's
// extension, the focus moved by the tests' own helper extension; and a
// stand-in for what a real GNOME Shell will not send.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/dbus/desktop_session.hpp"
#include "support/process.hpp"
#include "support/stream.hpp"
#include "support/watch_start.hpp"
#include "support/x11/xvfb.hpp"

namespace {

using strings = std::vector<std::string>;
const std::string no_window = "No active window";
// A line comes in milliseconds; on a very busy machine (the under-load
// rounds, load average 60 on 15 cores) one came after more than 5 s. Only
// a test that fails waits this long.
constexpr auto a_while = std::chrono::seconds(15);

// The watch's next line, or empty if none came in a while.
std::string next(test::stream& watch)
{
    return watch.next_line(a_while).value_or("");
}

int status(test::stream& watch)
{
    return watch.exit_status().value_or(-99);
}

void require_programs()
{
    for (const char* program : {"gnome-shell", "dbus-daemon", "zenity", "gdbus", "gsettings"}) {
        ASSERT_FALSE(test::find_program(program).empty()) << program << " is not installed";
    }
}

class watch_gnome_shell : public testing::Test {
protected:
    void SetUp() override
    {
        require_programs();
        ASSERT_TRUE(session_.ready()) << session_.problem();
    }

    std::string active_now(const std::string& pid)
    {
        EXPECT_EQ(session_.fgpid_once_it_says(FGPID, pid + "\n").out, pid + "\n");
        return pid;
    }

    // A window mapped a moment ago may still take the focus once GNOME Shell
    // gets to it: the focus is moved until it stays where it was sent.
    void focus_until_it_stays(const std::string& pid)
    {
        for (int tries = 0; tries < 20; ++tries) {
            ASSERT_TRUE(session_.focus_pid(pid));
            test::sleep_for(std::chrono::milliseconds(300));
            if (test::run({{FGPID}, session_.env()}).out == pid + "\n") {
                return;
            }
        }
        FAIL() << "the focus never stayed on " << pid;
    }

    // The watch, once its first line is first_line (the rule of
    // support/watch_start); null if it is not.
    std::unique_ptr<test::stream> start_watch(const std::string& first_line)
    {
        return test::watch_from({{FGPID_WATCH}, session_.env()}, first_line, a_while);
    }

    test::installed_gnome_extension extension_;
    test::gnome_shell_session session_{extension_.data_dir(), true};
};

TEST_F(watch_gnome_shell, each_change_is_one_line_with_the_true_owner)
{
    const std::string first = active_now(session_.open_wayland_window());
    const strings objects = session_.exported_objects();
    auto watch = start_watch(first);
    ASSERT_TRUE(watch);

    const std::string second = session_.open_wayland_window();
    EXPECT_EQ(next(*watch), second);
    const std::string someone_else = std::to_string(getppid());
    for (const auto& claim : {strings{"--pid", "self", "--machine", "self"},
                              strings{"--pid", someone_else, "--machine", "self"}, strings{"--machine", "self"}}) {
        if (!session_.has_xwayland()) {
            break;  // GNOME Shell 48 outside a systemd session
        }
        SCOPED_TRACE(testing::PrintToString(claim));
        EXPECT_EQ(next(*watch), session_.open_x_window(X11_CLIENT, claim));
    }

    // Focus moved, to nothing, back, and the focused window closed.
    ASSERT_TRUE(session_.focus_pid(first));
    EXPECT_EQ(next(*watch), first);
    ASSERT_TRUE(session_.focus_pid("0"));
    EXPECT_EQ(next(*watch), no_window);
    ASSERT_TRUE(session_.focus_pid(second));
    EXPECT_EQ(next(*watch), second);
    session_.close_windows_of(second);
    std::string after = next(*watch);
    EXPECT_NE(after, second);
    EXPECT_NE(after, "");

    watch->signal(SIGTERM);
    EXPECT_EQ(status(*watch), 0);
    EXPECT_EQ(watch->err(), "");
    EXPECT_EQ(session_.exported_objects(), objects);
}

TEST_F(watch_gnome_shell, two_windows_of_one_program_are_one_line)
{
    if (!session_.has_xwayland()) {
        GTEST_SKIP() << "GNOME Shell " << session_.version() << " started no Xwayland";
    }
    const std::string other = active_now(session_.open_wayland_window());
    const std::string program = session_.open_x_window(X11_CLIENT, {"--twin"});
    focus_until_it_stays(program);
    focus_until_it_stays(other);
    auto watch = start_watch(other);
    ASSERT_TRUE(watch);
    ASSERT_TRUE(session_.focus_pid(program));
    EXPECT_EQ(next(*watch), program);
    // The helper moves the focus to the program's other window each time.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(session_.focus_pid(program));
    }
    EXPECT_TRUE(watch->quiet_for(std::chrono::milliseconds(300)));
    ASSERT_TRUE(session_.focus_pid(other));
    EXPECT_EQ(next(*watch), other);
}

TEST_F(watch_gnome_shell, the_extension_disabled_and_enabled_again)
{
    const std::string pid = active_now(session_.open_wayland_window());
    auto watch = start_watch(pid);
    ASSERT_TRUE(watch);
    ASSERT_TRUE(session_.set_extension_enabled(false));
    EXPECT_EQ(next(*watch), no_window);
    ASSERT_TRUE(session_.set_extension_enabled(true));
    EXPECT_EQ(next(*watch), pid);
    watch->signal(SIGINT);
    EXPECT_EQ(status(*watch), 0);
}

// The ways the watch sees its end.
struct ending {
    const char* name;
    void (*end)(test::stream& watch, test::gnome_shell_session& session);
    int status;
    const char* last_line;  // null for none
};

void PrintTo(const ending& e, std::ostream* os)
{
    *os << e.name;
}

class watch_gnome_shell_ends : public watch_gnome_shell, public testing::WithParamInterface<ending> {};

TEST_P(watch_gnome_shell_ends, cleanly)
{
    auto watch = start_watch(active_now(session_.open_wayland_window()));
    ASSERT_TRUE(watch);
    GetParam().end(*watch, session_);
    if (GetParam().last_line != nullptr) {
        EXPECT_EQ(next(*watch), GetParam().last_line);
    }
    EXPECT_EQ(status(*watch), GetParam().status);
    EXPECT_EQ(watch->err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    ways, watch_gnome_shell_ends,
    testing::Values(
        ending{"standard_output_closed",
               [](test::stream& watch, test::gnome_shell_session& session) {
                   watch.close_output();
                   session.open_wayland_window();
               },
               0, nullptr},
        // The type of end() takes the stream to change; these only signal it.
        // cppcheck-suppress constParameterReference
        ending{"sigint", [](test::stream& watch, test::gnome_shell_session&) { watch.signal(SIGINT); }, 0, nullptr},
        // The type of end() takes the stream to change; these only signal it.
        // cppcheck-suppress constParameterReference
        ending{"sigterm", [](test::stream& watch, test::gnome_shell_session&) { watch.signal(SIGTERM); }, 0,
               nullptr},
        // The type of end() takes the stream to change; these only signal it.
        // cppcheck-suppress constParameterReference
        ending{"sighup", [](test::stream& watch, test::gnome_shell_session&) { watch.signal(SIGHUP); }, 0, nullptr},
        ending{"gnome_shell_ends", [](test::stream&, test::gnome_shell_session& session) { session.stop_shell(); },
               1, "No active window"}),
    [](const testing::TestParamInfo<ending>& info) { return info.param.name; });

TEST_F(watch_gnome_shell, soak_of_two_thousand_changes)
{
    const std::string first = active_now(session_.open_wayland_window());
    const std::string second = active_now(session_.open_wayland_window());
    const strings objects = session_.exported_objects();
    auto watch = start_watch(second);
    ASSERT_TRUE(watch);
    for (int change = 0; change < 2000; ++change) {
        const std::string& to = change % 2 == 0 ? first : second;
        ASSERT_TRUE(session_.focus_pid(to));
        ASSERT_EQ(next(*watch), to) << "change " << change;
    }
    watch->signal(SIGTERM);
    EXPECT_EQ(status(*watch), 0);
    EXPECT_EQ(session_.exported_objects(), objects);
}

// What a real GNOME Shell will not send, from a stand-in on a bus of the test's own.
struct stand_in_case {
    const char* name;
    strings lines;  // after the first answer, 4242
    const char* err;  // what standard error says, in part
};

void PrintTo(const stand_in_case& c, std::ostream* os)
{
    *os << c.name;
}

class watch_gnome_shell_stand_in : public testing::TestWithParam<stand_in_case> {};

TEST_P(watch_gnome_shell_stand_in, only_the_owners_own_signals_count)
{
    test::run_ahead();  // the stand-in and the watch, whose first answer keeps fgpid's deadline
    test::bus_session bus("gnome-shell-stand-in");
    ASSERT_TRUE(bus.ready()) << bus.problem();
    test::background shell({{DBUS_STAND_IN, GetParam().name, "4242"}, bus.env()});
    ASSERT_EQ(shell.read_line(), "ready");
    test::stream watch({{FGPID_WATCH}, bus.env({"WAYLAND_DISPLAY=wayland-fgpid-test"})});
    EXPECT_EQ(next(watch), "4242");
    const std::string name = GetParam().name;
    if (name == "watch_replaced" || name == "watch_slow_successor") {
        shell.send(SIGUSR1);  // the name taken over once the watch has started
    }
    for (const std::string& line : GetParam().lines) {
        EXPECT_EQ(next(watch), line);
    }
    if (name == "watch_gone") {
        EXPECT_EQ(status(watch), 1);
    } else {
        watch.signal(SIGTERM);
        EXPECT_EQ(status(watch), 0);
    }
    std::string said = watch.err();
    if (GetParam().err == nullptr) {
        EXPECT_EQ(said, "");
    } else {
        EXPECT_NE(said.find(GetParam().err), std::string::npos) << said;
    }
}

INSTANTIATE_TEST_SUITE_P(
    signals, watch_gnome_shell_stand_in,
    testing::Values(stand_in_case{"watch_pushes", {"5151", "7777"}, nullptr},
                    stand_in_case{"watch_impostor", {"7777"}, nullptr},
                    stand_in_case{"watch_wrong_type", {"7777"}, nullptr},
                    stand_in_case{"watch_wrong_object", {"7777"}, nullptr},
                    stand_in_case{"watch_stale", {"7777"}, nullptr},
                    stand_in_case{"watch_replaced", {"6161", "7777"}, nullptr},
                    // A GNOME Shell that takes over answers when it can: past
                    // fgpid's deadline, the watch waits for it all the same.
                    stand_in_case{"watch_slow_successor", {"6161", "7777"}, nullptr},
                    stand_in_case{"watch_gone", {no_window}, nullptr},
                    stand_in_case{"watch_old", {"5151"}, "older fgpid extension"},
                    // A busy GNOME Shell that answers too late for its Version
                    // runs no older extension for all the watch knows: it says nothing.
                    stand_in_case{"watch_slow_version", {"5151", "7777"}, nullptr},
                    // A none inside fgpid-watch's hold time is no line; one that stays is one.
                    stand_in_case{"watch_passing_none", {"5151", no_window, "7777"}, nullptr},
                    // A GNOME Shell slowed by a busy machine, not one without an answer.
                    stand_in_case{"watch_slow_start", {"5151", "7777"}, nullptr}),
    [](const testing::TestParamInfo<stand_in_case>& info) { return info.param.name; });

// GNOME Shell running no fgpid extension (refused as out of date, stopped by
// an error, not enabled, not loaded): fgpid says No active window and
// nothing more, as for any desktop with nothing in front; the watch says the
// same on standard output, and once, in one line on standard error, why and
// what to do. GNOME Shell's record of the extension is the stand-in's; one
// that is not one of GNOME Shell's states, or says the extension runs, is
// no reason to tell.
struct refused_case {
    const char* mode;
    const char* err;  // the watch's one line, in part; null for none
};

void PrintTo(const refused_case& c, std::ostream* os)
{
    *os << c.mode;
}

class watch_gnome_shell_refused : public testing::TestWithParam<refused_case> {};

TEST_P(watch_gnome_shell_refused, no_window_and_one_line_that_says_what_to_do)
{
    test::run_ahead();  // the stand-in, fgpid and the watch, whose first answer keeps fgpid's deadline
    test::bus_session bus("gnome-shell-refused");
    ASSERT_TRUE(bus.ready()) << bus.problem();
    test::background shell({{DBUS_STAND_IN, GetParam().mode}, bus.env()});
    ASSERT_EQ(shell.read_line(), "ready");
    const strings env = bus.env({"WAYLAND_DISPLAY=wayland-fgpid-test"});

    test::outcome once = test::run({{FGPID}, env});
    EXPECT_EQ(once.out, no_window + "\n");
    EXPECT_EQ(once.err, "");
    EXPECT_EQ(once.exit_status, 1);

    test::stream watch({{FGPID_WATCH}, env});
    EXPECT_EQ(next(watch), no_window);
    // The watch asks for GNOME Shell's record after its first line; what it
    // makes of the answer is written before it reads the signal.
    EXPECT_EQ(shell.read_line(), "record told");
    watch.signal(SIGTERM);
    EXPECT_EQ(status(watch), 0);
    const std::string said = watch.err();
    if (GetParam().err == nullptr) {
        EXPECT_EQ(said, "");
        return;
    }
    EXPECT_NE(said.find(GetParam().err), std::string::npos) << said;
    EXPECT_TRUE(said.starts_with("fgpid-watch: ")) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "not one line: " << said;
}

INSTANTIATE_TEST_SUITE_P(
    states, watch_gnome_shell_refused,
    testing::Values(refused_case{"watch_refused_disabled", "gnome-extensions enable fgpid@fgpid.github.io"},
                    refused_case{"watch_refused_initialized", "gnome-extensions enable fgpid@fgpid.github.io"},
                    refused_case{"watch_refused_error", "gnome-extensions info fgpid@fgpid.github.io"},
                    refused_case{"watch_refused_out_of_date", "out of date"},
                    refused_case{"watch_refused_unloaded", "log in again"},
                    refused_case{"watch_refused_active", nullptr},
                    refused_case{"watch_refused_half_state", nullptr},
                    refused_case{"watch_refused_state_string", nullptr}),
    [](const testing::TestParamInfo<refused_case>& info) { return std::string(info.param.mode).substr(14); });

// The same with a real GNOME Shell, refusing the extension as installed:
// out of date (its metadata names no version of this GNOME Shell), an error
// (its extension.js is no JavaScript) or never enabled.
struct real_refusal {
    const char* name;
    const char* file;  // the file of the installed extension spoiled, null for none
    const char* text;
    bool enabled;
    const char* state;  // GNOME Shell's record once it has refused it, as gdbus prints it
    bool error_said;    // the record says the error too
    const char* err;    // the watch's one line, in part
};

void PrintTo(const real_refusal& c, std::ostream* os)
{
    *os << c.name;
}

class watch_gnome_shell_refuses : public testing::TestWithParam<real_refusal> {};

TEST_P(watch_gnome_shell_refuses, no_window_and_one_line_that_says_what_to_do)
{
    const real_refusal& c = GetParam();
    require_programs();
    test::installed_gnome_extension extension;
    if (c.file != nullptr) {
        extension.replace_file(c.file, c.text);
    }
    test::gnome_shell_session session(extension.data_dir(), c.enabled, true);
    ASSERT_TRUE(session.ready()) << session.problem();
    // GNOME Shell loads its extensions once it is up: until then it has no
    // record of this one, or one in error with no error said.
    const strings info = {"gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path",
                          "/org/gnome/Shell", "--method", "org.gnome.Shell.Extensions.GetExtensionInfo",
                          "fgpid@fgpid.github.io"};
    std::string record;
    ASSERT_TRUE(test::eventually([&] {
        record = test::run({info, session.env()}).out;
        return record.find(c.state) != std::string::npos &&
               (!c.error_said || record.find("'error': <''>") == std::string::npos);
    })) << record;

    test::outcome once = test::run({{FGPID}, session.env()});
    EXPECT_EQ(once.out, no_window + "\n");
    EXPECT_EQ(once.err, "");
    EXPECT_EQ(once.exit_status, 1);

    auto watch = test::watch_from({{FGPID_WATCH}, session.env()}, no_window, a_while);
    ASSERT_TRUE(watch);
    // The line follows the first answer: the test waits for it, then that
    // it stays one.
    EXPECT_TRUE(test::eventually([&] { return watch->err().find('\n') != std::string::npos; }, a_while));
    EXPECT_TRUE(watch->quiet_for(std::chrono::milliseconds(300)));  // and no second line of output either
    watch->signal(SIGTERM);
    EXPECT_EQ(status(*watch), 0);
    const std::string said = watch->err();
    EXPECT_NE(said.find(c.err), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "not one line: " << said;
}

INSTANTIATE_TEST_SUITE_P(
    states, watch_gnome_shell_refuses,
    testing::Values(real_refusal{"out_of_date", "metadata.json",
                                 R"({"uuid": "fgpid@fgpid.github.io", "name": "fgpid", "description": "fgpid",
                                     "shell-version": ["3.38", "42"]})",
                                 true, "'state': <4.0>", false, "out of date"},
                    real_refusal{"an_error", "extension.js", "this is no JavaScript (\n", true, "'state': <3.0>", true,
                                 "gnome-extensions info fgpid@fgpid.github.io"},
                    real_refusal{"not_enabled", nullptr, nullptr, false, "'state': <6.0>", false,
                                 "gnome-extensions enable fgpid@fgpid.github.io"}),
    [](const testing::TestParamInfo<real_refusal>& info) { return info.param.name; });

// The session bus asked at the start who owns a desktop's name, and slow
// to answer, or gone instead: that is no word that the desktop is not here,
// and the watch takes the next desktop (the X server, here with a window in
// front) for the one in use no more than fgpid does. Its one line is that
// it had no first answer in time. A stand-in of the bus, between the watch
// and the test's bus, passes all on both ways until the question comes.
struct slow_bus_case {
    const char* name;
    const char* desktop;      // the stand-in's mode for the desktop on the bus; null: none
    const char* action;       // what the bus in front does when it is asked about asked_about
    const char* asked_about;  // a desktop's name on the bus
    bool x_server_answers;    // the watch follows the X server; else it says no window and ends
    bool fgpid_too;           // fgpid asks the bus the same question, and says the same
};

void PrintTo(const slow_bus_case& c, std::ostream* os)
{
    *os << c.name;
}

class watch_dbus_desktops_bus : public testing::TestWithParam<slow_bus_case> {};

TEST_P(watch_dbus_desktops_bus, no_answer_about_a_desktop_is_no_desktop_away)
{
    const slow_bus_case& c = GetParam();
    test::run_ahead();  // the stand-ins and the watch, whose first answer keeps fgpid's deadline
    test::focused_x_window x_server(X11_CLIENT);
    ASSERT_TRUE(x_server.ready()) << "the X server or its window did not start";
    test::bus_session bus("bus-in-front");
    ASSERT_TRUE(bus.ready()) << bus.problem();
    std::unique_ptr<test::background> desktop;
    if (c.desktop != nullptr) {
        desktop = std::make_unique<test::background>(test::command{{DBUS_STAND_IN, c.desktop, "4242"}, bus.env()});
        ASSERT_EQ(desktop->read_line(), "ready");
    }
    test::temp_dir dir("fgpid-bus-in-front");
    const std::string in_front = dir.path() + "/bus";
    test::background bus_in_front({{DBUS_STAND_IN, "bus_in_front", c.action, c.asked_about, in_front}, bus.env()});
    ASSERT_EQ(bus_in_front.read_line(), "ready");
    const strings env = bus.env({"WAYLAND_DISPLAY=wayland-fgpid-test", "DISPLAY=" + x_server.display(),
                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=" + in_front});
    const std::string first = c.x_server_answers ? x_server.pid() : no_window;

    if (c.fgpid_too) {
        test::outcome once = test::run({{FGPID}, env});  // before the watch: the bus in front takes one at a time
        EXPECT_EQ(once.out, first + "\n");
        EXPECT_EQ(once.exit_status, c.x_server_answers ? 0 : 1);
    }
    test::stream watch({{FGPID_WATCH}, env});
    EXPECT_EQ(next(watch), first);
    if (c.x_server_answers) {
        watch.signal(SIGTERM);
        EXPECT_EQ(status(watch), 0);
    } else {
        EXPECT_EQ(status(watch), 1);
        EXPECT_EQ(watch.next_line(std::chrono::milliseconds(100)), std::nullopt);
    }
    EXPECT_EQ(watch.err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    buses, watch_dbus_desktops_bus,
    testing::Values(
        // The bus says at once that neither desktop is here: the X server's turn.
        slow_bus_case{"no_desktop_on_the_bus", nullptr, "passes", "org.kde.KWin", true, true},
        // GNOME Shell runs; the bus names its owner only past fgpid's deadline.
        slow_bus_case{"gnome_shell_named_too_late", "watch_pushes", "holds", "org.gnome.Shell", false, false},
        slow_bus_case{"the_bus_gone_as_gnome_shell_is_asked_for", "watch_pushes", "hangs_up", "org.gnome.Shell",
                      false, false},
        // No GNOME Shell, and the bus says so; KWin runs, named too late.
        slow_bus_case{"kwin_named_too_late", "kwin_watch_answers", "holds", "org.kde.KWin", false, true},
        slow_bus_case{"the_bus_gone_as_kwin_is_asked_for", "kwin_watch_answers", "hangs_up", "org.kde.KWin", false,
                      true}),
    [](const testing::TestParamInfo<slow_bus_case>& info) { return info.param.name; });

TEST(watch_dbus_desktops, an_x11_session_never_touches_the_bus)
{
    // A GNOME Shell that would answer and push, and no WAYLAND_DISPLAY: the
    // X server (here: none) is asked, nothing on the bus.
    test::bus_session bus("x11-only");
    ASSERT_TRUE(bus.ready()) << bus.problem();
    test::background shell({{DBUS_STAND_IN, "watch_pushes", "4242"}, bus.env()});
    ASSERT_EQ(shell.read_line(), "ready");
    test::stream watch({{FGPID_WATCH}, bus.env({"WAYLAND_DISPLAY"})});
    EXPECT_EQ(next(watch), no_window);
    EXPECT_EQ(status(watch), 1);
}

}  // namespace
