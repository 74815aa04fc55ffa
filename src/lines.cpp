/*
 * Prints an answer as one stdout line, returning false on failure.
 */
#include "lines.hpp"

#include <cstdio>

namespace lines {

bool write_owner(unsigned long pid)
{
    // Buffered write errors may surface only at the flush.
    return std::printf("%lu\n", pid) >= 0 && std::fflush(stdout) == 0;
}

bool write_no_active_window()
{
    return std::puts("No active window") >= 0 && std::fflush(stdout) == 0;
}

}  // namespace lines
