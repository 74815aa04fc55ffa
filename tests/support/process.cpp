/*
 * Starts programs for the tests and collects what they print. run forks into exec_child, polls
 * both output pipes until the process exits or its time is up, then takes what is left in the
 * pipes without waiting. run_measured uses posix_spawn instead, reads to end of file and gets the
 * CPU time when it reaps the child. The other functions prepare a command's arguments,
 * environment, path and user, or handle process groups and priority.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "support/child.hpp"

extern char** environ;

namespace test {

namespace {

using clock = std::chrono::steady_clock;

// An exit with status 3 gives 3; a process ended by a signal, as after the timeout in run, gives
// -1.
int status_of(int wait_status)
{
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

}  // namespace

// Runs in the forked child and does not return: it becomes the program or exits with 127, the
// status shells use for a command they cannot start.
[[noreturn]] void exec_child(const prepared_command& cmd, int out_fd, int err_fd, int in_fd)
{
    // The child leads a group of its own, so that kill(-pid) in run reaches the helpers it started
    // too, and not the test.
    setpgid(0, 0);
    // An ignored signal stays ignored across execve, so the default is restored for the program.
    signal(SIGPIPE, SIG_DFL);
    if (!cmd.cwd.empty() && chdir(cmd.cwd.c_str()) != 0) {
        _exit(127);
    }
    int null_in = in_fd >= 0 ? in_fd : open("/dev/null", O_RDONLY);
    if (null_in < 0 || err_fd < 0) {
        _exit(127);  // no stream to read from, or none to report to
    }
    // A copy made by dup2 does not carry close-on-exec, so 0, 1 and 2 stay open in the program
    // although the pipes were opened with O_CLOEXEC.
    dup2(null_in, 0);
    if (cmd.close_stdout) {
        close(1);
    } else {
        dup2(out_fd, 1);
    }
    dup2(err_fd, 2);
    for (int fd = 3; fd < 1024; ++fd) {
        close(fd);
    }
    execve(cmd.path.c_str(), cmd.argv.data(), cmd.envp.data());
    // Reached only when execve failed. _exit leaves out the exit handlers and stdio buffers copied
    // from the parent, which would otherwise run or be written twice.
    _exit(127);
}

// Does one read of at most 64 KiB, so callers repeat it while open_flag is set. An interrupted
// read leaves the flag set for another try.
void drain(int fd, std::string& into, bool& open_flag)
{
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        // End of file, or nothing more to read without waiting.
        open_flag = false;
    }
}
// The pointers hold only while the strings live and are not changed or moved, so the caller keeps
// the vector until the program has started.
std::vector<char*> exec_pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    // cppcheck-suppress constVariableReference ; execve takes char*, which only a string not const gives
    for (auto& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

std::vector<std::string> environment_with(const std::vector<std::string>& changes)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    for (const auto& change : changes) {
        auto eq = change.find('=');
        std::string name = change.substr(0, eq);
        // The '=' is part of the comparison, so a change to PATH leaves PATHEXT=x alone. Changes
        // apply in order: "A=1" then "A" ends with no A, "A" then "A=1" ends with A=1.
        std::erase_if(env, [&](const std::string& v) { return v.compare(0, name.size() + 1, name + "=") == 0; });
        if (eq != std::string::npos) {
            env.push_back(change);
        }
    }
    return env;
}

std::string find_program(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    // The system folders come last, so a program found in an earlier folder of PATH wins.
    dirs += ":/usr/sbin:/sbin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

outcome run(const command& cmd)
{
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        return {};
    }
    int full = cmd.out == output_to::dev_full ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;

    prepared_command prepared(cmd);
    auto started = clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        exec_child(prepared, full >= 0 ? full : out_pipe[1], err_pipe[1]);
    }
    // The parent gives up its copies of the write ends; while it held them, the pipes would never
    // report end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (full >= 0) {
        close(full);
    }

    // The command is done when its own process exits: helpers it leaves
    // running (Wine's services, say) may hold the pipes open much longer.
    outcome result;
    bool out_open = true;
    bool err_open = true;
    int status = 0;
    bool exited = false;
    auto deadline = clock::now() + cmd.timeout;
    while (!exited) {
        if (clock::now() > deadline) {
            result.timed_out = true;
            // The negative pid kills the whole group. SIGKILL cannot be caught, so the blocking
            // waitpid that follows is the plain way to collect the leader.
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        // poll skips an entry whose descriptor is -1. A stream that has ended would otherwise
        // report its hang-up at once each time and turn the loop into a busy one.
        pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
        poll(fds, 2, 5);
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            drain(out_pipe[0], result.out, out_open);
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            drain(err_pipe[0], result.err, err_open);
        }
        exited = waitpid(pid, &status, WNOHANG) == pid;
    }
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started);
    // What the process wrote before it exited is all in the pipes now.
    fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
    fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
    // A helper may still hold a write end, and then no end of file comes. With the pipes
    // non-blocking, drain clears the flag as soon as they are empty.
    while (out_open) {
        drain(out_pipe[0], result.out, out_open);
    }
    while (err_open) {
        drain(err_pipe[0], result.err, err_open);
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.exit_status = status_of(status);
    return result;
}

// Takes only argv and env from cmd, and argv must not be empty; the timeout, folder and output
// choice have no effect here.
measured_run run_measured(const command& cmd)
{
    measured_run result;
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        return result;
    }
    std::vector<std::string> args = cmd.argv;
    std::vector<std::string> env = environment_with(cmd.env);
    std::string path = args[0].find('/') == std::string::npos ? find_program(args[0]) : args[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    auto argv = exec_pointers(args);
    auto envp = exec_pointers(env);
    pid_t pid = -1;
    bool started = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    char bytes[256];
    // Reading to the end comes before the wait: a child with more output than the pipe holds would
    // block in write and not exit.
    for (ssize_t n = 0; (n = read(out_pipe[0], bytes, sizeof bytes)) > 0;) {
        result.out.append(bytes, static_cast<std::size_t>(n));
    }
    close(out_pipe[0]);
    if (started) {
        rusage used{};
        int status = 0;
        wait4(pid, &status, 0, &used);
        // Seconds and microseconds are summed apart and carry by themselves: 1 s 700000 us of user
        // time and 0 s 600000 us of system time give 2300000 us.
        result.cpu = std::chrono::seconds(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                     std::chrono::microseconds(used.ru_utime.tv_usec + used.ru_stime.tv_usec);
    }
    return result;
}

bool reap_with_group(pid_t pid, int& status)
{
    siginfo_t exited{};
    // WNOWAIT leaves the exited child unreaped, so its pid stays taken until the kill below. While
    // it still runs, WNOHANG returns success with si_pid at 0.
    if (waitid(P_PID, static_cast<id_t>(pid), &exited, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return errno == ECHILD;  // reaped already: its number is no longer ours to signal
    }
    if (exited.si_pid != pid) {
        return false;
    }
    kill(-pid, SIGKILL);
    return waitpid(pid, &status, 0) == pid;
}

void run_ahead()
{
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), run_ahead_niceness);
}

void sleep_for(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}

std::vector<std::string> as_session_user(const std::vector<std::string>& argv)
{
    if (geteuid() != 0) {
        return argv;
    }
    // As root, {"prog", "x"} becomes setpriv --reuid=nobody --regid=nogroup --clear-groups prog x.
    // Clearing the groups matters because root's supplementary groups would otherwise stay with
    // the program.
    std::vector<std::string> all = {"setpriv", "--reuid=" + std::string(session_user), "--regid=nogroup",
                                    "--clear-groups"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

}  // namespace test
