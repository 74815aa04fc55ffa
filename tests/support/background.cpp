// The background processes of the tests (test::background): started in a
// process group of their own, read line by line, written to, signalled,
// and stopped with their group when they go away.
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "support/child.hpp"

namespace test {

namespace {

using clock = std::chrono::steady_clock;

}  // namespace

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
    // Set here as well as in the child, since either may run first: the group then exists before
    // stop() can signal it. If the child has already run its program this call fails, which does
    // no harm because the child made the group itself.
    setpgid(pid_, pid_);
    // The child must hold the only write end, or reading would never come to the end of the
    // output.
    close(out_pipe[1]);
    close(err_fd);
    out_fd_ = out_pipe[0];
    if (in_pipe[0] >= 0) {
        close(in_pipe[0]);
        in_fd_ = in_pipe[1];
    }
}

// The source is left with -1 in its fields, so its destructor signals no process and closes no
// descriptor that now belongs to this object.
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

// Closes the input first, so that a program reading it sees its end, then asks the whole group to
// terminate and kills it after five seconds. The fields are reset on the way, so a second call
// does nothing.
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

// Writes all of text, going on after a short write or an interrupted one. False when the write
// fails or there is no input pipe, even for an empty text.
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

// Finding the process ended also reaps it and forgets its pid, so exit_status() asked afterwards
// gives -1 and not the status.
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

// Signals the process alone, not its group as stop() does.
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

// An exit gives its own status, an end by a signal -2 less the signal's number (SIGTERM, 15, gives
// -17), and a timeout or a process already reaped gives -1.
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

// Takes off the line's end, "\n" or "\r\n". An empty result may be a blank line, a timeout or the
// end of the output; read_line_as_written() keeps a blank line apart as "\n".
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
        // Looked for before the time is checked, so a line already buffered is returned even with
        // a timeout of 0.
        auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl + 1);
            buffered_.erase(0, nl + 1);
            return line;
        }
        // Worked out anew each round, so output that comes in pieces does not stretch the timeout.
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

}  // namespace test
