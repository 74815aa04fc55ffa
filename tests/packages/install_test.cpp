// What users install: `cmake --install`, the man page, the .deb and the .rpm
// (those two in packages.cpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "packages/install.hpp"
#include "support/process.hpp"

namespace {

using namespace install_test;

// Runs the install step and the extension picker as real processes in temporary folders, and
// judges them by the files they leave, their exit status and their output. GNOME Shell is played
// by a small shell script that write_program makes executable, in a folder that goes on PATH; its
// answer decides which extension format a test expects. installed_format is the common judge: the
// configure tests and the picker tests both compare what was installed with the source tree
// through it. The man page test stands apart and reads only what groff and man make of the pages.
void write_program(const std::string& path, const std::string& text)
{
    // The temporary stream closes at the end of this statement. It must be closed before the
    // program is run, as Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << text;
    // Replaces the whole mode, giving 0750; a new file has no execute bit.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// GNOME Shell wants an extension's folder to bear the uuid of its metadata.json, so this is a
// folder name too.
const std::string extension_uuid = "fgpid@fgpid.github.io";

// Which of fgpid's extension's formats lies where GNOME Shell looks under
// the data folder share: "legacy", "module", "" for none, or "mixed".
std::string installed_format(const std::string& share)
{
    const std::string installed = share + "/gnome-shell/extensions/" + extension_uuid;
    // Only a missing folder counts as none. A folder left behind empty matches neither format and
    // comes out as "mixed".
    if (!fs::exists(installed)) {
        return "";
    }
    for (const char* format : {"legacy", "module"}) {
        const std::string source = std::string(GNOME_EXTENSIONS) + "/" + format;
        // Both files must come from the same format: a legacy extension.js beside a module
        // metadata.json fails in both turns of the loop.
        if (test::file_text(installed + "/extension.js") == test::file_text(source + "/extension.js") &&
            test::file_text(installed + "/metadata.json") == test::file_text(source + "/metadata.json")) {
            return format;
        }
    }
    return "mixed";
}

// A gnome-shell that says version_line to --version (or fails, when empty),
// alone in a folder, for the front of PATH.
class fake_gnome_shell {
public:
    explicit fake_gnome_shell(const std::string& version_line) { says(version_line); }
    // Writes the script over the old one at the same path, so a PATH that already holds dir() sees
    // the new version at the next run. That is how a test plays an upgrade.
    void says(const std::string& version_line) const
    {
        // The script ignores its arguments and gives one answer to everything. The line stands in
        // single quotes, so it must not hold one itself.
        write_program(dir_.path() + "/gnome-shell", version_line.empty()
                                                        ? "#!/bin/sh\nexit 1\n"
                                                        : "#!/bin/sh\necho '" + version_line + "'\n");
    }
    [[nodiscard]] const std::string& dir() const { return dir_.path(); }

private:
    test::temp_dir dir_{"fgpid-fake-gnome-shell"};
};

TEST(install, puts_the_tool_its_man_page_and_docs_under_the_prefix)
{
    test::temp_dir prefix{"fgpid-install"};
    test::outcome install = test::run({{"cmake", "--install", BUILD_DIR, "--prefix", prefix.path()}, {}});
    // Fatal, since the checks below would only repeat the failure file by file.
    ASSERT_EQ(install.exit_status, 0) << install.out << install.err;
    for (const char* file : {"share/man/man1/fgpid.1", "share/man/man1/fgpid-watch.1", "share/doc/fgpid/README.md", "share/doc/fgpid/LICENSE",
                             "share/doc/fgpid/doc/desktops.md",
                             "share/gnome-shell/extensions/fgpid@fgpid.github.io/extension.js",
                             "share/gnome-shell/extensions/fgpid@fgpid.github.io/metadata.json",
                             "share/fgpid/gnome-shell/legacy/extension.js", "share/fgpid/gnome-shell/module/extension.js",
                             "share/fgpid/gnome-shell/legacy/metadata.json", "share/fgpid/gnome-shell/module/metadata.json",
                             "libexec/fgpid/pick-gnome-extension"}) {
        EXPECT_TRUE(fs::is_regular_file(prefix.path() + "/" + file)) << file;
    }
    // The format depends on the GNOME Shell found when the build tree was configured, so either is
    // accepted; "" and "mixed" are not.
    const std::string format = installed_format(prefix.path() + "/share");
    EXPECT_TRUE(format == "legacy" || format == "module") << "the build's own choice: " << format;
    expect_tool_works(prefix.path() + "/bin/fgpid");
}

// The extension `cmake --install` puts, in a build tree of the test's own,
// configured (not built) with a gnome-shell of the test's on PATH.
class configured_tree {
public:
    // Keeps a reference, so the shell must outlive the tree. Declare the shell first.
    explicit configured_tree(const fake_gnome_shell& shell) : shell_(shell) {}
    // Configures anew, with the options given; the format it installs.
    std::string configure(const strings& options = {})
    {
        // The same build folder at each call, so CMake's cache carries over from one configure to
        // the next. The test of a kept choice rests on this.
        strings argv = {"cmake", "-S", SOURCE_DIR, "-B", tree_.path(), "-DBUILD_TESTING=OFF"};
        argv.insert(argv.end(), options.begin(), options.end());
        const char* inherited = std::getenv("PATH");
        // The test's folder comes first, ahead of a gnome-shell installed on the machine. The rest
        // of PATH stays, for cmake and what it calls.
        const std::string path = "PATH=" + shell_.dir() + ":" + (inherited != nullptr ? inherited : "/usr/bin:/bin");
        test::outcome configured = test::run({argv, {path}, test::output_to::pipe, std::chrono::seconds(120)});
        EXPECT_EQ(configured.exit_status, 0) << configured.out << configured.err;
        // A new prefix at each call, so that files of an earlier format can't be taken for this
        // one's.
        test::temp_dir prefix{"fgpid-install-extension"};
        // Just the extension's component: nothing was built in this tree, so a full install would
        // miss the programs.
        test::outcome installed = test::run({{"cmake", "--install", tree_.path(), "--prefix", prefix.path(),
                                              "--component", "gnome_extension_of_this_build"},
                                             {}});
        EXPECT_EQ(installed.exit_status, 0) << installed.out << installed.err;
        return installed_format(prefix.path() + "/share");
    }

private:
    const fake_gnome_shell& shell_;
    test::temp_dir tree_{"fgpid-configured"};
};

TEST(install, the_extension_follows_the_gnome_shell_of_each_configure_unless_one_is_chosen)
{
    // An empty line makes a gnome-shell that exists but exits 1, which is not the same as having
    // none.
    fake_gnome_shell shell("");
    configured_tree tree(shell);
    EXPECT_EQ(tree.configure(), "module") << "a GNOME Shell that says no version";
    // GNOME Shell installed after the first configure (script/run installs
    // no GNOME Shell, script/test does), then upgraded.
    shell.says("GNOME Shell 43.9");
    EXPECT_EQ(tree.configure(), "legacy");
    shell.says("GNOME Shell 48.4");
    EXPECT_EQ(tree.configure(), "module");
    shell.says("GNOME Shell 44.10");
    // 44.10 alone would give "legacy", so "module" here can come only from the option.
    EXPECT_EQ(tree.configure({"-DFGPID_GNOME_EXTENSION=module"}), "module");
    EXPECT_EQ(tree.configure(), "module") << "the choice is kept";
    // An empty value clears the cached choice, and the version counts again: still 44.10, hence
    // "legacy".
    EXPECT_EQ(tree.configure({"-DFGPID_GNOME_EXTENSION="}), "legacy") << "and given back";
}

// The picker of the packages, installed by `cmake --install`, run with a PATH
// that holds the tools it needs and the test's gnome-shell, if any.
class picker {
public:
    picker()
    {
        test::outcome install = test::run({{"cmake", "--install", BUILD_DIR, "--prefix", prefix_.path()}, {}});
        EXPECT_EQ(install.exit_status, 0) << install.out << install.err;
        // No extension until the picker puts one, as in a package.
        fs::remove_all(share() + "/gnome-shell");
        // PATH will hold these links and no system folder, so the machine's own gnome-shell stays
        // out of sight. A tool newly used by the picker must be added here.
        for (const char* tool : {"dirname", "rm", "rmdir", "mkdir", "cp", "timeout", "sed", "head"}) {
            fs::create_symlink(test::find_program(tool), tools_.path() + "/" + tool);
        }
    }
    test::outcome run(const std::string& action, const fake_gnome_shell* shell) const
    {
        // With nullptr there is no gnome-shell to be found at all; a shell made with an empty line
        // is found, and fails.
        const std::string path = "PATH=" + tools_.path() + (shell != nullptr ? ":" + shell->dir() : "");
        return test::run({{prefix_.path() + "/libexec/fgpid/pick-gnome-extension", action}, {path}});
    }
    // Runs it, with a gnome-shell that says version_line; fine if it exits 0 and says nothing.
    [[nodiscard]] bool installs_for(const std::string& version_line) const
    {
        fake_gnome_shell shell(version_line);
        test::outcome picked = run("install", &shell);
        return picked.exit_status == 0 && picked.out.empty() && picked.err.empty();
    }
    [[nodiscard]] std::string share() const { return prefix_.path() + "/share"; }

private:
    test::temp_dir prefix_{"fgpid-picker"};
    test::temp_dir tools_{"fgpid-picker-tools"};
};

// One row of the table below. The name becomes part of the test's name, where googletest takes
// only letters, digits and underscores.
struct picker_case {
    const char* name;
    std::optional<std::string> version_line;  // none: no gnome-shell at all
    // What installed_format must return once the picker has run.
    std::string format;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// picker_case. Without it a failure would show the parameter as raw bytes.
void PrintTo(const picker_case& c, std::ostream* os)
{
    *os << c.name;
}

// Empty, there to carry the parameter type. The plain TEST of the same name below is registered
// apart, as these get the prefix "versions/".
class pick_gnome_extension : public testing::TestWithParam<picker_case> {};

TEST_P(pick_gnome_extension, puts_the_format_this_gnome_shell_loads)
{
    picker pick;
    std::optional<fake_gnome_shell> shell;
    // An empty string is still a value here: "says_no_version" makes a failing shell, and only
    // std::nullopt leaves it out.
    if (const std::optional<std::string>& version_line = GetParam().version_line) {
        shell.emplace(*version_line);
    }
    test::outcome picked = pick.run("install", shell ? &*shell : nullptr);
    EXPECT_EQ(picked.exit_status, 0) << picked.err;
    EXPECT_EQ(picked.out + picked.err, "");
    EXPECT_EQ(installed_format(pick.share()), GetParam().format);
}

// The formats change between 44 and 45, so both sides of that step are here. "Mutter 43.0" must
// give "module": a 43 counts only in GNOME Shell's own words. "49.beta" has no number after the
// dot.
INSTANTIATE_TEST_SUITE_P(
    versions, pick_gnome_extension,
    testing::Values(picker_case{"no_gnome_shell", std::nullopt, "module"},
                    picker_case{"gnome_shell_43", "GNOME Shell 43.9", "legacy"},
                    picker_case{"gnome_shell_44", "GNOME Shell 44.10", "legacy"},
                    picker_case{"gnome_shell_45", "GNOME Shell 45.0", "module"},
                    picker_case{"gnome_shell_48", "GNOME Shell 48.4", "module"},
                    picker_case{"gnome_shell_49_beta", "GNOME Shell 49.beta", "module"},
                    picker_case{"says_no_version", "", "module"},
                    picker_case{"says_something_else", "Mutter 43.0", "module"}),
    [](const testing::TestParamInfo<picker_case>& info) { return info.param.name; });

TEST(pick_gnome_extension, follows_an_upgrade_and_leaves_nothing_when_removed)
{
    picker pick;
    ASSERT_TRUE(pick.installs_for("GNOME Shell 43.9"));
    EXPECT_EQ(installed_format(pick.share()), "legacy");
    ASSERT_TRUE(pick.installs_for("GNOME Shell 48.4"));
    // Not "mixed": the second run must replace both files of the first.
    EXPECT_EQ(installed_format(pick.share()), "module");
    // Run without a gnome-shell, as removal must work when GNOME Shell itself has gone.
    EXPECT_EQ(pick.run("remove", nullptr).exit_status, 0);
    EXPECT_EQ(installed_format(pick.share()), "");
    EXPECT_FALSE(fs::exists(pick.share() + "/gnome-shell")) << "the folders it made, once empty";

    // What others put beside it stays.
    ASSERT_TRUE(pick.installs_for("GNOME Shell 45.0"));
    // Another extension's folder keeps extensions/ from being empty, so this time the picker must
    // take its own folder and leave the parents.
    fs::create_directories(pick.share() + "/gnome-shell/extensions/someone-else@example.org");
    EXPECT_EQ(pick.run("remove", nullptr).exit_status, 0);
    EXPECT_EQ(installed_format(pick.share()), "");
    EXPECT_TRUE(fs::exists(pick.share() + "/gnome-shell/extensions/someone-else@example.org"));

    // An action it doesn't know gives status 2 and the usage on stderr.
    test::outcome unknown = pick.run("--help", nullptr);
    EXPECT_EQ(unknown.exit_status, 2);
    EXPECT_NE(unknown.err.find("usage"), std::string::npos) << unknown.err;
}

TEST(man_page, renders_without_warnings_in_the_usual_sections)
{
    struct page {
        std::string path;
        strings mentions;
    };
    const page pages[] = {
        {MAN_PAGE,
         {"DISPLAY", "SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE", "NIRI_SOCKET", "No active window", "2.5 seconds",
          "xprop(1)", "xdotool(1)", "swaymsg(1)"}},
        {WATCH_MAN_PAGE,
         {"DISPLAY", "SWAYSOCK", "No active window", "2.5 seconds", "SIGTERM", "SIGHUP",
          "fgpid(1)", "xprop(1)", "swaymsg(1)"}},
    };
    for (const page& p : pages) {
        SCOPED_TRACE(p.path);
        // -ww turns on all warnings and -z drops the formatted page, so only complaints are left.
        // They need not change the exit status, so stderr is checked as well.
        test::outcome groff = test::run({{"groff", "-ww", "-z", "-man", p.path}, {}});
        EXPECT_EQ(groff.exit_status, 0);
        EXPECT_EQ(groff.err, "");

        // A fixed width and cat as pager make the text independent of the terminal and the user's
        // settings.
        test::outcome man = test::run({{"man", "--warnings", "-l", p.path}, {"MANWIDTH=80", "MANPAGER=cat", "PAGER=cat"}});
        EXPECT_EQ(man.exit_status, 0);
        EXPECT_EQ(man.err, "");
        for (const char* section :
             {"NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "ENVIRONMENT", "EXAMPLES", "SEE ALSO"}) {
            // The heading must fill a line from its first column, so the same word in running text
            // or indented doesn't count.
            EXPECT_TRUE(std::regex_search(man.out, std::regex(std::string("(^|\n)") + section + "\n"))) << section;
        }
        for (const std::string& mention : p.mentions) {
            // Looked for as it stands in the rendered text: a mention of two words, such as "2.5
            // seconds", is missed if the page breaks the line between them.
            EXPECT_NE(man.out.find(mention), std::string::npos) << mention;
        }
    }
}

}  // namespace
