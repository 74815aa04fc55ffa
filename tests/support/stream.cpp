/*
 * Runs a child program through two pipes and a file for its standard error, and turns its output
 * into lines with time limits. The constructor spawns the child as leader of a new process group;
 * reads gather in buffered_ until a newline completes a line. exit_status notes the exit but
 * leaves the process unreaped, and the destructor relies on that: it kills the group by number
 * first and reaps last. A failed start leaves pid_ at -1, which the signalling and waiting code
 * checks before acting.
 */
#include "support/stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <vector>

namespace test {

namespace {

using clock = std::chrono::steady_clock;

}  // namespace

stream::stream(const command& cmd)
{
    // Both pipes are close-on-exec, so the child keeps just the copies that dup2 puts on
    // descriptors 0 and 1.
    int in_pipe[2];
    int out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
        return;
    }
    std::vector<std::string> args = cmd.argv;
    std::vector<std::string> env = environment_with(cmd.env);
    std::string path = args[0].find('/') == std::string::npos ? find_program(args[0]) : args[0];
    std::string err_path = dir_.path() + "/stderr";

    // posix_spawn: nothing runs in the child that could allocate, whatever
    // threads the test has.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!cmd.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, cmd.cwd.c_str());
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    // Blocked signals and ignored ones pass through exec. The child starts with an empty mask and
    // the default SIGPIPE, so that writing after close_output ends it even if the test ignores
    // that signal.
    sigemptyset(&none);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
    // Group 0 means a new group numbered as the child's pid, which is what kill(-pid_) in the
    // destructor aims at.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    auto argv = exec_pointers(args);
    auto envp = exec_pointers(env);
    pid_t child = -1;
    if (posix_spawn(&child, path.c_str(), &actions, &attributes, argv.data(), envp.data()) == 0) {
        pid_ = child;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The child's ends must be closed here: while this process held the write end of the output
    // pipe, next_line would never see the end of the output.
    close(in_pipe[0]);
    close(out_pipe[1]);
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
}

// SIGTERM goes to the whole group, with five seconds to leave, before SIGKILL.
stream::~stream()
{
    if (pid_ > 0 && !exited_) {
        kill(-pid_, SIGTERM);
        exit_status(std::chrono::seconds(5));
    }
    if (pid_ > 0) {
        // Anything the group left behind, while the unreaped process still
        // holds the group's number; then the process itself.
        kill(-pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (in_fd_ >= 0) {
        close(in_fd_);
    }
    close_output();
}

// With "a\nb" buffered, returns "a" and keeps "b". If the output then ends, "b" comes back as it
// is, and the call after that returns nothing.
std::optional<std::string> stream::next_line(std::chrono::milliseconds timeout)
{
    auto deadline = clock::now() + timeout;
    while (true) {
        auto newline = buffered_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (out_fd_ < 0) {
            return std::nullopt;
        }
        // Looked at once more when the time is up, for what came meanwhile.
        pollfd ready{out_fd_, POLLIN, 0};
        // A poll cut short by a signal is retried while time is left. Past the deadline the wait
        // is 0, so bytes already in the pipe are still read.
        if (poll(&ready, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) {
            if (left <= 0) {
                return std::nullopt;
            }
            continue;
        }
        char bytes[4096];
        ssize_t n = read(out_fd_, bytes, sizeof bytes);
        if (n <= 0) {
            close_output();
            if (buffered_.empty()) {
                return std::nullopt;
            }
            std::string rest;
            rest.swap(buffered_);
            return rest;
        }
        buffered_.append(bytes, static_cast<std::size_t>(n));
    }
}

// The end of the output also wakes poll and so counts as something coming; an output closed
// earlier counts as quiet.
bool stream::quiet_for(std::chrono::milliseconds time)
{
    if (!buffered_.empty()) {
        return false;
    }
    pollfd ready{out_fd_, POLLIN, 0};
    return out_fd_ < 0 || poll(&ready, 1, static_cast<int>(time.count())) == 0;
}

// A single write, so a partial one is reported as failure.
bool stream::write_line(const std::string& line) const
{
    std::string bytes = line + "\n";
    return write(in_fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void stream::close_output()
{
    if (out_fd_ >= 0) {
        close(out_fd_);
        out_fd_ = -1;
    }
}

void stream::signal(int number) const
{
    if (pid_ > 0 && !exited_) {
        kill(pid_, number);
    }
}

// The state is looked at before the clock, so a zero timeout still notices an exit that has
// happened. Once noted, the result is kept and later calls return it at once.
std::optional<int> stream::exit_status(std::chrono::milliseconds timeout)
{
    auto deadline = clock::now() + timeout;
    while (pid_ > 0 && !exited_) {
        // Zeroed because waitid with WNOHANG also returns 0 when the child is still running;
        // si_pid, left at 0, tells the two apart. WNOWAIT keeps the process unreaped.
        siginfo_t exit{};
        if (waitid(P_PID, static_cast<id_t>(pid_), &exit, WEXITED | WNOHANG | WNOWAIT) == 0 && exit.si_pid == pid_) {
            exited_ = true;
            exit_code_ = exit.si_code == CLD_EXITED ? exit.si_status : -1;
            break;
        }
        if (clock::now() > deadline) {
            return std::nullopt;
        }
        sleep_for(std::chrono::milliseconds(5));
    }
    if (!exited_) {
        return std::nullopt;
    }
    return exit_code_;
}

std::string stream::err() const
{
    std::ifstream file(dir_.path() + "/stderr");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// "VmRSS:" is 6 characters; stol skips the blanks after it and stops at the unit, so "VmRSS:  5120
// kB" gives 5120. An exited, unreaped process has no such line, hence -1.
long stream::rss_kib() const
{
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

}  // namespace test
