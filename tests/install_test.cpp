// What users install: `cmake --install`, the man page and the .deb.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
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

    test::outcome answer = test::run({{tool}, {"DISPLAY=" + desktop.display(), "SWAYSOCK"}});
    EXPECT_EQ(answer.out, desktop.pid() + "\n");
    EXPECT_EQ(answer.exit_status, 0);
    test::outcome none = test::run({{tool}, {"DISPLAY", "SWAYSOCK"}});
    EXPECT_EQ(none.out, "No active window\n");
    EXPECT_EQ(none.exit_status, 1);
}

TEST(install, puts_the_tool_its_man_page_and_docs_under_the_prefix)
{
    test::temp_dir prefix{"fgpid-install"};
    test::outcome install = test::run({{"cmake", "--install", BUILD_DIR, "--prefix", prefix.path()}, {}});
    ASSERT_EQ(install.exit_status, 0) << install.out << install.err;
    for (const char* file : {"share/man/man1/fgpid.1", "share/doc/fgpid/README.md", "share/doc/fgpid/LICENSE"}) {
        EXPECT_TRUE(fs::is_regular_file(prefix.path() + "/" + file)) << file;
    }
    expect_tool_works(prefix.path() + "/bin/fgpid");
}

TEST(man_page, renders_without_warnings_in_the_usual_sections)
{
    test::outcome groff = test::run({{"groff", "-ww", "-z", "-man", MAN_PAGE}, {}});
    EXPECT_EQ(groff.exit_status, 0);
    EXPECT_EQ(groff.err, "");

    test::outcome man = test::run({{"man", "--warnings", "-l", MAN_PAGE}, {"MANWIDTH=80", "MANPAGER=cat", "PAGER=cat"}});
    EXPECT_EQ(man.exit_status, 0);
    EXPECT_EQ(man.err, "");
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "ENVIRONMENT", "EXAMPLES", "SEE ALSO"}) {
        EXPECT_TRUE(std::regex_search(man.out, std::regex(std::string("(^|\n)") + section + "\n"))) << section;
    }
    for (const char* mention : {"DISPLAY", "SWAYSOCK", "No active window", "xprop(1)", "xdotool(1)", "swaymsg(1)"}) {
        EXPECT_NE(man.out.find(mention), std::string::npos) << mention;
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

TEST(deb, depends_on_the_packages_of_its_shared_libraries_and_unpacks_to_a_working_tool)
{
    test::temp_dir out{"fgpid-deb"};
    test::outcome cpack = test::run({{"cpack", "--config", std::string(BUILD_DIR) + "/CPackConfig.cmake", "-B", out.path()}, {}});
    ASSERT_EQ(cpack.exit_status, 0) << cpack.out << cpack.err;
    std::string deb;
    for (const auto& entry : fs::directory_iterator(out.path())) {
        if (entry.path().extension() == ".deb") {
            deb = entry.path();
        }
    }
    ASSERT_FALSE(deb.empty()) << cpack.out;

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
    for (const char* file : {"./usr/bin/fgpid", "./usr/share/man/man1/fgpid.1", "./usr/share/doc/fgpid/copyright"}) {
        EXPECT_NE(contents.out.find(file), std::string::npos) << file;
    }

    test::temp_dir root{"fgpid-deb-root"};
    ASSERT_EQ(test::run({{"dpkg", "-x", deb, root.path()}, {}}).exit_status, 0);
    expect_tool_works(root.path() + "/usr/bin/fgpid");
}

}  // namespace
