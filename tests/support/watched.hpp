// fgpid-watch run by a test: its lines read as they come, its standard
// output closed or a signal sent when the test says, its end awaited.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace test {

class watched {
public:
    // Runs program with the environment changes of env ("NAME=value" sets,
    // "NAME" alone removes), in a process group of its own.
    watched(const std::string& program, const std::vector<std::string>& env);
    ~watched();
    watched(const watched&) = delete;
    watched& operator=(const watched&) = delete;
    watched(watched&&) = delete;
    watched& operator=(watched&&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] pid_t pid() const { return pid_; }

    // The next line without its newline; nothing when none came within the
    // time (or the output ended first).
    std::optional<std::string> line(std::chrono::milliseconds within = std::chrono::seconds(10));
    // The reader goes away.
    void close_output();
    void signal(int number) const;
    // Waits for the program to end: its exit status, -1 if a signal ended
    // it or it did not end in time (it is then killed).
    int wait(std::chrono::milliseconds within = std::chrono::seconds(10));
    // After wait(): what it wrote that no line() took, and its standard error.
    [[nodiscard]] const std::string& rest() const { return out_; }
    [[nodiscard]] const std::string& err() const { return err_; }

private:
    static void drain(int& fd, std::string& into);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    int status_ = -1;
};

// The resident memory of a process, in KiB (0 if it cannot be read).
long resident_kib(pid_t pid);

// AddressSanitizer holds freed memory back, in programs built as the tests
// are: their resident memory then says nothing of what they keep.
#ifdef __SANITIZE_ADDRESS__
constexpr bool resident_memory_tells = false;
#else
constexpr bool resident_memory_tells = true;
#endif

}  // namespace test
