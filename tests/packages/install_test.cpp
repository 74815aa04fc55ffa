// What users install: `cmake --install`, the man page, the .deb and the .rpm.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/dbus/desktop_session.hpp"
#include "support/process.hpp"
#include "support/stream.hpp"
#include "support/x11/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;

// Runs an installed fgpid on an X server of its own with a focused window,
// and with no desktop at all.
void expect_tool_works(const std::string& tool)
{
    ASSERT_TRUE(fs::exists(tool)) << tool;
    test::focused_x_window desktop(X11_CLIENT);
    ASSERT_TRUE(desktop.ready()) << "Xvfb or the fixture window did not start";

    const strings no_compositor = {"SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE", "NIRI_SOCKET"};
    strings env = no_compositor;
    env.push_back("DISPLAY=" + desktop.display());
    test::outcome answer = test::run({{tool}, env});
    EXPECT_EQ(answer.out, desktop.pid() + "\n");
    EXPECT_EQ(answer.exit_status, 0);
    env = no_compositor;
    env.emplace_back("DISPLAY");
    test::outcome none = test::run({{tool}, env});
    EXPECT_EQ(none.out, "No active window\n");
    EXPECT_EQ(none.exit_status, 1);

    // fgpid-watch beside it: the same answer first, then it follows.
    const std::string watch = fs::path(tool).parent_path() / "fgpid-watch";
    ASSERT_TRUE(fs::exists(watch)) << watch;
    env = no_compositor;
    env.push_back("DISPLAY=" + desktop.display());
    test::stream watching({{watch}, env});
    EXPECT_EQ(watching.next_line(), desktop.pid());
    watching.close_output();
    EXPECT_EQ(watching.exit_status(), 0);
}

void write_program(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

const std::string extension_uuid = "fgpid@fgpid.github.io";

// Which of fgpid's extension's formats lies where GNOME Shell looks under
// the data folder share: "legacy", "module", "" for none, or "mixed".
std::string installed_format(const std::string& share)
{
    const std::string installed = share + "/gnome-shell/extensions/" + extension_uuid;
    if (!fs::exists(installed)) {
        return "";
    }
    for (const char* format : {"legacy", "module"}) {
        const std::string source = std::string(GNOME_EXTENSIONS) + "/" + format;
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
    void says(const std::string& version_line) const
    {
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
    const std::string format = installed_format(prefix.path() + "/share");
    EXPECT_TRUE(format == "legacy" || format == "module") << "the build's own choice: " << format;
    expect_tool_works(prefix.path() + "/bin/fgpid");
}

// The extension `cmake --install` puts, in a build tree of the test's own,
// configured (not built) with a gnome-shell of the test's on PATH.
class configured_tree {
public:
    explicit configured_tree(const fake_gnome_shell& shell) : shell_(shell) {}
    // Configures anew, with the options given; the format it installs.
    std::string configure(const strings& options = {})
    {
        strings argv = {"cmake", "-S", SOURCE_DIR, "-B", tree_.path(), "-DBUILD_TESTING=OFF"};
        argv.insert(argv.end(), options.begin(), options.end());
        const char* inherited = std::getenv("PATH");
        const std::string path = "PATH=" + shell_.dir() + ":" + (inherited != nullptr ? inherited : "/usr/bin:/bin");
        test::outcome configured = test::run({argv, {path}, test::output_to::pipe, std::chrono::seconds(120)});
        EXPECT_EQ(configured.exit_status, 0) << configured.out << configured.err;
        test::temp_dir prefix{"fgpid-install-extension"};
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
    EXPECT_EQ(tree.configure({"-DFGPID_GNOME_EXTENSION=module"}), "module");
    EXPECT_EQ(tree.configure(), "module") << "the choice is kept";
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
        for (const char* tool : {"dirname", "rm", "rmdir", "mkdir", "cp", "timeout", "sed", "head"}) {
            fs::create_symlink(test::find_program(tool), tools_.path() + "/" + tool);
        }
    }
    test::outcome run(const std::string& action, const fake_gnome_shell* shell) const
    {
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

struct picker_case {
    const char* name;
    std::optional<std::string> version_line;  // none: no gnome-shell at all
    std::string format;
};

void PrintTo(const picker_case& c, std::ostream* os)
{
    *os << c.name;
}

class pick_gnome_extension : public testing::TestWithParam<picker_case> {};

TEST_P(pick_gnome_extension, puts_the_format_this_gnome_shell_loads)
{
    picker pick;
    std::optional<fake_gnome_shell> shell;
    if (const std::optional<std::string>& version_line = GetParam().version_line) {
        shell.emplace(*version_line);
    }
    test::outcome picked = pick.run("install", shell ? &*shell : nullptr);
    EXPECT_EQ(picked.exit_status, 0) << picked.err;
    EXPECT_EQ(picked.out + picked.err, "");
    EXPECT_EQ(installed_format(pick.share()), GetParam().format);
}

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
    EXPECT_EQ(installed_format(pick.share()), "module");
    EXPECT_EQ(pick.run("remove", nullptr).exit_status, 0);
    EXPECT_EQ(installed_format(pick.share()), "");
    EXPECT_FALSE(fs::exists(pick.share() + "/gnome-shell")) << "the folders it made, once empty";

    // What others put beside it stays.
    ASSERT_TRUE(pick.installs_for("GNOME Shell 45.0"));
    fs::create_directories(pick.share() + "/gnome-shell/extensions/someone-else@example.org");
    EXPECT_EQ(pick.run("remove", nullptr).exit_status, 0);
    EXPECT_EQ(installed_format(pick.share()), "");
    EXPECT_TRUE(fs::exists(pick.share() + "/gnome-shell/extensions/someone-else@example.org"));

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
        test::outcome groff = test::run({{"groff", "-ww", "-z", "-man", p.path}, {}});
        EXPECT_EQ(groff.exit_status, 0);
        EXPECT_EQ(groff.err, "");

        test::outcome man = test::run({{"man", "--warnings", "-l", p.path}, {"MANWIDTH=80", "MANPAGER=cat", "PAGER=cat"}});
        EXPECT_EQ(man.exit_status, 0);
        EXPECT_EQ(man.err, "");
        for (const char* section :
             {"NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "ENVIRONMENT", "EXAMPLES", "SEE ALSO"}) {
            EXPECT_TRUE(std::regex_search(man.out, std::regex(std::string("(^|\n)") + section + "\n"))) << section;
        }
        for (const std::string& mention : p.mentions) {
            EXPECT_NE(man.out.find(mention), std::string::npos) << mention;
        }
    }
}

// The package of the file that provides a shared library, as dpkg knows it.
std::string package_of(const std::string& library)
{
    for (const std::string& path : {library, "/usr" + library}) {
        test::outcome owner = test::run({{"dpkg", "-S", path}, {}});
        if (owner.exit_status == 0) {
            std::string name = owner.out.substr(0, owner.out.find_first_of(":,"));
            return name;
        }
    }
    return "";
}

// The package CPack makes with the given generator, in out.
std::string make_package(const std::string& generator, const std::string& out)
{
    test::outcome cpack = test::run(
        {{"cpack", "--config", std::string(BUILD_DIR) + "/CPackConfig.cmake", "-G", generator, "-B", out}, {}});
    EXPECT_EQ(cpack.exit_status, 0) << cpack.out << cpack.err;
    const std::string extension = generator == "DEB" ? ".deb" : ".rpm";
    for (const auto& entry : fs::directory_iterator(out)) {
        if (entry.path().extension() == extension) {
            return entry.path();
        }
    }
    ADD_FAILURE() << "no " << extension << " package: " << cpack.out;
    return "";
}

// The lines of a checker's report that are errors or warnings, as "E: ..." / "W: ...".
strings findings(const std::string& report, const std::regex& finding)
{
    strings found;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, finding)) {
            found.push_back(line);
        }
    }
    return found;
}

TEST(deb, depends_on_the_packages_of_its_shared_libraries_and_unpacks_to_a_working_tool)
{
    test::temp_dir out{"fgpid-deb"};
    std::string deb = make_package("DEB", out.path());
    ASSERT_FALSE(deb.empty());
    test::outcome depends = test::run({{"dpkg-deb", "-f", deb, "Depends"}, {}});
    ASSERT_EQ(depends.exit_status, 0);
    test::outcome libraries = test::run({{"ldd", FGPID}, {}});
    std::smatch match;
    std::regex library(R"(=> (/\S+) \()");
    int checked = 0;
    for (auto it = libraries.out.cbegin(); std::regex_search(it, libraries.out.cend(), match, library);
         it = match.suffix().first) {
        std::string package = package_of(match[1]);
        ASSERT_FALSE(package.empty()) << "no package has " << match[1];
        EXPECT_TRUE(std::regex_search(depends.out, std::regex("(^|, )" + package + "( |,|$)")))
            << "Depends: " << depends.out << " lacks " << package;
        ++checked;
    }
    EXPECT_GT(checked, 0) << libraries.out;

    test::outcome contents = test::run({{"dpkg-deb", "-c", deb}, {}});
    for (const char* file : {"./usr/bin/fgpid", "./usr/bin/fgpid-watch", "./usr/share/man/man1/fgpid.1.gz",
                             "./usr/share/man/man1/fgpid-watch.1.gz", "./usr/share/doc/fgpid/copyright",
                             "./usr/share/doc/fgpid/changelog.gz", "./usr/share/fgpid/gnome-shell/legacy/extension.js",
                             "./usr/share/fgpid/gnome-shell/module/extension.js",
                             "./usr/libexec/fgpid/pick-gnome-extension"}) {
        EXPECT_NE(contents.out.find(file), std::string::npos) << file;
    }
    // Nothing of the build machine's GNOME Shell: the picker puts the extension.
    EXPECT_EQ(contents.out.find("./usr/share/gnome-shell/"), std::string::npos) << contents.out;

    // Loaded at run time, so no shared-library dependency names it.
    test::outcome recommends = test::run({{"dpkg-deb", "-f", deb, "Recommends"}, {}});
    for (const char* loaded : {"libdbus-1-3", "libwayland-client0"}) {
        EXPECT_TRUE(std::regex_search(recommends.out, std::regex(std::string("(^|, )") + loaded + "( |,|\n|$)")))
            << recommends.out;
    }

    test::temp_dir root{"fgpid-deb-root"};
    ASSERT_EQ(test::run({{"dpkg", "-x", deb, root.path()}, {}}).exit_status, 0);
    expect_tool_works(root.path() + "/usr/bin/fgpid");
}

// The picker a maintainer script runs for its action, as a path in the package.
std::string picker_run_for(const std::string& script, const std::string& action)
{
    std::smatch match;
    const std::regex call("(/\\S+/pick-gnome-extension) " + action + "\n");
    return std::regex_search(script, match, call) ? match[1].str() : "";
}

TEST(deb, picks_the_extension_when_installed_and_whenever_gnome_shell_changes)
{
    test::temp_dir out{"fgpid-deb-scripts"};
    std::string deb = make_package("DEB", out.path());
    ASSERT_FALSE(deb.empty());
    test::temp_dir root{"fgpid-deb-root"};
    ASSERT_EQ(test::run({{"dpkg", "-x", deb, root.path()}, {}}).exit_status, 0);
    auto control = [&](const std::string& file) { return test::run({{"dpkg-deb", "-I", deb, file}, {}}).out; };

    // A package that installs, upgrades or removes GNOME Shell's program
    // runs postinst as "triggered", without waiting for it.
    EXPECT_TRUE(std::regex_search(control("triggers"), std::regex("(^|\n)interest-noawait /usr/bin/gnome-shell\n")))
        << control("triggers");
    const std::string postinst = control("postinst");
    EXPECT_TRUE(std::regex_search(postinst, std::regex("\\bconfigure \\| triggered\\b"))) << postinst;
    for (const auto& [script, action] : {std::pair{postinst, "install"}, std::pair{control("prerm"), "remove"}}) {
        const std::string picker = picker_run_for(script, action);
        ASSERT_FALSE(picker.empty()) << script;
        EXPECT_TRUE(fs::is_regular_file(root.path() + picker)) << picker << " is not in the package";
    }
}

// A package, whatever GNOME Shell its build machine had, puts the format
// that the GNOME Shell here loads: fgpid names the focused window with it.
TEST(deb, its_extension_loads_on_the_gnome_shell_here)
{
    for (const char* program : {"gnome-shell", "dbus-daemon", "zenity", "gdbus", "gsettings"}) {
        ASSERT_FALSE(test::find_program(program).empty()) << program << " is not installed";
    }
    test::temp_dir out{"fgpid-deb-gnome"};
    std::string deb = make_package("DEB", out.path());
    ASSERT_FALSE(deb.empty());
    test::temp_dir root{"fgpid-deb-root"};
    ASSERT_EQ(test::run({{"dpkg", "-x", deb, root.path()}, {}}).exit_status, 0);
    test::outcome picked = test::run({{root.path() + "/usr/libexec/fgpid/pick-gnome-extension", "install"}, {}});
    ASSERT_EQ(picked.exit_status, 0) << picked.err;

    test::gnome_shell_session session(root.path() + "/usr/share", true);
    ASSERT_TRUE(session.ready()) << session.problem();
    const std::string window = session.open_wayland_window() + "\n";
    test::outcome answer = session.fgpid_once_it_says(root.path() + "/usr/bin/fgpid", window);
    EXPECT_EQ(answer.out, window);
    EXPECT_EQ(answer.exit_status, 0);
}

TEST(deb, lintian_finds_nothing_wrong)
{
    ASSERT_FALSE(test::find_program("lintian").empty()) << "lintian is not installed";
    test::temp_dir out{"fgpid-deb-lintian"};
    std::string deb = make_package("DEB", out.path());
    ASSERT_FALSE(deb.empty());
    test::outcome lintian = test::run({{"lintian", "--fail-on", "error,warning", deb}, {}, test::output_to::pipe,
                                       std::chrono::seconds(300)});
    EXPECT_EQ(findings(lintian.out, std::regex("^[EW]: ")), strings{}) << lintian.out;
    EXPECT_EQ(lintian.exit_status, 0) << lintian.out << lintian.err;
}

TEST(rpm, requires_only_the_c_library_and_unpacks_to_a_working_tool)
{
    for (const char* program : {"rpm", "rpm2cpio", "cpio", "rpmlint"}) {
        ASSERT_FALSE(test::find_program(program).empty()) << program << " is not installed";
    }
    test::temp_dir out{"fgpid-rpm"};
    std::string rpm = make_package("RPM", out.path());
    ASSERT_FALSE(rpm.empty());

    // Packages are signed at release, never with a key of the tree's.
    test::outcome lint = test::run({{"rpmlint", "-c", RPMLINT_CONFIG, rpm}, {}});
    EXPECT_EQ(findings(lint.out, std::regex(": [EW]: ")), strings{"fgpid.x86_64: E: no-signature"}) << lint.out;

    test::outcome required = test::run({{"rpm", "-qp", "--requires", rpm}, {}});
    ASSERT_EQ(required.exit_status, 0) << required.err;
    // And the shell of the scripts that run the extension's picker.
    std::regex c_library(R"(^(libc\.so\.6|ld-linux-x86-64\.so\.2)(\(.*\))*$|^rtld\(GNU_HASH\)$|^rpmlib\(.*|^/bin/sh$)");
    std::istringstream lines(required.out);
    int from_the_binary = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_search(line, c_library)) << "Requires: " << line;
        from_the_binary += line.starts_with("libc.so.6") ? 1 : 0;
    }
    EXPECT_GT(from_the_binary, 0) << required.out;

    test::outcome files = test::run({{"rpm", "-qpl", rpm}, {}});
    for (const char* file : {"/usr/bin/fgpid\n", "/usr/bin/fgpid-watch\n", "/usr/share/man/man1/fgpid.1.gz\n",
                             "/usr/share/man/man1/fgpid-watch.1.gz\n", "/usr/share/doc/fgpid/copyright\n",
                             "/usr/share/fgpid/gnome-shell/legacy/extension.js\n",
                             "/usr/share/fgpid/gnome-shell/module/extension.js\n"}) {
        EXPECT_NE(files.out.find(file), std::string::npos) << file;
    }
    EXPECT_EQ(files.out.find("/usr/share/gnome-shell/"), std::string::npos) << files.out;

    // The picker when installed, when removed (not upgraded), and whenever
    // GNOME Shell is installed, upgraded or removed.
    test::outcome scripts = test::run({{"rpm", "-qp", "--scripts", "--triggers", rpm}, {}});
    for (const char* scriptlet : {"postinstall scriptlet", "triggerin scriptlet (using /bin/sh) -- gnome-shell",
                                  "triggerpostun scriptlet (using /bin/sh) -- gnome-shell"}) {
        const std::size_t at = scripts.out.find(scriptlet);
        ASSERT_NE(at, std::string::npos) << scriptlet << " in " << scripts.out;
        const std::string picker = picker_run_for(scripts.out.substr(at), "install");
        EXPECT_NE(files.out.find(picker + "\n"), std::string::npos) << scriptlet << ": " << picker;
    }
    const std::size_t preun = scripts.out.find("preuninstall scriptlet");
    ASSERT_NE(preun, std::string::npos) << scripts.out;
    EXPECT_NE(scripts.out.find(R"(if [ "$1" -eq 0 ])", preun), std::string::npos) << "kept across upgrades";
    EXPECT_NE(files.out.find(picker_run_for(scripts.out.substr(preun), "remove") + "\n"), std::string::npos);

    test::temp_dir root{"fgpid-rpm-root"};
    test::outcome unpack = test::run(
        {{"sh", "-c", R"(cd "$1" && rpm2cpio "$2" | cpio -idm --quiet)", "unpack", root.path(), rpm}, {}});
    ASSERT_EQ(unpack.exit_status, 0) << unpack.err;
    expect_tool_works(root.path() + "/usr/bin/fgpid");
}

}  // namespace
