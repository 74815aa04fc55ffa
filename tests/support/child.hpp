// The child's side of starting a program, shared by the one-shot commands
// (process.cpp) and the background processes (background.cpp): what it
// needs made before fork, and what it does after.
#pragma once

#include <string>
#include <vector>

#include "support/process.hpp"

namespace test {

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
[[noreturn]] void exec_child(const prepared_command& cmd, int out_fd, int err_fd, int in_fd = -1);

// Appends what fd has to into; open_flag false at its end or on an error.
void drain(int fd, std::string& into, bool& open_flag);

}  // namespace test
