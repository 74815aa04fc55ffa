// A program whose standard output is a stream of lines the test reads as
// they come (fgpid-watch, a driver of focus changes): a pipe to its standard
// input, one from its standard output, its standard error kept in a file.
// The test can close its output, signal it, and wait for its exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/process.hpp"

namespace test {

// Whether a process's resident memory tells of a leak: AddressSanitizer
// keeps what is freed in quarantine, so under it memory grows regardless.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool rss_shows_leaks = false;
#else
constexpr bool rss_shows_leaks = true;
#endif

class stream {
public:
    // Starts cmd (cmd.out is ignored) in a process group of its own.
    explicit stream(const command& cmd);
    ~stream();
    stream(const stream&) = delete;
    stream& operator=(const stream&) = delete;
    stream(stream&&) = delete;
    stream& operator=(stream&&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] pid_t pid() const { return pid_; }

    // The next line without its newline; nothing if none came in time, or
    // the output ended (a line cut short at the end comes back as it is).
    // With no time at all, a line that has come already.
    std::optional<std::string> next_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Its standard output, to wait on beside other descriptors; -1 once it
    // has ended.
    [[nodiscard]] int output_fd() const { return out_fd_; }
    // Whether nothing at all came for this long.
    bool quiet_for(std::chrono::milliseconds time);
    // Writes a line to its standard input.
    bool write_line(const std::string& line) const;

    // The reader goes away: the pipe of its standard output is closed.
    void close_output();
    void signal(int number) const;
    // Its exit status once it has exited; -1 for a death by signal, nothing
    // if it is still running after timeout.
    std::optional<int> exit_status(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // What it wrote to standard error so far.
    [[nodiscard]] std::string err() const;
    // Its resident set size now, in KiB (VmRSS), -1 if unknown.
    [[nodiscard]] long rss_kib() const;

private:
    temp_dir dir_{"fgpid-stream"};
    pid_t pid_ = -1;
    // Once it has exited, it stays unreaped until the end, so that its
    // group's number (its pid) is no other process's when the group is killed.
    bool exited_ = false;
    int exit_code_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::string buffered_;
};

}  // namespace test
