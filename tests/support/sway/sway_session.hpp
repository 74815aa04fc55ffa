// sway for the tests and the benchmark: a headless sway started on a
// private XDG_RUNTIME_DIR and HOME, its clients, and connections to its IPC
// that send messages as fast as sway takes them. Every process started ends
// with the session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace test {

// A message of sway's IPC: the magic, the payload's length and the type in
// this host's byte order, then the payload. The header alone may claim any
// length, as a broken sway's might.
std::string sway_header(std::uint32_t type, std::uint32_t length, const char* magic = "i3-ipc");
std::string sway_message(std::uint32_t type, const std::string& payload, const char* magic = "i3-ipc");

class sway_session {
public:
    // Starts sway with this configuration and waits until it answers.
    explicit sway_session(const std::string& config);

    // Whether sway is up and answers.
    [[nodiscard]] bool ready() const { return ready_; }
    // The session's private folder (XDG_RUNTIME_DIR and HOME) and sway's socket.
    [[nodiscard]] const std::string& folder() const { return runtime_.path(); }
    [[nodiscard]] const std::string& socket() const { return socket_; }
    // The environment of the session: its folders and socket, no other desktop.
    [[nodiscard]] const std::vector<std::string>& env() const { return env_; }
    // fgpid's, as a program of the session has it: sway's socket in the
    // session's runtime folder (which makes the socket of sway's user, who
    // is not root, the one to ask), and no other desktop.
    [[nodiscard]] std::vector<std::string> fgpid_env() const
    {
        return {"XDG_RUNTIME_DIR=" + folder(), "SWAYSOCK=" + socket(), "DISPLAY", "WAYLAND_DISPLAY"};
    }

    // Starts a client of the session (a Wayland one unless env says
    // otherwise); its pid.
    std::string open(const std::vector<std::string>& argv,
                     const std::vector<std::string>& env = {"WAYLAND_DISPLAY=wayland-1"});
    std::string open_terminal() { return open({"foot", "sleep", "3600"}); }
    // swaymsg with these arguments; whether sway took them.
    [[nodiscard]] bool swaymsg(const std::vector<std::string>& args) const;
    // Ends sway alone; its clients stay.
    void stop_compositor() { compositor_.reset(); }

private:
    temp_dir runtime_{"fgpid-sway"};
    std::string socket_;
    std::vector<std::string> env_;
    bool ready_ = false;
    std::unique_ptr<background> compositor_;
    std::vector<std::unique_ptr<background>> clients_;
};

// A connection to sway's IPC at socket.
class sway_client {
public:
    explicit sway_client(const std::string& socket);
    ~sway_client();
    sway_client(const sway_client&) = delete;
    sway_client& operator=(const sway_client&) = delete;
    sway_client(sway_client&&) = delete;
    sway_client& operator=(sway_client&&) = delete;

    [[nodiscard]] bool connected() const { return fd_ >= 0; }
    [[nodiscard]] int fd() const { return fd_; }
    // Whether all of the message went.
    [[nodiscard]] bool send(std::uint32_t type, const std::string& payload) const;
    // RUN_COMMAND and its reply: whether sway took the command.
    bool run(const std::string& command);
    // Waits for what comes next, and appends the payloads of the messages
    // it completes; false once sway has hung up.
    bool receive(std::vector<std::string>& payloads);
    // Drops, without waiting, what has come: for replies nobody reads.
    void discard_arrived();

private:
    int fd_ = -1;
    std::string in_;
};

}  // namespace test
