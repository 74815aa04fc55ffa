// What users install: `cmake --install`, the man page, the .deb and the .rpm.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/stream.hpp"
#include "support/xvfb.hpp"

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

    // Entries with no = carry no value, unlike DISPLAY=... below. They keep a compositor in the
    // session the tests run in from answering in place of the X server started here.
    const strings no_compositor = {"SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE", "NIRI_SOCKET"};
    strings env = no_compositor;
    env.push_back("DISPLAY=" + desktop.display());
    test::outcome answer = test::run({{tool}, env});
    EXPECT_EQ(answer.out, desktop.pid() + "\n");
    EXPECT_EQ(answer.exit_status, 0);
    // Built again from the bare list, so that the DISPLAY=... entry of the first run does not stay
    // beside the bare name.
    env = no_compositor;
    env.emplace_back("DISPLAY");
    test::outcome none = test::run({{tool}, env});
    EXPECT_EQ(none.out, "No active window\n");
    EXPECT_EQ(none.exit_status, 1);

    // fgpid-watch beside it: the same answer first, then it follows.
    const std::string watch = fs::path(tool).parent_path() / "fgpid-watch";
    // A failed ASSERT leaves only this function, not the test that called it, so the callers make
    // this check their last step.
    ASSERT_TRUE(fs::exists(watch)) << watch;
    env = no_compositor;
    env.push_back("DISPLAY=" + desktop.display());
    test::stream watching({{watch}, env});
    // next_line gives the line without its newline, so the bare pid is compared here and pid +
    // "\n" above.
    EXPECT_EQ(watching.next_line(), desktop.pid());
    // The watch would go on following, so its output is closed first: that is what makes it end,
    // and with 0. Waiting for the status before this would wait on a running program.
    watching.close_output();
    EXPECT_EQ(watching.exit_status(), 0);
}

TEST(install, puts_the_tool_its_man_page_and_docs_under_the_prefix)
{
    test::temp_dir prefix{"fgpid-install"};
    // --prefix takes the place of the configured prefix, so nothing is written to the system. The
    // build in BUILD_DIR must already be complete, as installing only copies from it.
    test::outcome install = test::run({{"cmake", "--install", BUILD_DIR, "--prefix", prefix.path()}, {}});
    ASSERT_EQ(install.exit_status, 0) << install.out << install.err;
    for (const char* file : {"share/man/man1/fgpid.1", "share/man/man1/fgpid-watch.1", "share/doc/fgpid/README.md", "share/doc/fgpid/LICENSE",
                             "share/gnome-shell/extensions/fgpid@fgpid.github.io/extension.js",
                             "share/gnome-shell/extensions/fgpid@fgpid.github.io/metadata.json"}) {
        EXPECT_TRUE(fs::is_regular_file(prefix.path() + "/" + file)) << file;
    }
    expect_tool_works(prefix.path() + "/bin/fgpid");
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
        // -ww turns on all warnings and -z drops the formatted page. A warning alone need not
        // change groff's exit status, so the empty error output is the real check.
        test::outcome groff = test::run({{"groff", "-ww", "-z", "-man", p.path}, {}});
        EXPECT_EQ(groff.exit_status, 0);
        EXPECT_EQ(groff.err, "");

        // -l reads the page from its path and not from the installed manual. The width is fixed so
        // that line breaks do not vary with the terminal, and cat as pager never waits for a key.
        test::outcome man = test::run({{"man", "--warnings", "-l", p.path}, {"MANWIDTH=80", "MANPAGER=cat", "PAGER=cat"}});
        EXPECT_EQ(man.exit_status, 0);
        EXPECT_EQ(man.err, "");
        for (const char* section :
             {"NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "ENVIRONMENT", "EXAMPLES", "SEE ALSO"}) {
            // The heading must fill a line from its first column, so the same word indented in
            // running text does not count.
            EXPECT_TRUE(std::regex_search(man.out, std::regex(std::string("(^|\n)") + section + "\n"))) << section;
        }
        // Searched in the rendered text, so a phrase of several words is found only if it stands
        // on one line with single spaces. Rewording a paragraph can move a line break into it.
        for (const std::string& mention : p.mentions) {
            EXPECT_NE(man.out.find(mention), std::string::npos) << mention;
        }
    }
}

// The package of the file that provides a shared library, as dpkg knows it.
std::string package_of(const std::string& library)
{
    // Where /lib is a link to /usr/lib, ldd may print /lib/... while dpkg recorded /usr/lib/...,
    // so the path is tried as given and then under /usr.
    for (const std::string& path : {library, "/usr" + library}) {
        test::outcome owner = test::run({{"dpkg", "-S", path}, {}});
        if (owner.exit_status == 0) {
            // For "libc6:amd64: /usr/lib/..." the cut at the first colon leaves "libc6". The comma
            // ends the first name where several packages own the path.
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
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. Callers must
    // check for the empty string that stands for no package.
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
        // The expression brings its own anchor, as the checkers differ: lintian starts a line with
        // the letter, rpmlint puts the package's name before it.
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
    // Takes the path from lines such as "libc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x...)".
    // The kernel's vdso and the loader have no arrow with a path and are passed over.
    std::regex library(R"(=> (/\S+) \()");
    int checked = 0;
    // Each round starts where the last match ended. The match holds iterators into libraries.out,
    // so that string must not change during the loop.
    for (auto it = libraries.out.cbegin(); std::regex_search(it, libraries.out.cend(), match, library);
         it = match.suffix().first) {
        std::string package = package_of(match[1]);
        ASSERT_FALSE(package.empty()) << "no package has " << match[1];
        // The name must be a whole entry: "libc6" is found in "libc6 (>= 2.34), ..." but not in
        // "libc6-dev".
        EXPECT_TRUE(std::regex_search(depends.out, std::regex("(^|, )" + package + "( |,|$)")))
            << "Depends: " << depends.out << " lacks " << package;
        ++checked;
    }
    // Without this, a binary with no shared libraries listed would pass with nothing compared.
    EXPECT_GT(checked, 0) << libraries.out;

    test::outcome contents = test::run({{"dpkg-deb", "-c", deb}, {}});
    for (const char* file : {"./usr/bin/fgpid", "./usr/bin/fgpid-watch", "./usr/share/man/man1/fgpid.1.gz",
                             "./usr/share/man/man1/fgpid-watch.1.gz", "./usr/share/doc/fgpid/copyright",
                             "./usr/share/doc/fgpid/changelog.gz",
                             "./usr/share/gnome-shell/extensions/fgpid@fgpid.github.io/extension.js"}) {
        EXPECT_NE(contents.out.find(file), std::string::npos) << file;
    }

    // Loaded at run time, so no shared-library dependency names it.
    test::outcome recommends = test::run({{"dpkg-deb", "-f", deb, "Recommends"}, {}});
    // dpkg-deb ends the field with a newline, which is what follows the name when it is last in
    // the list.
    EXPECT_TRUE(std::regex_search(recommends.out, std::regex("(^|, )libdbus-1-3( |,|\n|$)"))) << recommends.out;

    test::temp_dir root{"fgpid-deb-root"};
    // -x only unpacks the files: it needs no root, runs no maintainer scripts and leaves the
    // package database alone.
    ASSERT_EQ(test::run({{"dpkg", "-x", deb, root.path()}, {}}).exit_status, 0);
    expect_tool_works(root.path() + "/usr/bin/fgpid");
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
    // Compared as a whole list, so a second finding fails the test, and so does the absence of
    // this one. The name also ties the test to x86_64 builds.
    EXPECT_EQ(findings(lint.out, std::regex(": [EW]: ")), strings{"fgpid.x86_64: E: no-signature"}) << lint.out;

    test::outcome required = test::run({{"rpm", "-qp", "--requires", rpm}, {}});
    ASSERT_EQ(required.exit_status, 0) << required.err;
    // Lets through entries such as "libc.so.6(GLIBC_2.34)(64bit)", the loader, and the rtld and
    // rpmlib features. Another library, such as libm.so.6, fails.
    std::regex c_library(R"(^(libc\.so\.6|ld-linux-x86-64\.so\.2)(\(.*\))*$|^rtld\(GNU_HASH\)$|^rpmlib\(.*)");
    std::istringstream lines(required.out);
    int from_the_binary = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_search(line, c_library)) << "Requires: " << line;
        // rfind from position 0 tests only the start of the line. The count shows that the binary
        // was scanned at all, since rpmlib lines alone would satisfy the loop.
        from_the_binary += line.rfind("libc.so.6", 0) == 0 ? 1 : 0;
    }
    EXPECT_GT(from_the_binary, 0) << required.out;

    test::outcome files = test::run({{"rpm", "-qpl", rpm}, {}});
    // The newline ends each name, so that "/usr/bin/fgpid-watch" cannot pass for "/usr/bin/fgpid".
    for (const char* file : {"/usr/bin/fgpid\n", "/usr/bin/fgpid-watch\n", "/usr/share/man/man1/fgpid.1.gz\n",
                             "/usr/share/man/man1/fgpid-watch.1.gz\n", "/usr/share/doc/fgpid/copyright\n"}) {
        EXPECT_NE(files.out.find(file), std::string::npos) << file;
    }

    test::temp_dir root{"fgpid-rpm-root"};
    // "unpack" becomes $0, the folder $1 and the package $2, so the paths need no quoting of their
    // own. The package's path must be absolute, because the shell changes folder before reading
    // it.
    test::outcome unpack = test::run(
        {{"sh", "-c", R"(cd "$1" && rpm2cpio "$2" | cpio -idm --quiet)", "unpack", root.path(), rpm}, {}});
    ASSERT_EQ(unpack.exit_status, 0) << unpack.err;
    expect_tool_works(root.path() + "/usr/bin/fgpid");
}

}  // namespace
