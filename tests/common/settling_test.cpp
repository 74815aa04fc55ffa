// When fgpid-watch writes an answer (src/common/settling.hpp), on a clock of the
// test's own: each case is a run of answers at given times, and the lines
// that come of it, with their times, as a loop that sleeps until the held
// answer is due would write them.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "common/settling.hpp"

namespace {

using lines::settling;
using ms = std::chrono::milliseconds;

constexpr long hold = settling::hold_time.count();
constexpr bool passing = true;
constexpr bool agreed = false;

struct answer_at {
    long at;  // ms from the start
    unsigned long pid;
    bool passing;
};
struct line_at {
    long at;
    unsigned long pid;
    bool operator==(const line_at&) const = default;
};

void PrintTo(const line_at& l, std::ostream* os)
{
    *os << l.pid << " at " << l.at << " ms";
}

// The loop, on a fake clock: before each answer, and after the last, it
// wakes when until_due() says and writes what due() gives.
std::vector<line_at> lines_of(const std::vector<answer_at>& answers)
{
    const settling::clock::time_point start{};
    settling held;
    std::vector<line_at> written;
    long now = 0;
    auto sleep_until = [&](std::optional<long> limit) {
        while (auto left = held.until_due(start + ms(now))) {
            long due_at = now + std::chrono::ceil<ms>(*left).count();
            if (limit && due_at > *limit) {
                break;
            }
            now = due_at;
            if (auto line = held.due(start + ms(now))) {
                written.push_back({now, *line});
            }
        }
    };
    for (const answer_at& a : answers) {
        sleep_until(a.at);
        now = a.at;
        if (auto line = held.take(a.pid, a.passing, start + ms(now))) {
            written.push_back({now, *line});
        }
    }
    sleep_until(std::nullopt);
    return written;
}

struct settling_case {
    const char* name;
    std::vector<answer_at> answers;
    std::vector<line_at> lines;
};

void PrintTo(const settling_case& c, std::ostream* os)
{
    *os << c.name;
}

class settling_test : public testing::TestWithParam<settling_case> {};

TEST_P(settling_test, lines_and_their_times)
{
    EXPECT_EQ(lines_of(GetParam().answers), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    cases, settling_test,
    testing::Values(
        settling_case{"the_first_answer_at_once_even_none", {{0, 0, agreed}}, {{0, 0}}},
        settling_case{"the_first_answer_at_once_even_passing", {{0, 100, passing}}, {{0, 100}}},
        settling_case{"an_agreed_owner_at_once", {{0, 100, agreed}, {5, 200, agreed}}, {{0, 100}, {5, 200}}},
        settling_case{"the_same_owner_again_is_no_line", {{0, 100, agreed}, {5, 100, agreed}}, {{0, 100}}},
        settling_case{"a_none_inside_the_hold_time_is_no_line",
                      {{0, 100, agreed}, {10, 0, agreed}, {10 + hold - 1, 200, agreed}},
                      {{0, 100}, {10 + hold - 1, 200}}},
        settling_case{"a_none_that_stays_is_one_line_after_the_hold_time",
                      {{0, 100, agreed}, {10, 0, agreed}, {20, 0, agreed}, {30, 0, passing}},
                      {{0, 100}, {10 + hold, 0}}},
        settling_case{"a_passing_owner_inside_the_hold_time_is_no_line",
                      {{0, 100, agreed}, {10, 300, passing}, {12, 0, passing}, {15, 200, agreed}},
                      {{0, 100}, {15, 200}}},
        settling_case{"a_passing_owner_that_stays_is_a_line_after_the_hold_time",
                      {{0, 100, agreed}, {10, 300, passing}, {20, 300, passing}},
                      {{0, 100}, {10 + hold, 300}}},
        settling_case{"a_changed_held_answer_is_due_when_the_first_would_have_been",
                      {{0, 100, agreed}, {10, 300, passing}, {50, 0, passing}},
                      {{0, 100}, {10 + hold, 0}}},
        // The keyboard focus following the pointer across windows: window,
        // none, window, faster than the hold. The last line stands false no
        // longer than the hold, and what is held then is written.
        settling_case{"answers_changing_faster_than_the_hold_are_a_line_within_it",
                      {{0, 100, agreed}, {10, 300, passing}, {60, 0, passing}, {110, 300, passing}, {170, 0, passing},
                       {230, 300, passing}},
                      {{0, 100}, {10 + hold, 300}}},
        settling_case{"back_to_the_line_then_away_again_holds_from_then",
                      {{0, 100, agreed}, {10, 0, passing}, {20, 100, agreed}, {100, 0, passing}},
                      {{0, 100}, {100 + hold, 0}}},
        settling_case{"back_to_the_line_before_drops_what_is_held",
                      {{0, 100, agreed}, {10, 0, passing}, {20, 100, passing}},
                      {{0, 100}}},
        settling_case{"the_agreed_owner_of_the_last_line_drops_what_is_held",
                      {{0, 100, agreed}, {10, 0, agreed}, {20, 100, agreed}, {20 + hold, 100, agreed}},
                      {{0, 100}}},
        settling_case{"a_held_answer_written_then_the_next_owner_at_once",
                      {{0, 100, agreed}, {10, 0, agreed}, {500, 200, agreed}},
                      {{0, 100}, {10 + hold, 0}, {500, 200}}}),
    [](const testing::TestParamInfo<settling_case>& info) { return info.param.name; });

TEST(settling, nothing_held_means_no_timeout)
{
    settling held;
    const settling::clock::time_point now{};
    EXPECT_EQ(held.until_due(now), std::nullopt);
    EXPECT_EQ(held.take(100, agreed, now), std::optional(100UL));
    EXPECT_EQ(held.until_due(now), std::nullopt);
    EXPECT_EQ(held.take(0, agreed, now), std::nullopt);
    EXPECT_EQ(held.until_due(now + ms(10)), std::optional(settling::clock::duration(settling::hold_time - ms(10))));
    EXPECT_EQ(held.until_due(now + ms(1000)), std::optional(settling::clock::duration::zero()));
    EXPECT_EQ(held.due(now + ms(1000)), std::optional(0UL));
    EXPECT_EQ(held.until_due(now + ms(1000)), std::nullopt);
}

TEST(settling, the_hold_time_covers_every_window_manager_measured_and_is_short)
{
    EXPECT_GT(settling::hold_time, ms(59));  // awesome's longest step seen
    EXPECT_LE(settling::hold_time, ms(200));
}

}  // namespace
