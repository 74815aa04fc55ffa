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
#include "support/xvfb.hpp"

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

        env_ = {"WINEPREFIX=" + dir_.path() + "/prefix",
                "WINEDLLOVERRIDES=mscoree,mshtml=",
                "WINEDEBUG=-all",
                "WINEPATH",
                "DISPLAY=" + display_.display()};
        fs::create_directories(dir_.path() + "/prefix");
        fs::create_directory(dir_.path() + "/run");
        fs::copy_file(FGPID_EXE, dir_.path() + "/run/fgpid.exe");
        fs::copy_file(FGPID_WINDOW_EXE, dir_.path() + "/window.exe");

        // Debian's Wine keeps the name of the wine server's folder in a file of
        // the prefix, which the first Wine process to start writes: a client
        // started beside the server could read it half written and give up
        // ("fixed a temporary directory error"). wineserver -k, with no server
        // to end yet, writes it before the two start.
        test::run({{"wineserver", "-k"}, env_});
        // One wine server for the whole test, the test's own child: every Wine
        // program of the test runs in its session, and it ends with the test.
        server_ = std::make_unique<test::background>(test::command{{"wineserver", "-f", "-p"}, env_});

        // Creating the prefix is chatty on standard error; do it before the tool runs.
        test::outcome boot = test::run({{"wine", "wineboot", "--init"}, env_, test::output_to::pipe,
                                        std::chrono::seconds(240)});
        ASSERT_EQ(boot.exit_status, 0) << boot.err;

        // Wine's own start-up windows (the desktop process's) may hold the
        // foreground for a moment: let the fresh session settle first.
        test::outcome settled = test::run({{"wine", dir_.path() + "/window.exe", "--wait-until-none"}, env_});
        ASSERT_EQ(settled.exit_status, 0) << "a window stayed in the foreground of the fresh session";
    }

    void TearDown() override
    {
        window_.reset();
        test::run({{"wineserver", "-k"}, env_});
        server_.reset();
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

    test::temp_dir dir_{"fgpid-wine"};
    test::xvfb display_;
    std::vector<std::string> env_;
    std::unique_ptr<test::background> server_;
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
