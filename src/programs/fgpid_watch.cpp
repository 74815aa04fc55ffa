// fgpid-watch: a line each time the owner of the foreground window changes.
//
// The first desktop of fgpid's order that is here is followed: it pushes
// its changes, and each answer it gives becomes fgpid's line for it, written
// only when it differs from the line before, and for an answer from a state
// the desktop passes through, only once it has lasted (settling.hpp).
// Between changes the program sleeps in one poll() on three things: the
// desktop's descriptor, standard output (its reader going away), and the
// signals that end it. No timer runs while it waits, but for the rest of a
// held answer's time.
//
// Ends: 0 on SIGINT, SIGTERM or SIGHUP, and as soon as standard output no
// longer takes lines; 1 when the desktop goes away or stops making sense,
// after "No active window" unless that was the last line already.
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <vector>

#include "common/deadline.hpp"
#include "common/lines.hpp"
#include "linux/desktop_order.hpp"
#include "common/settling.hpp"
#include "linux/wire/unique_fd.hpp"

namespace {

// SIGINT, SIGTERM and SIGHUP, held back from the start and read from a
// descriptor in the one wait: the program then ends by its own way out,
// with every resource released, whenever they come.
class ending_signals {
public:
    ending_signals() : set_(ending()), fd_(signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK))
    {
        sigprocmask(SIG_BLOCK, &set_, &before_);
    }
    ~ending_signals()
    {
        if (fd_.valid()) {
            // Those that came are taken first: with the mask restored they
            // would be delivered again, and end the program by signal.
            signalfd_siginfo info{};
            while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            }
            fd_.reset();
        }
        sigprocmask(SIG_SETMASK, &before_, nullptr);
    }
    ending_signals(const ending_signals&) = delete;
    ending_signals& operator=(const ending_signals&) = delete;
    ending_signals(ending_signals&&) = delete;
    ending_signals& operator=(ending_signals&&) = delete;

    [[nodiscard]] int fd() const { return fd_.get(); }

private:
    static sigset_t ending()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
            sigaddset(&set, signal);
        }
        return set;
    }

    sigset_t set_;
    sigset_t before_{};
    unique_fd fd_;
};

// The owners a round of the desktop's answers named, in order, until they
// are written: lines go out only once the desktop's questions are done, so
// that the watchdog never cuts one short. A round is one read of the
// desktop's socket; should one still name more owners than this, the
// latest alone is kept, which is the truth now.
class owners {
public:
    void add(unsigned long pid)
    {
        if (!pending_.empty() && pending_.back() == pid) {
            return;
        }
        if (pending_.size() == limit) {
            pending_.clear();
        }
        pending_.push_back(pid);
    }
    // Whether standard output took them all.
    bool write_to(lines::stream& out)
    {
        bool taken = true;
        for (unsigned long pid : pending_) {
            taken = taken && out.write(pid);
        }
        pending_.clear();
        return taken;
    }

private:
    static constexpr std::size_t limit = 4096;
    std::vector<unsigned long> pending_;
};

// The desktop went away: its last word is that no window is active.
int desktop_gone(lines::stream& out)
{
    (void)out.write(0);
    return 1;
}

bool has(const pollfd& watched, short events)
{
    return (watched.revents & events) != 0;
}

// poll()'s timeout: until a held answer is due, rounded up so as not to
// wake before it; -1 while none is held.
int poll_timeout(const lines::settling& held)
{
    auto left = held.until_due(lines::settling::clock::now());
    if (!left) {
        return -1;
    }
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*left).count());
}

// Follows the desktop until the end: its answers go to the sink, which
// hands their lines to found and held; they go out to standard output. The
// exit status.
int watch(desktop::follower& followed, int signals_fd, const desktop::sink& to_lines, owners& found,
          lines::settling& held, lines::stream& out)
{
    // Standard output is watched for no event: poll() reports its errors and
    // hang-ups (a pipe whose reader closed it) whatever is asked.
    std::array<pollfd, 3> watched{{{followed.fd(), POLLIN, 0}, {STDOUT_FILENO, 0, 0}, {signals_fd, POLLIN, 0}}};
    while (true) {
        if (poll(watched.data(), watched.size(), poll_timeout(held)) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return desktop_gone(out);
        }
        if (has(watched[1], POLLERR | POLLHUP | POLLNVAL) || has(watched[2], POLLIN)) {
            return 0;
        }
        // What the desktop has sent is read before a held answer is asked
        // whether it is due: woken late (a busy machine), the watch may find
        // the hold over and, waiting already, the event that ended the
        // passing state within it. The held line would then come out after
        // all, the true one behind it.
        if (has(watched[0], POLLIN | POLLERR | POLLHUP | POLLNVAL)) {
            deadline::start(out.last_was_none() ? deadline::last_words::none : deadline::last_words::no_active_window,
                            deadline::watch_round);
            bool following = followed.read(to_lines);
            deadline::stop();
            if (!found.write_to(out)) {
                return 0;
            }
            if (!following) {
                return desktop_gone(out);
            }
        }
        if (auto line = held.due(lines::settling::clock::now())) {
            found.add(*line);
            if (!found.write_to(out)) {
                return 0;
            }
        }
    }
}

}  // namespace

int main()
{
    ending_signals signals;
    if (signals.fd() < 0) {
        return 1;
    }
    desktop::start_run();

    // Asked by the desktop's follower for as long as it lives.
    x11::server x_server;
    owners found;
    lines::settling held;
    const desktop::sink to_lines = [&found, &held](const desktop::answer& focus) {
        std::uint32_t pid = focus.what == desktop::answer::kind::owner ? focus.pid : 0;
        if (auto line = held.take(pid, focus.passing, lines::settling::clock::now())) {
            found.add(*line);
        }
    };
    desktop::following followed = desktop::follow_first(x_server, to_lines);
    deadline::stop();
    lines::stream out;
    if (!found.write_to(out)) {
        return 0;  // the reader has gone
    }
    if (!followed) {
        return desktop_gone(out);
    }
    return watch(*followed, signals.fd(), to_lines, found, held, out);
}
