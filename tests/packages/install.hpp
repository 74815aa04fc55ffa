// The parts of the install tests (install_test.cpp, what `cmake --install`
// puts and the man page; packages.cpp, the .deb and the .rpm): an installed
// fgpid and its fgpid-watch, checked at work.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/stream.hpp"
#include "support/x11/xvfb.hpp"

namespace install_test {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;

// Runs an installed fgpid on an X server of its own with a focused window,
// and with no desktop at all.
inline void expect_tool_works(const std::string& tool)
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

}  // namespace install_test
