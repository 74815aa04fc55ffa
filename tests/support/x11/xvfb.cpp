#include "support/x11/xvfb.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string_view>

namespace test {

namespace {

// -noreset: without it, the server resets when its last client leaves, and
// a reset drops every connection not yet through its setup. A test's first
// client is often a short check (xprop, xwininfo) racing the window manager
// it waits for: the check leaving first made "twm: unable to open display"
// and an openbox that never came up. -displayfd: the server takes a number
// whose socket it can bind (the abstract one too, which X servers in other
// mount namespaces share), and says which once it accepts connections.
command xvfb_command(const std::vector<std::string>& extra_args)
{
    command cmd{{"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, {}};
    cmd.argv.insert(cmd.argv.end(), extra_args.begin(), extra_args.end());
    return cmd;
}

}  // namespace

bool write_x_cookie(const std::string& path)
{
    std::array<char, 16> secret{};
    std::ifstream random("/dev/urandom", std::ios::binary);
    if (!random.read(secret.data(), secret.size())) {
        return false;
    }
    // The Xauthority format: a family, then four fields, each with its
    // length before it, all in network byte order.
    std::string entry;
    auto field = [&entry](std::string_view bytes) {
        entry.push_back(static_cast<char>((bytes.size() >> 8U) & 0xFFU));
        entry.push_back(static_cast<char>(bytes.size() & 0xFFU));
        entry.append(bytes);
    };
    const std::string wild_family = "\xFF\xFF";
    entry = wild_family;
    field("");  // any address
    field("");  // any display number
    field("MIT-MAGIC-COOKIE-1");
    field(std::string_view(secret.data(), secret.size()));
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(entry.data(), static_cast<std::streamsize>(entry.size()));
    return static_cast<bool>(file.flush());
}

// What a server that did not start said goes to the test's output.
xvfb::xvfb(const std::vector<std::string>& extra_args)
    : server_(xvfb_command(extra_args), log_dir_.path() + "/Xvfb.log")
{
    std::string number = server_.read_line();
    if (!number.empty()) {
        display_ = ":" + number;
    } else {
        std::ifstream said(log_dir_.path() + "/Xvfb.log");
        std::cerr << "Xvfb did not start; it said:\n" << said.rdbuf() << "\n";
    }
}

namespace {

std::vector<std::string> focused_window_command(const std::string& client_program,
                                                const std::vector<std::string>& claims)
{
    std::vector<std::string> argv = {client_program, "window", "--focus"};
    argv.insert(argv.end(), claims.begin(), claims.end());
    return argv;
}

}  // namespace

focused_x_window::focused_x_window(const std::string& client_program, const std::vector<std::string>& claims)
    : client_({focused_window_command(client_program, claims), {"DISPLAY=" + server_.display()}})
{
    // "WINDOW PID" once it is up.
    std::string said = client_.read_line();
    window_ = said.substr(0, said.find(' '));
    ready_ = !server_.display().empty() && !said.empty();
}

fake_display::fake_display()
{
    std::filesystem::create_directories("/tmp/.X11-unix");
    for (int number = 600; number < 700; ++number) {
        const std::string n = std::to_string(number);
        std::string lock = "/tmp/.X" + n + "-lock";
        std::string socket_path = "/tmp/.X11-unix/X" + n;
        if (std::filesystem::exists(socket_path)) {
            continue;
        }
        int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            continue;  // taken, by a server or by another test
        }
        close(fd);
        lock_ = lock;
        socket_ = socket_path;
        display_ = ":" + n;
        return;
    }
}

fake_display::~fake_display()
{
    if (!lock_.empty()) {
        std::filesystem::remove(lock_);
    }
}

}  // namespace test
