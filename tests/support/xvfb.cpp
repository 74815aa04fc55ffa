/*
 * Starts Xvfb, learns its display number from the line it writes to descriptor 1, and runs a
 * focused client on that display.
 */
#include "xvfb.hpp"

namespace test {

namespace {

command xvfb_command(const std::vector<std::string>& extra_args)
{
    command cmd{{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, {}};
    cmd.argv.insert(cmd.argv.end(), extra_args.begin(), extra_args.end());
    return cmd;
}

}  // namespace

xvfb::xvfb(const std::vector<std::string>& extra_args) : server_(xvfb_command(extra_args))
{
    std::string number = server_.read_line();
    if (!number.empty()) {
        display_ = ":" + number;
    }
}

// server_ is declared before client_, so the display is already known when the client's
// environment is built.
focused_x_window::focused_x_window(const std::string& client_program)
    : client_({{client_program, "window", "--focus"}, {"DISPLAY=" + server_.display()}})
{
    ready_ = !server_.display().empty() && !client_.read_line().empty();
}

}  // namespace test
