/*
 * Answers a single client on a Unix stream socket. The constructor listens and starts a thread
 * that accepts one connection, reads a request of the given size, sends the reply whole or byte by
 * byte, and closes, at once or only when the object goes away. Nothing is written to the stop
 * pipe: closing its write end is the signal that ends the thread's waits.
 */
#include "support/stand_in.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "support/process.hpp"

namespace test {

stand_in::stand_in(const std::string& path, std::string reply, std::size_t request_size, bool hold,
                   std::chrono::milliseconds pace)
    : path_(path), listener_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)), reply_(std::move(reply)),
      request_size_(request_size), hold_(hold), pace_(pace)
{
    if (pipe2(stop_, O_CLOEXEC) != 0) {
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    unlink(path.c_str());
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 4) != 0) {
        return;
    }
    // Started last, once the pipe and the listener are ready; after an earlier return there is no
    // thread, which the destructor checks for.
    server_ = std::thread([this] { serve(); });
}

stand_in::~stand_in()
{
    // Closing the write end makes stop_[0] report a hang-up, which ends the waits of a paced or
    // held reply. shutdown wakes a thread still blocked in accept4, which close alone does not do
    // on Linux. stop_[0] stays open until after the join because serve polls it.
    close(stop_[1]);
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    if (server_.joinable()) {
        server_.join();
    }
    close(stop_[0]);
    unlink(path_.c_str());
}

void stand_in::serve()
{
    run_ahead();
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
        return;
    }
    std::vector<char> buffer(request_size_);
    std::size_t got = 0;
    while (got < request_size_) {
        ssize_t n = read(client, buffer.data() + got, request_size_ - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    request_.assign(buffer.data(), got);
    // A request longer than it should be shows here, unless its client waits
    // for the answer first.
    pollfd more{client, POLLIN, 0};
    if (got == request_size_ && poll(&more, 1, 20) > 0) {
        char extra[256];
        ssize_t extra_size = recv(client, extra, sizeof extra, MSG_DONTWAIT);
        if (extra_size > 0) {
            request_.append(extra, static_cast<std::size_t>(extra_size));
        }
    }
    std::size_t sent = 0;
    while (sent < reply_.size()) {
        // With a pace, one byte goes out per step and the wait follows each, the last included: 5
        // bytes at 10 ms take about 50 ms. A poll result other than 0 means stop, and the rest is
        // not sent.
        std::size_t size = pace_.count() > 0 ? 1 : reply_.size() - sent;
        ssize_t n = send(client, reply_.data() + sent, size, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(n);
        if (pace_.count() > 0) {
            pollfd stop{stop_[0], POLLIN, 0};
            if (poll(&stop, 1, static_cast<int>(pace_.count())) != 0) {
                break;
            }
        }
    }
    // Until the destructor runs, a held client sees an open stream with no end of file after the
    // reply.
    if (hold_) {
        pollfd stop{stop_[0], POLLIN, 0};
        poll(&stop, 1, -1);
    }
    close(client);
}

}  // namespace test
