// Stand-ins for the sockets a followed desktop serves, driven by the test:
// an event socket whose one client gets what the test pushes when it pushes
// it, and a request socket (Hyprland's) that answers each connection's
// request with the reply the test last set, recording every request.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test {

class event_socket {
public:
    explicit event_socket(std::string path);
    ~event_socket();
    event_socket(const event_socket&) = delete;
    event_socket& operator=(const event_socket&) = delete;
    event_socket(event_socket&&) = delete;
    event_socket& operator=(event_socket&&) = delete;

    // Whether the client connected within the time.
    bool accept(std::chrono::milliseconds within = std::chrono::seconds(10));
    // What the client sent: size bytes, or what came of them within the
    // time, and anything more that follows at once.
    std::string request(std::size_t size, std::chrono::milliseconds within = std::chrono::seconds(10)) const;
    // Sends all of bytes; false once the client is gone.
    bool push(std::string_view bytes) const;
    // Whether the client has closed its end (it gave the stream up).
    bool client_gone(std::chrono::milliseconds within) const;
    void hang_up();

private:
    std::string path_;
    int listener_ = -1;
    int client_ = -1;
};

class request_socket {
public:
    request_socket(std::string path, std::size_t request_size, std::string reply);
    ~request_socket();
    request_socket(const request_socket&) = delete;
    request_socket& operator=(const request_socket&) = delete;
    request_socket(request_socket&&) = delete;
    request_socket& operator=(request_socket&&) = delete;

    // The reply for the requests from now on.
    void answer_with(std::string reply);
    // Every request so far, in order.
    std::vector<std::string> requests() const;
    // Stops answering: the socket goes away, as with its compositor.
    void close_now();

private:
    void serve();

    std::string path_;
    std::size_t request_size_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::string reply_;
    std::vector<std::string> requests_;
    std::thread server_;
};

}  // namespace test
