/*
 * Runs a program in a process group of its own, with its output and errors on pipes that are read
 * under deadlines. Output collects in one buffer, from which whole lines are taken, and standard
 * error is read only while the program's end is awaited. A pid or descriptor of -1 means gone, so
 * a later step passes over it. Once the wait has reaped the program its pid is forgotten, and the
 * destructor kills only what was never waited for.
 */
#include "watched.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "process.hpp"

namespace test {

namespace {

using clock = std::chrono::steady_clock;

// The pointers go into the strings themselves, which must outlive the result unchanged;
// posix_spawn finds the end by the null.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (auto& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

int left_ms(clock::time_point until)
{
    // Cut down to whole milliseconds, so 0.9 ms gives 0, and held at 0, as poll takes a negative
    // time for no limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

watched::watched(const std::string& program, const std::vector<std::string>& env)
{
    int out[2];
    int errors[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(errors, O_CLOEXEC) != 0) {
        return;
    }
    // posix_spawn: no code of the test's runs in the child, whatever
    // threads its stand-ins have.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec; with the default restored, a write to a closed
    // output ends a program that does not handle it.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> args{program};
    std::vector<std::string> environment = environment_with(env);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(environment);
    if (posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // With a write end still open here, reads would never see the end of the output.
    close(out[1]);
    close(errors[1]);
    out_fd_ = out[0];
    err_fd_ = errors[0];
}

watched::~watched()
{
    if (pid_ > 0) {
        // The minus sign addresses the whole group. The kill comes first, or waitpid could wait
        // for as long as the program runs.
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_fd_, err_fd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Does one read, which blocks on an empty pipe, so callers poll first. The end of the stream sets
// fd to -1.
void watched::drain(int& fd, std::string& into)
{
    char buffer[65536];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
        close(fd);
        fd = -1;
    }
}

std::optional<std::string> watched::line(std::chrono::milliseconds within)
{
    auto until = clock::now() + within;
    while (true) {
        // The buffer comes before the pipe, as one read can bring several lines: after "a\nb\n"
        // the second call returns "b" without polling.
        auto newline = out_.find('\n');
        if (newline != std::string::npos) {
            std::string complete = out_.substr(0, newline);
            out_.erase(0, newline + 1);
            return complete;
        }
        if (out_fd_ < 0) {
            return std::nullopt;
        }
        pollfd ready{out_fd_, POLLIN, 0};
        if (poll(&ready, 1, left_ms(until)) <= 0) {
            return std::nullopt;
        }
        drain(out_fd_, out_);
    }
}

void watched::close_output()
{
    if (out_fd_ >= 0) {
        close(out_fd_);
        out_fd_ = -1;
    }
}

void watched::signal(int number) const
{
    if (pid_ > 0) {
        kill(pid_, number);
    }
}

int watched::wait(std::chrono::milliseconds within)
{
    auto until = clock::now() + within;
    while (pid_ > 0) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            kill(-pid_, SIGKILL);  // anything it left in its group
            pid_ = -1;
            break;
        }
        if (left_ms(until) == 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            status_ = -1;
            break;
        }
        // Emptying both pipes keeps the program from blocking on a full one before it can end.
        // poll skips a descriptor of -1, and the 5 ms limit how long an exit goes unnoticed.
        pollfd ready[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        poll(ready, 2, 5);
        if ((ready[0].revents & (POLLIN | POLLHUP)) != 0) {
            drain(out_fd_, out_);
        }
        if ((ready[1].revents & (POLLIN | POLLHUP)) != 0) {
            drain(err_fd_, err_);
        }
    }
    // What it wrote before it ended is all in the pipes now.
    for (auto [fd, into] : {std::pair{&out_fd_, &out_}, std::pair{&err_fd_, &err_}}) {
        while (*fd >= 0) {
            // A process that left the group may still hold a write end, and a blocking read would
            // wait for it. An empty pipe therefore counts as the end.
            fcntl(*fd, F_SETFL, O_NONBLOCK);
            char buffer[65536];
            ssize_t n = read(*fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(*fd);
                *fd = -1;
            } else {
                into->append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    return status_;
}

long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (status >> word) {
        if (word == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    }
    return 0;
}

}  // namespace test
