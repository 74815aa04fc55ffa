// fgpid.exe end to end under Wine, which implements the Windows window manager.
//
// Every test gets a fresh prefix and an X server of its own, and runs the
// program alone in an empty folder with no WINEPATH, so that a DLL missing
// on a clean Windows fails here too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "support/process.hpp"
#include "support/windows/wine_session.hpp"
#include "support/x11/xvfb.hpp"

namespace {

namespace fs = std::filesystem;

class wine : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(test::find_program("wine").empty()) << "wine is not installed";
        ASSERT_FALSE(test::find_program("Xvfb").empty()) << "Xvfb is not installed";
        ASSERT_TRUE(fs::exists(FGPID_EXE)) << FGPID_EXE << " is missing: build the windows preset first";
        ASSERT_FALSE(display_.display().empty()) << "Xvfb did not start";

        fs::create_directory(dir_.path() + "/run");
        fs::copy_file(FGPID_EXE, dir_.path() + "/run/fgpid.exe");
        fs::copy_file(FGPID_WINDOW_EXE, dir_.path() + "/window.exe");

        session_ = std::make_unique<test::wine_session>(dir_.path(), display_.display());
        ASSERT_EQ(session_->problem(), "");
        env_ = session_->env();
    }

    void TearDown() override
    {
        window_.reset();
        session_.reset();
    }

    test::outcome run_fgpid(const std::vector<std::string>& args = {}) { return run_exe(dir_.path() + "/run/fgpid.exe", args); }

    test::outcome run_exe(const std::string& exe, const std::vector<std::string>& args = {})
    {
        test::command cmd{{"wine", exe}, env_};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        return test::run(cmd);
    }

    // Starts the fixture window; returns the pid it printed once in the foreground.
    std::string open_window()
    {
        window_ = std::make_unique<test::background>(test::command{{"wine", dir_.path() + "/window.exe"}, env_});
        return window_->read_line(std::chrono::seconds(60));
    }

    // A fixture program with windows of its own, made as args tell and then
    // moved as commands tell (tests/support/windows/window.cpp, --commands).
    struct window_program {
        std::unique_ptr<test::background> process;
        std::string pid;

        // Sends one command and returns the fixture's answer.
        std::string tell(const std::string& command) const
        {
            return process->write_input(command + "\n") ? process->read_line(std::chrono::seconds(30)) : "not sent";
        }
    };
    window_program start_windows(const std::vector<std::string>& args)
    {
        test::command cmd{{"wine", dir_.path() + "/window.exe", "--commands"}, env_};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        cmd.input_pipe = true;
        auto process = std::make_unique<test::background>(cmd);
        std::string pid = process->read_line(std::chrono::seconds(60));
        return {std::move(process), pid};
    }

    test::temp_dir dir_{"fgpid-wine"};
    test::xvfb display_;
    std::vector<std::string> env_;
    std::unique_ptr<test::wine_session> session_;
    std::unique_ptr<test::background> window_;
};

TEST_F(wine, no_window_prints_the_message_with_crlf_and_exits_1)
{
    test::outcome result = run_fgpid();
    EXPECT_EQ(result.out, "No active window\r\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 1);
}

TEST_F(wine, foreground_window_gives_its_owners_pid)
{
    std::string pid = open_window();
    ASSERT_TRUE(std::regex_match(pid, std::regex("[1-9][0-9]*"))) << "fixture printed '" << pid << "'";

    test::outcome result = run_fgpid();
    EXPECT_EQ(result.out, pid + "\r\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);

    // A line that standard output did not take is no answer.
    test::outcome full = test::run({{"wine", dir_.path() + "/run/fgpid.exe"}, env_, test::output_to::dev_full});
    EXPECT_EQ(full.exit_status, 1);

    // Arguments, wildcards among them, change nothing; the folder holds
    // fgpid.exe, which an expanded pattern would match.
    for (const auto& args : std::vector<std::vector<std::string>>{{"*"}, {"*.exe", "f?pid.*", "[a-z]*"}, {"/?", "-h"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        test::outcome with_args = run_fgpid(args);
        EXPECT_EQ(with_args.out, pid + "\r\n");
        EXPECT_EQ(with_args.err, "");
        EXPECT_EQ(with_args.exit_status, 0);
    }
}

TEST_F(wine, the_zip_holds_the_programs_readme_and_licence_and_its_programs_run)
{
    std::string out = dir_.path() + "/zip";
    test::outcome cpack = test::run({{"cpack", "--config", std::string(FGPID_WINDOWS_DIR) + "/CPackConfig.cmake", "-B", out}, {}});
    ASSERT_EQ(cpack.exit_status, 0) << cpack.out << cpack.err;
    std::string zip;
    for (const auto& entry : fs::directory_iterator(out)) {
        if (entry.path().extension() == ".zip") {
            zip = entry.path();
        }
    }
    ASSERT_FALSE(zip.empty()) << cpack.out;

    std::string unpacked = dir_.path() + "/unpacked";
    ASSERT_EQ(test::run({{"unzip", "-q", zip, "-d", unpacked}, {}}).exit_status, 0);
    std::set<std::string> names;
    std::string exe;
    std::string watch_exe;
    for (const auto& entry : fs::recursive_directory_iterator(unpacked)) {
        if (entry.is_regular_file()) {
            names.insert(entry.path().filename());
            if (entry.path().filename() == "fgpid.exe") {
                exe = entry.path();
            }
            if (entry.path().filename() == "fgpid-watch.exe") {
                watch_exe = entry.path();
            }
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{"fgpid.exe", "fgpid-watch.exe", "LICENSE", "README.md"}));
    ASSERT_FALSE(exe.empty());
    ASSERT_FALSE(watch_exe.empty());

    std::string pid = open_window();
    ASSERT_FALSE(pid.empty());
    test::outcome result = run_exe(exe);
    EXPECT_EQ(result.out, pid + "\r\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);

    // The watch's first line is the same answer.
    test::background watch(test::command{{"wine", watch_exe}, env_});
    EXPECT_EQ(watch.read_line(std::chrono::seconds(30)), pid);
}

// The program the user sees: a stand-in frame host (a program whose frames
// have the class of ApplicationFrameHost.exe's), stand-in apps (a window of
// the class of a Store app's, made in the frame by another program or moved
// there with SetParent), and a window of the class of dwm.exe's ghosts. Wine
// builds such parent and child windows of two programs as Windows does.
const std::string frame_class = "ApplicationFrameWindow";
const std::string app_class = "Windows.UI.Core.CoreWindow";

TEST_F(wine, names_the_app_a_frame_holds_and_else_the_window_in_fronts_owner)
{
    enum class child {
        none,
        of_the_front_windows_program,
        made_in_it_by_another,
        moved_in_by_another,
        of_the_front_windows_program_then_made_in_it_by_another,
        made_deeper_in_it_by_another,
    };
    struct shown_case {
        const char* name;
        std::string front_class;
        child child_made;
        std::string child_class;
        bool child_named;  // the child's program, else the front window's
    };
    const std::vector<shown_case> cases{
        {"an app made in the frame", frame_class, child::made_in_it_by_another, app_class, true},
        {"an app moved into the frame", frame_class, child::moved_in_by_another, app_class, true},
        {"a frame holding no app", frame_class, child::none, app_class, false},
        {"an app window of the frame's own program", frame_class, child::of_the_front_windows_program, app_class, false},
        {"an app window of the frame's own program, then another program's", frame_class,
         child::of_the_front_windows_program_then_made_in_it_by_another, app_class, true},
        {"an app window of another program deeper in the frame", frame_class, child::made_deeper_in_it_by_another,
         app_class, false},
        {"a frame whose child of another program has another class", frame_class, child::made_in_it_by_another,
         "fgpid_test_child", false},
        {"another class holding an app of another program", "fgpid_test_window", child::made_in_it_by_another, app_class,
         false},
        // Wine has no HungWindowFromGhostWindow: a ghost is its own window.
        {"a ghost holding an app of another program", "Ghost", child::made_in_it_by_another, app_class, false},
    };
    for (const shown_case& c : cases) {
        SCOPED_TRACE(c.name);
        window_program front = start_windows({"1", "--class", c.front_class, "--child-class", c.child_class});
        ASSERT_TRUE(std::regex_match(front.pid, std::regex("[1-9][0-9]*"))) << "fixture printed '" << front.pid << "'";
        std::string handle = front.tell("handle 0");
        window_program app;
        switch (c.child_made) {
        case child::none:
            break;
        case child::of_the_front_windows_program:
            ASSERT_EQ(front.tell("child 0"), "child");
            break;
        case child::of_the_front_windows_program_then_made_in_it_by_another:
            ASSERT_EQ(front.tell("child 0"), "child");
            app = start_windows({"1", "--class", c.child_class, "--parent", handle});
            break;
        case child::made_in_it_by_another:
            app = start_windows({"1", "--class", c.child_class, "--parent", handle});
            break;
        case child::made_deeper_in_it_by_another:
            // The other program's window in the frame holds the app's.
            app = start_windows({"1", "--parent", handle, "--child-class", c.child_class});
            ASSERT_EQ(app.tell("child 0"), "child");
            break;
        case child::moved_in_by_another:
            app = start_windows({"1", "--class", c.child_class, "--hidden"});
            ASSERT_EQ(app.tell("attach 0 " + handle), "attached");
            break;
        }
        if (app.process) {
            ASSERT_TRUE(std::regex_match(app.pid, std::regex("[1-9][0-9]*"))) << "app printed '" << app.pid << "'";
            ASSERT_NE(app.pid, front.pid);
        }
        ASSERT_EQ(front.tell("front 0"), "front");

        const std::string& expected = c.child_named ? app.pid : front.pid;
        for (const auto& args : std::vector<std::vector<std::string>>{{}, {"*.exe", "/?"}}) {
            test::outcome result = run_fgpid(args);
            EXPECT_EQ(result.out, expected + "\r\n");
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.exit_status, 0);
        }
    }
}

// The rule's small functions on their own, in a Windows program: the ghost
// rule through stand-ins for HungWindowFromGhostWindow, the class names, a
// frame's children of its own process.
TEST_F(wine, the_rule_for_ghosts_through_a_stand_in_lookup_and_for_class_names_and_children)
{
    ASSERT_TRUE(fs::exists(FGPID_SHOWN_PROGRAM_TEST_EXE)) << FGPID_SHOWN_PROGRAM_TEST_EXE << " is missing";
    test::outcome result = run_exe(FGPID_SHOWN_PROGRAM_TEST_EXE);
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_EQ(result.out.find("FAILED"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("ok a ghost shows the window the lookup names"), std::string::npos) << result.out;
    // The ghost case of the table above holds for Wine's want of the export.
    EXPECT_NE(result.out.find("HungWindowFromGhostWindow: absent"), std::string::npos) << result.out;
}

class windows_program : public testing::TestWithParam<const char*> {};

TEST_P(windows_program, is_a_pe32_i386_console_program_importing_only_system_dlls)
{
    std::string objdump = test::find_program(OBJDUMP_NAME);
    ASSERT_FALSE(objdump.empty()) << OBJDUMP_NAME << " is not installed";
    ASSERT_TRUE(fs::exists(GetParam())) << GetParam() << " is missing: build the windows preset first";
    test::outcome headers = test::run({{objdump, "-f", "-p", GetParam()}, {}});
    ASSERT_EQ(headers.exit_status, 0) << headers.err;
    const std::string& text = headers.out;

    EXPECT_NE(text.find("file format pei-i386"), std::string::npos);
    EXPECT_NE(text.find("architecture: i386"), std::string::npos);
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(Magic\s+010b\s+\(PE32\))")));
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(Subsystem\s+00000003\s+\(Windows CUI\))")));

    std::set<std::string> dlls;
    std::smatch match;
    std::regex dll_name(R"(DLL Name: (\S+))");
    for (auto it = text.cbegin(); std::regex_search(it, text.cend(), match, dll_name); it = match.suffix().first) {
        std::string name = match[1];
        std::ranges::transform(name, name.begin(), [](unsigned char ch) { return std::tolower(ch); });
        dlls.insert(name);
    }
    const std::set<std::string> system_dlls{"kernel32.dll", "msvcrt.dll", "user32.dll"};
    EXPECT_TRUE(std::ranges::includes(system_dlls, dlls))
        << "imports: " << testing::PrintToString(dlls);

    // The two window-manager queries come from USER32 itself.
    auto user32 = text.find("DLL Name: USER32.dll");
    ASSERT_NE(user32, std::string::npos);
    std::string user32_imports = text.substr(user32, text.find("DLL Name:", user32 + 1) - user32);
    EXPECT_NE(user32_imports.find(" GetForegroundWindow"), std::string::npos);
    EXPECT_NE(user32_imports.find(" GetWindowThreadProcessId"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(both, windows_program, testing::Values(FGPID_EXE, FGPID_WATCH_EXE),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "fgpid" : "fgpid_watch");
                         });

}  // namespace
