// fgpid-watch.exe end to end under Wine: the stream of owners while fixture
// programs move the focus between their windows, as a user's clicks would.
//
// Wine 8.0 never raises EVENT_SYSTEM_FOREGROUND, Wine 10.0 raises it for
// every change of the foreground window (both measured): from Wine 10 on, the
// watch must see changes through its hook and stop its timer, and before it
// the timer must run. Every test gets a fresh prefix and X server of its own.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <deque>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/windows/wine_session.hpp"
#include "support/x11/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string no_active_window = "No active window";

// Wine's major version, from "wine-10.0 (Debian 10.0~repack-6)"; 0 if unknown.
int wine_major_version()
{
    test::outcome version = test::run({{"wine", "--version"}, {}});
    std::smatch match;
    if (std::regex_search(version.out, match, std::regex(R"(wine-([0-9]+)\.)"))) {
        return std::stoi(match[1]);
    }
    return 0;
}

// Wine raises the foreground event from this version on (8.0 never does).
constexpr int first_wine_with_the_foreground_event = 10;

// A field of /proc/PID/status ("VmRSS", "voluntary_ctxt_switches") as a number; -1 if missing.
long status_field(pid_t pid, const std::string& name)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(name + ":")) {
            return std::stol(line.substr(name.size() + 1));
        }
    }
    return -1;
}

// A fixture program with windows of its own that it brings to the front,
// hides and closes as told (tests/support/windows/window.cpp, --commands).
struct window_program {
    std::unique_ptr<test::background> process;
    std::string pid;

    // Sends one command and returns the fixture's answer.
    std::string tell(const std::string& command) const
    {
        if (!process->write_input(command + "\n")) {
            return "not sent";
        }
        return process->read_line(30s);
    }
};

class watch_wine : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(test::find_program("wine").empty()) << "wine is not installed";
        ASSERT_FALSE(test::find_program("Xvfb").empty()) << "Xvfb is not installed";
        ASSERT_TRUE(fs::exists(FGPID_WATCH_EXE)) << FGPID_WATCH_EXE << " is missing: build the windows preset first";
        ASSERT_FALSE(display_.display().empty()) << "Xvfb did not start";

        fs::copy_file(FGPID_WATCH_EXE, dir_.path() + "/fgpid-watch.exe");
        fs::copy_file(FGPID_WINDOW_EXE, dir_.path() + "/window.exe");

        session_ = std::make_unique<test::wine_session>(dir_.path(), display_.display());
        ASSERT_EQ(session_->problem(), "");
        env_ = session_->env();
    }

    void TearDown() override
    {
        watch_.reset();
        programs_.clear();
        session_.reset();
    }

    // Starts the watch; its standard error goes to a file, read by watch_errors().
    test::background& start_watch()
    {
        watch_ = std::make_unique<test::background>(test::command{{"wine", dir_.path() + "/fgpid-watch.exe"}, env_},
                                                    dir_.path() + "/watch.err");
        return *watch_;
    }

    std::string watch_errors() const
    {
        std::ifstream err(dir_.path() + "/watch.err");
        return {std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>()};
    }

    // The watch's next line; Wine 8 takes a few seconds to settle on a new
    // window after the one in front is hidden or closed.
    std::string next_line() { return watch_->read_line(20s); }

    // The next line where the focus moved to another program's window.
    // Wine may have no window in front for a moment on the way (Wine 8
    // between any two programs, Wine 10 when the window in front closes), and
    // the watch may see that moment: a true line, but not the one the test
    // waits for.
    std::string next_owner()
    {
        std::string line = next_line();
        return line == no_active_window ? next_line() : line;
    }

    // Starts a fixture program with count windows, the first in front unless
    // options say otherwise (tests/support/windows/window.cpp).
    window_program& open_windows(int count, const std::vector<std::string>& options = {})
    {
        test::command cmd{{"wine", dir_.path() + "/window.exe", "--commands", std::to_string(count)}, env_};
        cmd.argv.insert(cmd.argv.end(), options.begin(), options.end());
        cmd.input_pipe = true;
        auto process = std::make_unique<test::background>(cmd);
        std::string pid = process->read_line(60s);
        programs_.push_back({std::move(process), pid});
        return programs_.back();
    }

    const bool pushed_ = wine_major_version() >= first_wine_with_the_foreground_event;
    test::temp_dir dir_{"fgpid-watch-wine"};
    test::xvfb display_;
    std::vector<std::string> env_;
    std::unique_ptr<test::wine_session> session_;
    std::unique_ptr<test::background> watch_;
    std::deque<window_program> programs_;  // stable references as it grows
};

TEST_F(watch_wine, writes_the_answer_at_once_and_each_new_one_in_crlf_lines)
{
    test::background& watch = start_watch();
    EXPECT_EQ(watch.read_line_as_written(30s), no_active_window + "\r\n");
    window_program& program = open_windows(1);
    ASSERT_TRUE(std::regex_match(program.pid, std::regex("[1-9][0-9]*"))) << "fixture printed '" << program.pid << "'";
    EXPECT_EQ(watch.read_line_as_written(20s), program.pid + "\r\n");
    EXPECT_EQ(watch_errors(), "");
}

TEST_F(watch_wine, follows_the_focus_between_programs_and_writes_one_line_for_one_program)
{
    window_program& first = open_windows(2);
    window_program& second = open_windows(1);
    ASSERT_FALSE(first.pid.empty());
    ASSERT_FALSE(second.pid.empty());
    start_watch();
    EXPECT_EQ(next_line(), second.pid);

    // Each step's line, if it has one: a step without one is checked by the
    // next line, which a stray line would take the place of.
    struct step {
        window_program* program;
        std::string command;
        window_program* line;
    };
    const std::vector<step> steps{
        {&first, "front 0", &first},  {&second, "front 0", &second}, {&first, "front 1", &first},
        {&first, "front 0", nullptr}, {&first, "front 1", nullptr},  {&second, "front 0", &second},
        {&first, "front 0", &first},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.command + " in " + s.program->pid);
        ASSERT_EQ(s.program->tell(s.command), "front");
        if (s.line != nullptr) {
            // The moment of no window in front between two programs is held
            // by the watch and never a line.
            EXPECT_EQ(next_line(), s.line->pid);
        }
    }
    EXPECT_EQ(watch_errors(), "");
}

TEST_F(watch_wine, the_window_in_front_hidden_or_closed_hands_the_line_to_the_next_or_to_none)
{
    test::background& watch = start_watch();
    EXPECT_EQ(next_line(), no_active_window);
    for (const auto& [command, answer] : std::vector<std::pair<std::string, std::string>>{{"close 0", "closed"},
                                                                                          {"hide 0", "hidden"}}) {
        SCOPED_TRACE(command);
        const window_program& behind = open_windows(1);
        EXPECT_EQ(next_owner(), behind.pid);
        const window_program& front = open_windows(1);
        EXPECT_EQ(next_owner(), front.pid);

        ASSERT_EQ(front.tell(command), answer);
        EXPECT_EQ(next_owner(), behind.pid);
        ASSERT_EQ(behind.tell(command), answer);
        EXPECT_EQ(next_line(), no_active_window);
    }
    EXPECT_TRUE(watch.running());
    EXPECT_EQ(watch_errors(), "");
}

TEST_F(watch_wine, exits_0_and_says_nothing_when_standard_output_goes_away)
{
    test::outcome closed =
        test::run({{"wine", dir_.path() + "/fgpid-watch.exe"}, env_, test::output_to::closed, 30s});
    EXPECT_FALSE(closed.timed_out);
    EXPECT_EQ(closed.exit_status, 0);
    EXPECT_EQ(closed.err, "");

    // The reader goes away: the next line fails, and the watch ends then.
    test::background& watch = start_watch();
    EXPECT_EQ(next_line(), no_active_window);
    watch.close_output();
    window_program& program = open_windows(1);
    ASSERT_FALSE(program.pid.empty());
    EXPECT_EQ(watch.exit_status(20s), 0);
    EXPECT_EQ(watch_errors(), "");
}

TEST_F(watch_wine, ctrl_c_ends_it_with_status_0)
{
    // Wine hands SIGINT to a console program as Ctrl+C, and runs the
    // program's handler (Wine's default ends a program with status 0 too, so
    // this holds the contract rather than proving the handler).
    test::background& watch = start_watch();
    EXPECT_EQ(next_line(), no_active_window);
    watch.send(SIGINT);
    EXPECT_EQ(watch.exit_status(20s), 0);
    EXPECT_EQ(watch_errors(), "");
}

// A stand-in frame host (its frames of the class of ApplicationFrameHost.exe's)
// and stand-in apps (their windows of a Store app's class, made in a frame
// or moved there by another program), as in wine_test.cpp.
const std::string frame_class = "ApplicationFrameWindow";
const std::string app_class = "Windows.UI.Core.CoreWindow";

TEST_F(watch_wine, the_front_moving_between_the_frames_of_one_host_is_a_line_each_time_naming_each_app)
{
    const window_program& host = open_windows(2, {"--class", frame_class});
    ASSERT_FALSE(host.pid.empty());
    std::string first_frame = host.tell("handle 0");
    std::string second_frame = host.tell("handle 1");
    const window_program& first = open_windows(1, {"--class", app_class, "--parent", first_frame});
    const window_program& second = open_windows(1, {"--class", app_class, "--parent", second_frame});
    ASSERT_FALSE(first.pid.empty());
    ASSERT_FALSE(second.pid.empty());
    ASSERT_EQ(host.tell("front 0"), "front");
    start_watch();
    EXPECT_EQ(next_line(), first.pid);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(host.tell("front 1"), "front");
        EXPECT_EQ(next_owner(), second.pid);
        ASSERT_EQ(host.tell("front 0"), "front");
        EXPECT_EQ(next_owner(), first.pid);
    }
    EXPECT_EQ(watch_errors(), "");
}

// Where Wine raises the foreground event, the watch has no timer running
// once the foreground has moved: each line after that comes from an event.
TEST_F(watch_wine, an_app_arriving_in_or_leaving_the_frame_in_front_is_a_line_without_the_front_moving)
{
    const window_program& host = open_windows(2, {"--class", frame_class});
    ASSERT_FALSE(host.pid.empty());
    std::string frame = host.tell("handle 0");
    ASSERT_EQ(host.tell("front 0"), "front");
    const test::background& watch = start_watch();
    EXPECT_EQ(next_line(), host.pid);
    // Two empty frames of one program in turn: no line.
    ASSERT_EQ(host.tell("front 1"), "front");
    ASSERT_EQ(host.tell("front 0"), "front");

    const auto expect_asleep = [&] {
        if (!pushed_) {
            return;
        }
        test::sleep_for(500ms);
        long before = status_field(watch.pid(), "voluntary_ctxt_switches");
        test::sleep_for(1s);
        EXPECT_EQ(status_field(watch.pid(), "voluntary_ctxt_switches"), before) << "a timer runs";
    };
    expect_asleep();
    const window_program& made = open_windows(1, {"--class", app_class, "--parent", frame});
    ASSERT_FALSE(made.pid.empty());
    EXPECT_EQ(next_line(), made.pid) << "an app's window made in the frame";
    ASSERT_EQ(made.tell("close 0"), "closed");
    EXPECT_EQ(next_line(), host.pid) << "the app's window closed";

    const window_program& moved = open_windows(1, {"--class", app_class, "--hidden"});
    ASSERT_FALSE(moved.pid.empty());
    expect_asleep();
    ASSERT_EQ(moved.tell("attach 0 " + frame), "attached");
    EXPECT_EQ(next_line(), moved.pid) << "an app's window moved into the frame";
    EXPECT_EQ(watch_errors(), "");
}

// An app starting or closing leaves its frame in front with no app's window
// in it for a moment: a passing state, held like the others, and the frame
// host's line only once it has lasted. At each start and close the stand-in
// frame host makes a window of the app's class of its own in the frame,
// which names no app: of the events the watch hooks, Wine 8 raises only a
// window's creation while a frame is in front, so the watch asks the frame
// then, as the events Windows raises for the front and the app's window have
// it ask. The frame closed after its app is no case here: Wine 8 keeps a
// closed window in front, hidden, for two seconds, and the watch writes a
// hidden window that lasts, as for any program.
TEST_F(watch_wine, an_app_starting_or_closing_in_its_frame_is_no_frame_host_line_but_a_frame_left_empty_is)
{
    const window_program& plain = open_windows(1);
    const window_program& host = open_windows(2, {"--class", frame_class, "--child-class", app_class});
    ASSERT_FALSE(host.pid.empty());
    std::string first_frame = host.tell("handle 0");
    std::string second_frame = host.tell("handle 1");
    const window_program& first = open_windows(1, {"--class", app_class, "--parent", first_frame});
    const window_program& second = open_windows(1, {"--class", app_class, "--hidden"});
    ASSERT_FALSE(first.pid.empty());
    ASSERT_FALSE(second.pid.empty());
    ASSERT_EQ(host.tell("front 0"), "front");
    start_watch();
    EXPECT_EQ(next_line(), first.pid);

    // Starting: its frame in front with the frame host's window alone, then the app's moved in.
    ASSERT_EQ(host.tell("front 1"), "front");
    ASSERT_EQ(host.tell("child 1"), "child");
    ASSERT_EQ(second.tell("attach 0 " + second_frame), "attached");
    EXPECT_EQ(next_owner(), second.pid) << "an app starting";
    // Closing: the app's window gone, then another window in front.
    ASSERT_EQ(second.tell("close 0"), "closed");
    ASSERT_EQ(host.tell("child 1"), "child");
    ASSERT_EQ(plain.tell("front 0"), "front");
    EXPECT_EQ(next_owner(), plain.pid) << "an app closing, another window in front";
    // A frame in front that stays empty is the frame host's, once it has
    // lasted: even while another program keeps making windows, each an event
    // while a frame is in front, and a timer's message comes only while no
    // event is waiting (Wine 8 held the line back for up to 5 seconds).
    test::command churn{{"wine", dir_.path() + "/window.exe", "--churn"}, env_};
    churn.input_pipe = true;
    programs_.push_back({std::make_unique<test::background>(churn), ""});
    ASSERT_FALSE(programs_.back().process->read_line(60s).empty()) << "no windows are being made";
    ASSERT_EQ(host.tell("front 1"), "front");
    EXPECT_EQ(next_owner(), host.pid) << "an empty frame that stays";
    EXPECT_EQ(watch_errors(), "");
}

// The watch's wake-ups over two idle seconds after a change, counted as its
// thread's voluntary context switches (Wine runs the program's one thread as
// the process's own).
TEST_F(watch_wine, sees_changes_by_the_hook_from_wine_10_and_by_the_timer_before)
{
    const int wine = wine_major_version();
    ASSERT_GT(wine, 0);
    const test::background& watch = start_watch();
    EXPECT_EQ(next_line(), no_active_window);
    const window_program& program = open_windows(1);
    EXPECT_EQ(next_owner(), program.pid);

    test::sleep_for(500ms);
    long before = status_field(watch.pid(), "voluntary_ctxt_switches");
    test::sleep_for(2s);
    long after = status_field(watch.pid(), "voluntary_ctxt_switches");
    ASSERT_GE(before, 0);
    if (wine >= first_wine_with_the_foreground_event) {
        EXPECT_EQ(after, before) << "Wine " << wine << " raises the foreground event, yet the watch woke up";
    } else {
        // Eight checks in two seconds, some wake-ups each.
        EXPECT_GE(after - before, 4) << "Wine " << wine << " does not raise the foreground event, yet no timer ran";
    }
}

// 10,000 changes between two programs. Where the hook is raised, each change
// waits for its line, and every line must be the change's. Where only the
// timer sees changes, waiting for each would take 40 minutes: the changes run
// at the fixtures' pace, and the lines, which then see some of them (and
// some of the moments with no window in front between them), must each
// differ from the one before and end on the last change.
TEST_F(watch_wine, soak_of_ten_thousand_changes_keeps_every_line_true_and_memory_flat)
{
    constexpr int changes = 10000;
    constexpr int warm_up = 100;
    window_program& first = open_windows(1);
    window_program& second = open_windows(1);
    ASSERT_FALSE(first.pid.empty());
    ASSERT_FALSE(second.pid.empty());
    test::background& watch = start_watch();
    ASSERT_EQ(next_line(), second.pid);
    std::ifstream cmdline("/proc/" + std::to_string(watch.pid()) + "/cmdline");
    std::string watched_program(std::istreambuf_iterator<char>(cmdline), {});
    ASSERT_NE(watched_program.find("fgpid-watch.exe"), std::string::npos) << "RSS would be another process's";

    // The one to bring to the front at change i is the i % 2nd.
    const std::array<const window_program*, 2> targets{&first, &second};
    long rss_start = 0;
    for (int i = 0; i < changes; ++i) {
        if (i == warm_up) {
            rss_start = status_field(watch.pid(), "VmRSS");
        }
        const window_program& target = *targets.at(i % 2);
        ASSERT_EQ(target.tell("front 0"), "front") << "change " << i;
        if (pushed_) {
            ASSERT_EQ(next_line(), target.pid) << "change " << i;
        }
    }
    if (!pushed_) {
        const std::string& last = targets.at((changes - 1) % 2)->pid;
        std::vector<std::string> lines;
        while (lines.empty() || lines.back() != last) {
            std::string line = next_line();
            ASSERT_FALSE(line.empty()) << "no line for the last change";
            lines.push_back(line);
        }
        // Whatever came after it, in four checks' time.
        for (std::string line = watch.read_line(1s); !line.empty(); line = watch.read_line(1s)) {
            lines.push_back(line);
        }
        EXPECT_EQ(lines.back(), last);
        std::string previous = second.pid;
        for (const std::string& line : lines) {
            EXPECT_TRUE(line == first.pid || line == second.pid || line == no_active_window) << line;
            EXPECT_NE(line, previous) << "a line repeated";
            previous = line;
        }
    }
    long rss_end = status_field(watch.pid(), "VmRSS");
    ASSERT_GT(rss_start, 0);
    EXPECT_LE(rss_end - rss_start, 300) << "KiB: from " << rss_start << " to " << rss_end;
    EXPECT_EQ(watch_errors(), "");
}

}  // namespace
