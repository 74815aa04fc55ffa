// An X server of the test's own: Xvfb on a display number it picks itself.
#pragma once

#include <string>
#include <vector>

#include "support/process.hpp"

namespace test {

class xvfb {
public:
    explicit xvfb(const std::vector<std::string>& extra_args = {});
    // ":N", or empty when the server did not start.
    const std::string& display() const { return display_; }
    // Ends the server before the object goes.
    void stop() { server_.stop(); }
    // The server's process.
    pid_t pid() const { return server_.pid(); }

private:
    temp_dir log_dir_{"fgpid-xvfb"};
    background server_;
    std::string display_;
};

// Writes a cookie file of one fresh MIT-MAGIC-COOKIE-1 for any display (an
// entry of the wild family, no number): a server started with "-auth" and
// the file admits only the clients given it too (XAUTHORITY), whatever
// number the server takes. A suite's X servers take each other's numbers as
// they come and go, and a client of another test that found its own
// server's number taken over would otherwise be welcome. Whether it was
// written.
bool write_x_cookie(const std::string& path);

// An X server of the test's own with one fixture window (the X client
// client_program) that has the input focus: a desktop with a known answer.
class focused_x_window {
public:
    // claims: what the window says of itself (the client's --pid, --machine).
    explicit focused_x_window(const std::string& client_program, const std::vector<std::string>& claims = {});
    // Whether the server started and the window is up.
    bool ready() const { return ready_; }
    const std::string& display() const { return server_.display(); }
    std::string pid() const { return std::to_string(client_.pid()); }
    // The window's X id, in decimal.
    const std::string& window() const { return window_; }
    // The X server's own process.
    pid_t server_pid() const { return server_.pid(); }

private:
    xvfb server_;
    background client_;
    std::string window_;
    bool ready_ = false;
};

// A display number of the test's own, served by a stand-in instead of an X
// server. The lock file keeps real servers, and other tests, off the number
// meanwhile.
class fake_display {
public:
    fake_display();
    ~fake_display();
    fake_display(const fake_display&) = delete;
    fake_display& operator=(const fake_display&) = delete;
    fake_display(fake_display&&) = delete;
    fake_display& operator=(fake_display&&) = delete;

    // Where the stand-in listens; empty when no number was free.
    const std::string& socket() const { return socket_; }
    const std::string& display() const { return display_; }

private:
    std::string lock_;
    std::string socket_;
    std::string display_;
};

}  // namespace test
