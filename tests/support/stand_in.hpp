// A Unix socket server that plays a desktop: it takes one connection, reads
// the client's request, answers with the bytes of the test's choosing (all at
// once, or one every pace) and hangs up, or (hold) keeps the connection open
// and says no more.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace test {

class stand_in {
public:
    // Listens on path; reads request_size bytes of request before replying.
    stand_in(const std::string& path, std::string reply, std::size_t request_size, bool hold = false,
             std::chrono::milliseconds pace = {});
    ~stand_in();
    stand_in(const stand_in&) = delete;
    stand_in& operator=(const stand_in&) = delete;
    stand_in(stand_in&&) = delete;
    stand_in& operator=(stand_in&&) = delete;

    // What the client sent, including anything past request_size that came
    // within a moment; complete once the client is done.
    const std::string& request() const { return request_; }

private:
    void serve();

    std::string path_;
    int listener_ = -1;
    std::string reply_;
    std::size_t request_size_;
    bool hold_;
    std::chrono::milliseconds pace_;
    int stop_[2] = {-1, -1};
    std::string request_;
    std::thread server_;
};

// JSON nested deeper than any real reply: depth arrays, one in the other.
inline std::string nested_arrays(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

}  // namespace test
