// The report against a desktop of the test's choosing: exact output bytes,
// exit status, which queries are made, and what a failed write does.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

// One row of the table: desktop goes to the fake as it stands, out is the whole of standard output
// with its newline, and queries is the whole log, so a query made twice, in another order or not
// at all fails the row.
struct report_case {
    const char* name;
    const char* desktop;  // FGPID_FAKE_DESKTOP
    const char* out;
    int exit_status;
    const char* queries;
};

// Test names in listings say which case, not which bytes.
void PrintTo(const report_case& c, std::ostream* os)
{
    *os << c.name;
}

// The pids 2147483648 and 4294967295 do not fit a signed 32-bit number, so a signed print would
// show them as negative. In owner_query_fails the thread id is 0: the fake stores no pid, and 99
// must not be printed.
const report_case report_cases[] = {
    {"no_window", "0 0 0", "No active window\n", 1, "foreground\n"},
    {"small_pid", "1234 4 8", "4\n", 0, "foreground\nowner 1234\n"},
    {"pid_2_to_31", "1234 2147483648 8", "2147483648\n", 0, "foreground\nowner 1234\n"},
    {"pid_2_to_32_minus_1", "ffffff 4294967295 8", "4294967295\n", 0, "foreground\nowner ffffff\n"},
    {"thread_id_not_printed", "1234 77 4294967295", "77\n", 0, "foreground\nowner 1234\n"},
    {"owner_query_fails", "1234 99 0", "No active window\n", 1, "foreground\nowner 1234\n"},
};

// The rows expect the same output for each of these sets, wildcards, options and an empty argument
// included.
const std::vector<std::vector<std::string>> argument_sets = {
    {},
    {"*"},
    {"-h", "--help", "*.exe", "?", "[a-z]*", "", "1234"},
};

// A file that cannot be opened reads as an empty string. Each row expects at least the foreground
// query, so a log that was never written fails the comparison.
std::string read_all(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class report : public testing::TestWithParam<report_case> {};

TEST_P(report, prints_one_exact_line_whatever_the_arguments)
{
    const report_case& c = GetParam();
    for (const auto& args : argument_sets) {
        // A new directory for each set of arguments: the fake appends to its log, and a shared one
        // would add up the queries of earlier runs.
        test::temp_dir dir;
        std::string log = dir.path() + "/queries";
        test::command cmd{{FGPID_FAKE}, {std::string("FGPID_FAKE_DESKTOP=") + c.desktop, "FGPID_FAKE_LOG=" + log}};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        SCOPED_TRACE(testing::PrintToString(args));

        test::outcome result = test::run(cmd);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_status, c.exit_status);
        EXPECT_EQ(read_all(log), c.queries);
    }
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(desktops, report, testing::ValuesIn(report_cases),
                         [](const testing::TestParamInfo<report_case>& info) { return info.param.name; });

struct failed_write_case {
    const char* name;
    const char* desktop;
    test::output_to out;
};

// Test names in listings say which case, not which bytes.
void PrintTo(const failed_write_case& c, std::ostream* os)
{
    *os << c.name;
}

class failed_write : public testing::TestWithParam<failed_write_case> {};

// With a window, "1234 4 8" exits 0 when the write succeeds, so the 1 here comes from the failed
// write. With no window the status is 1 either way, and the row adds that standard error stays
// empty.
TEST_P(failed_write, exits_1_and_leaves_standard_error_alone)
{
    const failed_write_case& c = GetParam();
    test::command cmd{{FGPID_FAKE}, {std::string("FGPID_FAKE_DESKTOP=") + c.desktop}, c.out};
    test::outcome result = test::run(cmd);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(outputs, failed_write,
                         testing::Values(failed_write_case{"pid_to_dev_full", "1234 4 8", test::output_to::dev_full},
                                         failed_write_case{"pid_to_closed_stdout", "1234 4 8", test::output_to::closed},
                                         failed_write_case{"no_window_to_dev_full", "0 0 0", test::output_to::dev_full},
                                         failed_write_case{"no_window_to_closed_stdout", "0 0 0",
                                                           test::output_to::closed}),
                         [](const testing::TestParamInfo<failed_write_case>& info) { return info.param.name; });

}  // namespace
