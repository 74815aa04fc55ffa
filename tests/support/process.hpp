// Running programs from tests: one-shot commands with their output captured,
// and background processes (servers, fixture windows) that end with the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace test {

// Where a one-shot command's standard output goes.
enum class output_to { pipe, dev_full, closed };

struct command {
    std::vector<std::string> argv;
    // "NAME=value" sets, "NAME" alone removes; applied to this process's environment.
    std::vector<std::string> env;
    output_to out = output_to::pipe;
    std::chrono::seconds timeout{60};
    // Where it runs, if not here: a program run as another user may not be
    // able to enter the test's own folder (a checkout under /root, say).
    // The braces tell GCC's -Wmissing-field-initializers that commands may
    // leave it out.
    std::string cwd{};  // NOLINT(readability-redundant-member-init)
    // Whether a background process reads what the test writes to it
    // (write_input); otherwise, as for every one-shot command, /dev/null.
    bool input_pipe = false;
};

struct outcome {
    int exit_status = -1;  // -1 when the process did not exit normally
    bool timed_out = false;
    std::chrono::milliseconds elapsed{0};  // from start to exit, to within a few ms
    std::string out;
    std::string err;
};

outcome run(const command& cmd);

// A one-shot command as the benchmark runs it: its standard output, and the
// CPU time (user and system) the kernel counted for it. Started with
// posix_spawn, so that nothing of this process runs in the child before the
// program does; its standard error goes nowhere.
struct measured_run {
    std::string out;
    std::chrono::microseconds cpu{0};
};
measured_run run_measured(const command& cmd);

// A process group started in the background, stopped (SIGTERM, then SIGKILL)
// when the object goes away. Its standard output can be read line by line;
// its standard error goes to the file named by stderr_path, or nowhere.
class background {
public:
    explicit background(const command& cmd, const std::string& stderr_path = "/dev/null");
    ~background();
    background(const background&) = delete;
    background& operator=(const background&) = delete;
    background(background&& other) noexcept;
    background& operator=(background&&) = delete;

    // The next line of standard output without its newline; empty on timeout or end.
    std::string read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The line with its line ending as written ("\r\n", "\n"), or what
    // came before the timeout or end.
    std::string read_line_as_written(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Whether all of text went to its standard input (needs input_pipe).
    bool write_input(const std::string& text) const;
    bool running();
    void stop();
    pid_t pid() const { return pid_; }

    // For programs that run until told: a signal to the process itself, its
    // standard output's reader gone, and how it ended (-1 when it did not
    // exit normally within the time; -2 - N when signal N ended it).
    void send(int signal) const;
    void close_output();
    int exit_status(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int in_fd_ = -1;
    std::string buffered_;
};

// The strings as execve takes them: pointers into them, then a null.
std::vector<char*> exec_pointers(std::vector<std::string>& strings);

// The environment of this process with the changes of cmd.env applied.
std::vector<std::string> environment_with(const std::vector<std::string>& changes);

// The full path of a program on PATH, or empty.
std::string find_program(const std::string& name);

// A fresh empty directory under $TMPDIR (or /tmp), removed with its contents
// when the object goes away.
class temp_dir {
public:
    explicit temp_dir(const std::string& prefix = "fgpid-test");
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    temp_dir(temp_dir&&) = delete;
    temp_dir& operator=(temp_dir&&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void sleep_for(std::chrono::milliseconds duration);

// Whether pid, a child in a process group of its own, has exited
// (without waiting): then what is left of its group is killed and pid is
// reaped, in that order, its wait status in status. A group's number is
// its leader's pid, held until the leader is reaped; once freed, a busy
// machine (pid_max 32768) hands it to a new process within seconds, and a
// signal to the group then ends another test's process. A pid that is no
// longer a child counts as reaped.
bool reap_with_group(pid_t pid, int& status);

// Raises the calling thread, and the programs it starts from then on, to
// nice -10 where that is allowed (as root, as CI runs the suite), so that
// on a machine the suite keeps busy the rest of its work does not hold
// them up for long: a desktop's stand-in, as a desktop runs ahead of the
// rest of a session, would otherwise answer later than any desktop does,
// past what the tool rightly waits for; a run timed from outside would
// time the machine's other work.
void run_ahead();
constexpr int run_ahead_niceness = -10;
// run_ahead() as a stand-in session's first member: the stand-in, and
// fgpid-watch started after it, whose first answer keeps fgpid's deadline.
struct running_ahead {
    running_ahead() { run_ahead(); }
};

// Whether cond came true, asked a few times a second, within the time given.
template <typename Condition>
bool eventually(Condition cond, std::chrono::milliseconds within = std::chrono::seconds(30))
{
    constexpr std::chrono::milliseconds step{50};
    for (auto waited = std::chrono::milliseconds(0); waited < within; waited += step) {
        if (cond()) {
            return true;
        }
        sleep_for(step);
    }
    return cond();
}

// The whole text of a file; empty if it cannot be read.
std::string file_text(const std::string& path);

// The compositors and their clients refuse root or are better without it:
// run by root, the sessions run them as this user, anyone else as themselves.
constexpr const char* session_user = "nobody";
// argv as the sessions' user runs it (through setpriv, when run by root).
std::vector<std::string> as_session_user(const std::vector<std::string>& argv);
// A copy of program in folder that the sessions' user may run (a build under
// /root, say, is not theirs to enter); its path.
std::string copy_for_session_user(const std::string& program, const std::string& folder);

}  // namespace test
