#include "support/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace test {

namespace {

using clock = std::chrono::steady_clock;

// Everything the child needs, made before fork: a child of a process with
// threads may call nothing that allocates (another thread may have held the
// allocator's lock at the fork; seen with AddressSanitizer's), only system calls.
struct prepared_command {
    explicit prepared_command(const command& cmd)
        : args(cmd.argv), env(environment_with(cmd.env)), argv(exec_pointers(args)), envp(exec_pointers(env)),
          path(args[0].find('/') == std::string::npos ? find_program(args[0]) : args[0]), cwd(cmd.cwd),
          close_stdout(cmd.out == output_to::closed)
    {
    }
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string path;
    std::string cwd;
    bool close_stdout;
};

// In the child after fork: become a process group of its own so that all of
// it can be stopped at once, then run the command or give up with 127.
[[noreturn]] void exec_child(const prepared_command& cmd, int out_fd, int err_fd, int in_fd = -1)
{
    setpgid(0, 0);
    signal(SIGPIPE, SIG_DFL);
    if (!cmd.cwd.empty() && chdir(cmd.cwd.c_str()) != 0) {
        _exit(127);
    }
    int null_in = in_fd >= 0 ? in_fd : open("/dev/null", O_RDONLY);
    if (null_in < 0 || err_fd < 0) {
        _exit(127);  // no stream to read from, or none to report to
    }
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
    _exit(127);
}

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

int status_of(int wait_status)
{
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

}  // namespace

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
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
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
    for (ssize_t n = 0; (n = read(out_pipe[0], bytes, sizeof bytes)) > 0;) {
        result.out.append(bytes, static_cast<std::size_t>(n));
    }
    close(out_pipe[0]);
    if (started) {
        rusage used{};
        int status = 0;
        wait4(pid, &status, 0, &used);
        result.cpu = std::chrono::seconds(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                     std::chrono::microseconds(used.ru_utime.tv_usec + used.ru_stime.tv_usec);
    }
    return result;
}

bool reap_with_group(pid_t pid, int& status)
{
    siginfo_t exited{};
    if (waitid(P_PID, static_cast<id_t>(pid), &exited, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return errno == ECHILD;  // reaped already: its number is no longer ours to signal
    }
    if (exited.si_pid != pid) {
        return false;
    }
    kill(-pid, SIGKILL);
    return waitpid(pid, &status, 0) == pid;
}

background::background(const command& cmd, const std::string& stderr_path)
{
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        return;
    }
    int in_pipe[2] = {-1, -1};
    if (cmd.input_pipe && pipe2(in_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return;
    }
    int err_fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    prepared_command prepared(cmd);
    pid_ = fork();
    if (pid_ == 0) {
        exec_child(prepared, out_pipe[1], err_fd, in_pipe[0]);
    }
    setpgid(pid_, pid_);
    close(out_pipe[1]);
    close(err_fd);
    out_fd_ = out_pipe[0];
    if (in_pipe[0] >= 0) {
        close(in_pipe[0]);
        in_fd_ = in_pipe[1];
    }
}

background::background(background&& other) noexcept
    : pid_(other.pid_), out_fd_(other.out_fd_), in_fd_(other.in_fd_), buffered_(std::move(other.buffered_))
{
    other.pid_ = -1;
    other.out_fd_ = -1;
    other.in_fd_ = -1;
}

background::~background()
{
    stop();
}

void background::stop()
{
    if (in_fd_ >= 0) {
        close(in_fd_);
        in_fd_ = -1;
    }
    if (pid_ > 0) {
        kill(-pid_, SIGTERM);
        auto deadline = clock::now() + std::chrono::seconds(5);
        int status = 0;
        // Anything the group left behind goes too.
        while (!reap_with_group(pid_, status)) {
            if (clock::now() > deadline) {
                kill(-pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }
    close_output();
}

bool background::write_input(const std::string& text) const
{
    // A process that went away fails the write; it must not end the test
    // program (children get the default back before they start).
    signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (in_fd_ >= 0 && done < text.size()) {
        ssize_t n = write(in_fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR) {
            return false;
        }
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    return in_fd_ >= 0;
}

bool background::running()
{
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    if (reap_with_group(pid_, status)) {
        pid_ = -1;
        return false;
    }
    return true;
}

void background::send(int signal) const
{
    if (pid_ > 0) {
        kill(pid_, signal);
    }
}

void background::close_output()
{
    if (out_fd_ >= 0) {
        close(out_fd_);
        out_fd_ = -1;
    }
}

int background::exit_status(std::chrono::milliseconds timeout)
{
    auto deadline = clock::now() + timeout;
    int status = 0;
    while (pid_ > 0) {
        if (reap_with_group(pid_, status)) {  // and whatever it left in its group
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -2 - WTERMSIG(status) : -1;
        }
        if (clock::now() > deadline) {
            return -1;
        }
        sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

std::string background::read_line(std::chrono::milliseconds timeout)
{
    std::string line = read_line_as_written(timeout);
    if (line.ends_with('\n')) {
        line.pop_back();
    }
    if (line.ends_with('\r')) {
        line.pop_back();
    }
    return line;
}

std::string background::read_line_as_written(std::chrono::milliseconds timeout)
{
    auto deadline = clock::now() + timeout;
    while (out_fd_ >= 0) {
        auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl + 1);
            buffered_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) {
            return {};
        }
        pollfd fd{out_fd_, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        bool still_open = true;
        drain(out_fd_, buffered_, still_open);
        if (!still_open) {
            std::string rest = buffered_;
            buffered_.clear();
            close(out_fd_);
            out_fd_ = -1;
            return rest;
        }
    }
    return {};
}

temp_dir::temp_dir(const std::string& prefix)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    }
}

temp_dir::~temp_dir()
{
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

void run_ahead()
{
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), run_ahead_niceness);
}

void sleep_for(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}

std::string file_text(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> as_session_user(const std::vector<std::string>& argv)
{
    if (geteuid() != 0) {
        return argv;
    }
    std::vector<std::string> all = {"setpriv", "--reuid=" + std::string(session_user), "--regid=nogroup",
                                    "--clear-groups"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

std::string copy_for_session_user(const std::string& program, const std::string& folder)
{
    std::string copy = folder + "/" + std::filesystem::path(program).filename().string();
    std::error_code failed;
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing, failed);
    if (geteuid() == 0) {
        const passwd* user = getpwnam(session_user);
        if (user != nullptr) {
            (void)chown(copy.c_str(), user->pw_uid, user->pw_gid);
        }
    }
    return copy;
}

}  // namespace test
