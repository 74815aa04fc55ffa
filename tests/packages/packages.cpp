// The .deb and the .rpm, made by CPack: what they hold, what they depend
// on, what their checkers say, and a working tool once unpacked.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "packages/install.hpp"
#include "support/dbus/desktop_session.hpp"
#include "support/process.hpp"

namespace {

using namespace install_test;

// The package of the file that provides a shared library, as dpkg knows it.
std::string package_of(const std::string& library)
{
    // ldd may name /lib/... where dpkg has recorded /usr/lib/..., as on systems where /lib is a
    // link into /usr. dpkg compares the path as text, so both are tried.
    for (const std::string& path : {library, "/usr" + library}) {
        test::outcome owner = test::run({{"dpkg", "-S", path}, {}});
        if (owner.exit_status == 0) {
            // "libc6:amd64: /usr/lib/..." is cut at the first colon, giving "libc6". The comma
            // ends the first name when several packages own the path.
            std::string name = owner.out.substr(0, owner.out.find_first_of(":,"));
            return name;
        }
    }
    return "";
}

// The package CPack makes with the given generator, in out.
std::string make_package(const std::string& generator, const std::string& out)
{
    // Packs what is already in BUILD_DIR, and -B puts the result in out.
    test::outcome cpack = test::run(
        {{"cpack", "--config", std::string(BUILD_DIR) + "/CPackConfig.cmake", "-G", generator, "-B", out}, {}});
    EXPECT_EQ(cpack.exit_status, 0) << cpack.out << cpack.err;
    const std::string extension = generator == "DEB" ? ".deb" : ".rpm";
    // Returns the first file with the right ending, in no set order. Give each call an empty
    // folder of its own, or an older package may be the one found.
    for (const auto& entry : fs::directory_iterator(out)) {
        if (entry.path().extension() == extension) {
            return entry.path();
        }
    }
    // Not fatal, as the function has a value to return. Callers stop on the empty path with
    // ASSERT_FALSE.
    ADD_FAILURE() << "no " << extension << " package: " << cpack.out;
    return "";
}

// The lines of a checker's report that are errors or warnings, as "E: ..." / "W: ...".
strings findings(const std::string& report, const std::regex& finding)
{
    strings found;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        // Searches anywhere in the line, so the caller's pattern must say where the mark stands:
        // lintian starts a line with "E: ", rpmlint puts the file's name before it.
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
    // Takes the path from "libc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x...)". The kernel's
    // vdso and the loader have no "=> /path" and are passed over.
    std::regex library(R"(=> (/\S+) \()");
    int checked = 0;
    // The match holds iterators into libraries.out, so that string must stay unchanged during the
    // loop. Each turn goes on from the end of the last match.
    for (auto it = libraries.out.cbegin(); std::regex_search(it, libraries.out.cend(), match, library);
         it = match.suffix().first) {
        std::string package = package_of(match[1]);
        ASSERT_FALSE(package.empty()) << "no package has " << match[1];
        // The name must end at a space, a comma or the end, so that "libc6-dev" doesn't pass for
        // "libc6".
        EXPECT_TRUE(std::regex_search(depends.out, std::regex("(^|, )" + package + "( |,|$)")))
            << "Depends: " << depends.out << " lacks " << package;
        ++checked;
    }
    // Without this, an ldd that failed or printed something else would let the loop pass with
    // nothing checked.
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
    // Recommends is the only field that can name these two, and it is written by hand: nothing in
    // the program's list of libraries would show one missing.
    for (const char* loaded : {"libdbus-1-3", "libwayland-client0"}) {
        EXPECT_TRUE(std::regex_search(recommends.out, std::regex(std::string("(^|, )") + loaded + "( |,|\n|$)")))
            << recommends.out;
    }

    test::temp_dir root{"fgpid-deb-root"};
    // Unpacks the files only: no maintainer script runs and dpkg's records stay as they are, so
    // the test needs no root.
    ASSERT_EQ(test::run({{"dpkg", "-x", deb, root.path()}, {}}).exit_status, 0);
    expect_tool_works(root.path() + "/usr/bin/fgpid");
}

// The picker a maintainer script runs for its action, as a path in the package.
std::string picker_run_for(const std::string& script, const std::string& action)
{
    std::smatch match;
    // The action must be the last word on its line. From "/usr/libexec/fgpid/pick-gnome-extension
    // install" and a newline, the capture is the path alone.
    const std::regex call("(/\\S+/pick-gnome-extension) " + action + "\n");
    // str() copies the text out, as the match only points into script. With no such call the
    // result is empty.
    return std::regex_search(script, match, call) ? match[1].str() : "";
}

TEST(deb, picks_the_extension_when_installed_and_whenever_gnome_shell_changes)
{
    test::temp_dir out{"fgpid-deb-scripts"};
    std::string deb = make_package("DEB", out.path());
    ASSERT_FALSE(deb.empty());
    test::temp_dir root{"fgpid-deb-root"};
    ASSERT_EQ(test::run({{"dpkg", "-x", deb, root.path()}, {}}).exit_status, 0);
    // Prints one file of the package's control part. A file that isn't there leaves the output
    // empty, and the checks on its text then fail.
    auto control = [&](const std::string& file) { return test::run({{"dpkg-deb", "-I", deb, file}, {}}).out; };

    // A package that installs, upgrades or removes GNOME Shell's program
    // runs postinst as "triggered", without waiting for it.
    EXPECT_TRUE(std::regex_search(control("triggers"), std::regex("(^|\n)interest-noawait /usr/bin/gnome-shell\n")))
        << control("triggers");
    const std::string postinst = control("postinst");
    // Both words must label the same branch of the script: dpkg passes "configure" at an install
    // or upgrade and "triggered" when the trigger fires.
    EXPECT_TRUE(std::regex_search(postinst, std::regex("\\bconfigure \\| triggered\\b"))) << postinst;
    for (const auto& [script, action] : {std::pair{postinst, "install"}, std::pair{control("prerm"), "remove"}}) {
        const std::string picker = picker_run_for(script, action);
        ASSERT_FALSE(picker.empty()) << script;
        // The script names the path as it will be on the user's system; under root it is the
        // unpacked copy.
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
    // dpkg -x ran no postinst, so the picker is run by hand in its place. It finds its version
    // from the real gnome-shell on PATH, and must run before the session starts, since GNOME Shell
    // looks for extensions as it starts.
    test::outcome picked = test::run({{root.path() + "/usr/libexec/fgpid/pick-gnome-extension", "install"}, {}});
    ASSERT_EQ(picked.exit_status, 0) << picked.err;

    // The session takes its data from the unpacked package, so the extension under test is the one
    // the picker has just put there.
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
    // --fail-on makes errors and warnings count in the exit status, so the two checks below should
    // agree. The first also shows the lines at fault.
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
    // An exact comparison: the missing signature must be reported, once, and nothing else. The
    // line names x86_64, so the test holds for that architecture only.
    EXPECT_EQ(findings(lint.out, std::regex(": [EW]: ")), strings{"fgpid.x86_64: E: no-signature"}) << lint.out;

    test::outcome required = test::run({{"rpm", "-qp", "--requires", rpm}, {}});
    ASSERT_EQ(required.exit_status, 0) << required.err;
    // And the shell of the scripts that run the extension's picker.
    std::regex c_library(R"(^(libc\.so\.6|ld-linux-x86-64\.so\.2)(\(.*\))*$|^rtld\(GNU_HASH\)$|^rpmlib\(.*|^/bin/sh$)");
    std::istringstream lines(required.out);
    int from_the_binary = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_search(line, c_library)) << "Requires: " << line;
        // The rpmlib and /bin/sh lines come from the package and its scripts. Counting libc's
        // lines shows that the programs' own needs were listed at all.
        from_the_binary += line.starts_with("libc.so.6") ? 1 : 0;
    }
    EXPECT_GT(from_the_binary, 0) << required.out;

    test::outcome files = test::run({{"rpm", "-qpl", rpm}, {}});
    // rpm lists one path to a line. The newline at the end keeps "/usr/bin/fgpid" from being met
    // by "/usr/bin/fgpid-watch".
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
        // The text is cut from the scriptlet's heading onwards, so the call found is the first
        // after that heading and not one of an earlier script.
        const std::string picker = picker_run_for(scripts.out.substr(at), "install");
        EXPECT_NE(files.out.find(picker + "\n"), std::string::npos) << scriptlet << ": " << picker;
    }
    const std::size_t preun = scripts.out.find("preuninstall scriptlet");
    ASSERT_NE(preun, std::string::npos) << scripts.out;
    // rpm passes the number of versions that will be left: 0 at the last removal, 1 or more in an
    // upgrade. Without the condition, the old version's script would take away the extension the
    // new one has just put.
    EXPECT_NE(scripts.out.find(R"(if [ "$1" -eq 0 ])", preun), std::string::npos) << "kept across upgrades";
    EXPECT_NE(files.out.find(picker_run_for(scripts.out.substr(preun), "remove") + "\n"), std::string::npos);

    test::temp_dir root{"fgpid-rpm-root"};
    test::outcome unpack = test::run(
        {{"sh", "-c", R"(cd "$1" && rpm2cpio "$2" | cpio -idm --quiet)", "unpack", root.path(), rpm}, {}});
    ASSERT_EQ(unpack.exit_status, 0) << unpack.err;
    expect_tool_works(root.path() + "/usr/bin/fgpid");
}

}  // namespace

