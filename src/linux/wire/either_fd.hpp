// One descriptor that is readable when either of two is (an epoll set): a
// follower that listens to two servers at once (a compositor and the X
// server) gives the watch's one wait this one.
#pragma once

#include <sys/epoll.h>

#include "linux/wire/unique_fd.hpp"

class either_fd {
public:
    either_fd(int first, int second) : set_(epoll_create1(EPOLL_CLOEXEC))
    {
        for (int each : {first, second}) {
            epoll_event watched{};
            watched.events = EPOLLIN;
            watched.data.fd = each;
            if (set_.valid() && epoll_ctl(set_.get(), EPOLL_CTL_ADD, each, &watched) != 0) {
                set_.reset();
            }
        }
    }

    [[nodiscard]] int fd() const { return set_.get(); }
    // One of the two closes: the set stays, as the one descriptor waited on.
    void forget(int closing) const { (void)epoll_ctl(set_.get(), EPOLL_CTL_DEL, closing, nullptr); }

private:
    unique_fd set_;
};
