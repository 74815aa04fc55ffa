// How the sessions of a user's compositor start theirs (Wayfire's, labwc's,
// phoc's): in a folder of the session's own, its XDG_RUNTIME_DIR, HOME and
// working folder, handed to the session's user when the test runs as root;
// the compositor runs a session script once it is up, which writes the
// environment it hands its programs to the folder's session.sh.env.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace test {

struct user_compositor {
    std::string name;                 // for what the session says of it
    std::vector<std::string> needed;  // the programs the session runs
    std::vector<std::string> argv;    // the compositor's, as the test's user would run it
    // What the session script runs once it has told the environment; empty
    // for nothing (the script ends).
    std::string then;
    // Files of the folder the compositor reads, written already, that the
    // session's user is given with it.
    std::vector<std::string> files;
    // Of this process's environment, what neither the compositor nor its
    // programs get besides the other desktops' and its own displays.
    std::vector<std::string> unset;
    // The variables ("NAME=") whose values it told the script are the
    // session's.
    std::vector<std::string> told;
    std::string log;  // its log's file in the folder
};

struct started_compositor {
    std::unique_ptr<background> process;
    // What the programs of the session get: the private folders, no other
    // desktop, and the values the compositor told, in the order it told them.
    std::vector<std::string> env;
    // Why it did not start, if it did not; empty once it told its environment.
    std::string problem;
    // All it told the script, for a message.
    std::string told;
};

started_compositor start_user_compositor(const std::string& folder, const user_compositor& how);

// The last 4000 bytes of a log, for a failure's message.
std::string log_tail(const std::string& path);

}  // namespace test
