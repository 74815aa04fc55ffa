/*
 * Serves two kinds of Unix stream socket from inside the test process. One is driven step by step
 * by the caller: accept takes a client, request and push move bytes over it, client_gone watches
 * for its end, and until an accept succeeds there is no connection to use. The other has a thread
 * of its own that polls the listener and a stop pipe, reads a request, records it and sends the
 * current reply, one connection at a time. That thread and the caller share the reply and the
 * recorded requests under mutex_.
 */
#include "support/event_stand_in.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "support/process.hpp"

namespace test {

namespace {

// Returns a listening descriptor, or -1 on failure. The address is zeroed and the copy stops one
// byte short of the array, so sun_path stays terminated.
int listen_on(const std::string& path)
{
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // bind fails on a name that exists, even when nothing listens there any more, so a socket file
    // left behind has to go first.
    unlink(path.c_str());
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 16) != 0) {
        close(listener);
        return -1;
    }
    return listener;
}

// True means that a read will not block, not that there are bytes: poll also reports a peer that
// hung up. A failed poll counts as not ready.
bool ready(int fd, std::chrono::milliseconds within)
{
    pollfd watched{fd, POLLIN, 0};
    return poll(&watched, 1, static_cast<int>(within.count())) > 0;
}

}  // namespace

// Members are initialised in the order of their declaration, so path_ already holds the moved
// string when listen_on reads it.
event_socket::event_socket(std::string path) : path_(std::move(path)), listener_(listen_on(path_)) {}

event_socket::~event_socket()
{
    hang_up();
    if (listener_ >= 0) {
        close(listener_);
    }
    unlink(path_.c_str());
}

bool event_socket::accept(std::chrono::milliseconds within)
{
    // accept4 would block without a limit, so the wait is done in poll, which has one.
    if (listener_ < 0 || !ready(listener_, within)) {
        return false;
    }
    client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return client_ >= 0;
}

std::string event_socket::request(std::size_t size, std::chrono::milliseconds within) const
{
    std::string got;
    auto until = std::chrono::steady_clock::now() + within;
    // All pieces share the deadline set at entry. For a size of 600, full reads take 256, 256 and
    // 88 bytes; the cap on the last one leaves any surplus for the separate look below.
    while (client_ >= 0 && got.size() < size) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !ready(client_, left)) {
            return got;
        }
        char buffer[256];
        ssize_t n = recv(client_, buffer, std::min(sizeof buffer, size - got.size()), 0);
        if (n <= 0) {
            return got;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    // A request longer than it should be shows here.
    if (client_ >= 0 && ready(client_, std::chrono::milliseconds(20))) {
        char extra[256];
        ssize_t n = recv(client_, extra, sizeof extra, MSG_DONTWAIT);
        if (n > 0) {
            got.append(extra, static_cast<std::size_t>(n));
        }
    }
    return got;
}

bool event_socket::push(std::string_view bytes) const
{
    while (client_ >= 0 && !bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would by
        // default end the whole test process. send may take only part of the bytes, so the loop
        // goes on with the rest.
        ssize_t n = send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return client_ >= 0;
}

// Reads and discards what the client still sends, since the end of the stream shows only after
// those bytes. A client that keeps writing does not extend the deadline. With no client held, the
// answer is true at once.
bool event_socket::client_gone(std::chrono::milliseconds within) const
{
    auto until = std::chrono::steady_clock::now() + within;
    while (client_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !ready(client_, left)) {
            return false;
        }
        char buffer[4096];
        if (recv(client_, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
            return true;
        }
    }
    return true;
}

void event_socket::hang_up()
{
    if (client_ >= 0) {
        close(client_);
        // With -1 here a second call does nothing, which the destructor relies on after an
        // explicit hang_up.
        client_ = -1;
    }
}

request_socket::request_socket(std::string path, std::size_t request_size, std::string reply)
    : path_(std::move(path)), request_size_(request_size), listener_(listen_on(path_)), reply_(std::move(reply))
{
    // The thread starts only with both a listener and a stop pipe; otherwise server_ stays
    // unjoinable and close_now skips the join.
    if (listener_ >= 0 && pipe2(stop_, O_CLOEXEC) == 0) {
        server_ = std::thread([this] { serve(); });
    }
}

request_socket::~request_socket()
{
    close_now();
}

// The byte in the pipe wakes serve from its endless poll, and the join comes before the closes
// because serve still uses these descriptors. A second call, as from the destructor, finds no
// thread to join and every descriptor at -1.
void request_socket::close_now()
{
    if (server_.joinable()) {
        (void)write(stop_[1], "", 1);
        server_.join();
    }
    for (int* fd : {&listener_, &stop_[0], &stop_[1]}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    unlink(path_.c_str());
}

void request_socket::answer_with(std::string reply)
{
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
}

std::vector<std::string> request_socket::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

void request_socket::serve()
{
    run_ahead();
    while (true) {
        pollfd watched[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        // The stop pipe is checked before accepting, so a client that arrives together with the
        // stop gets no answer. A client already being served is finished first.
        if (poll(watched, 2, -1) < 0 || (watched[1].revents & POLLIN) != 0) {
            return;
        }
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        std::string request;
        // The two seconds start again for each piece. A client that falls silent is still recorded
        // and answered with what it had sent by then.
        while (request.size() < request_size_ && ready(client, std::chrono::milliseconds(2000))) {
            char buffer[256];
            ssize_t n = recv(client, buffer, std::min(sizeof buffer, request_size_ - request.size()), 0);
            if (n <= 0) {
                break;
            }
            request.append(buffer, static_cast<std::size_t>(n));
        }
        // A request longer than it should be, sent at once, shows here.
        char extra[256];
        ssize_t more = recv(client, extra, sizeof extra, MSG_DONTWAIT);
        if (more > 0) {
            request.append(extra, static_cast<std::size_t>(more));
        }
        std::string reply;
        {
            // The request is recorded before the reply goes out, so a test whose client has its
            // answer also finds the request in requests(). Copying the reply lets the send run
            // without the lock, and a slow client does not hold up answer_with.
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            reply = reply_;
        }
        std::string_view left = reply;
        while (!left.empty()) {
            ssize_t n = send(client, left.data(), left.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            left.remove_prefix(static_cast<std::size_t>(n));
        }
        close(client);
    }
}

}  // namespace test
