// The one rule for starting fgpid-watch on a real desktop whose answer the
// test knows: the X server with or without a window manager, KWin, GNOME
// Shell. The watch's first line is the desktop's answer at once, and on a
// busy machine it can be "No active window" where the test put a window in
// front: the desktop answered the first question only past the deadline
// that the watch's start keeps (fgpid's), or a window manager was still in
// the switch the test had asked for (the first line holds back no passing
// state). Such a start tells nothing of the watch and is tried again, up to
// three in all; any other first line is checked as it is.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "support/process.hpp"
#include "support/stream.hpp"

namespace test {

// fgpid-watch started by cmd, once its first line (within timeout) is
// first_line; null, the failure recorded, if it is not.
std::unique_ptr<stream> watch_from(const command& cmd, const std::string& first_line,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace test
