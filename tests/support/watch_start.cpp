/*
 * Starts fgpid-watch until its first line is the expected one, three times at most; a first line
 * that is neither that nor the known passing answer fails at once.
 */
#include "support/watch_start.hpp"

#include <gtest/gtest.h>

namespace test {

std::unique_ptr<stream> watch_from(const command& cmd, const std::string& first_line,
                                   std::chrono::milliseconds timeout)
{
    const std::string no_window = "No active window";
    for (int tries = 1;; ++tries) {
        auto watch = std::make_unique<stream>(cmd);
        // Silence within the timeout becomes an empty line, which is not retried.
        std::string line = watch->next_line(timeout).value_or("");
        if (line == first_line) {
            return watch;
        }
        if (line != no_window || tries == 3) {
            ADD_FAILURE() << "the watch's first line is '" << line << "', not '" << first_line << "' (start " << tries
                          << " of 3)";
            return nullptr;
        }
    }
}

}  // namespace test
