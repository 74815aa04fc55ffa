/*
 * Plays the desktop's end of an event socket against a running fgpid-watch and checks what the
 * watch sends, writes and exits with. The constructor takes the connection and goes through the
 * opening, after which a test alternates pushed bytes with expected lines. Lines are read in
 * order, so an unexpected one fails the next expectation.
 */
#include "support/watch_stand_in.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/sanitizers.hpp"

namespace test {

watch_stand_in::watch_stand_in(event_socket& desktop, const std::vector<std::string>& env,
                               const stream_opening& opening)
    : desktop_(desktop), watch_({{FGPID_WATCH}, env})
{
    EXPECT_TRUE(desktop_.accept()) << "fgpid-watch never connected";
    if (!opening.request.empty()) {
        EXPECT_EQ(desktop_.request(opening.request.size()), opening.request);
    }
    if (!opening.answer.empty()) {
        push(opening.answer);
    }
    if (!opening.first_line.empty()) {
        expect_line(opening.first_line);
    }
}

void watch_stand_in::push(std::string_view bytes) const
{
    EXPECT_TRUE(desktop_.push(bytes));
}

void watch_stand_in::expect_line(const std::string& line)
{
    EXPECT_EQ(watch_.next_line(), std::optional(line));
}

void watch_stand_in::expect_desktop_gone(bool last_line_was_none)
{
    if (!last_line_was_none) {
        expect_line("No active window");
    }
    // The exit is awaited first, so the short read after it catches any line written beyond the
    // last expected one.
    EXPECT_EQ(watch_.exit_status(), std::optional(1));
    EXPECT_EQ(watch_.next_line(std::chrono::milliseconds(100)), std::nullopt);
    EXPECT_EQ(watch_.err(), "");
}

void expect_no_wrong_pid_and_nonsense_ends_it(watch_stand_in& following, const hostile_stream& c,
                                              const std::function<void()>& focus_elsewhere,
                                              const std::string& elsewhere)
{
    long resident_before = following.watch().rss_kib();
    (void)following.desktop().push(c.pushed);  // fails once fgpid-watch gives up mid-way
    if (c.hangs_up_after) {
        following.desktop().hang_up();
    }
    for (const std::string& line : c.lines) {
        following.expect_line(line);
    }
    if (c.ends) {
        // If the stream's own last line was already "No active window", the watch must not repeat
        // it on ending.
        following.expect_desktop_gone(!c.lines.empty() && c.lines.back() == "No active window");
        return;
    }
    // Still following, nothing else written meanwhile, memory as before.
    focus_elsewhere();
    // Any stray line the pushed bytes caused would be read here in place of elsewhere.
    following.expect_line(elsewhere);
    if (resident_memory_tells) {
        // In KiB: growth of 1023 passes, 1024 fails.
        EXPECT_LT(following.watch().rss_kib() - resident_before, 1024);
    }
}

}  // namespace test
