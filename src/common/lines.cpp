#include "common/lines.hpp"

#include <cstdio>

namespace lines {

namespace {

// Whether everything written so far reached standard output. A write can
// fail inside printf and still leave it a count to return: Windows' C runtime
// writes an unbuffered stream from a buffer of its own at the end of the
// call, which keeps only the stream's error flag of the failure.
bool all_written()
{
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

}  // namespace

bool write_owner(unsigned long pid)
{
    return std::printf("%lu\n", pid) >= 0 && all_written();
}

bool write_no_active_window()
{
    return std::puts("No active window") >= 0 && all_written();
}

}  // namespace lines
