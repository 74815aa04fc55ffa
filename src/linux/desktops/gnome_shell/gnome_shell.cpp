// The focused window and its owner, from GNOME Shell (43 and later).
//
// GNOME Shell names its focused window only to its extensions: the fgpid
// extension (gnome-shell/ in the source tree, installed with fgpid) exports
// one method on GNOME Shell's own bus connection, which answers with
// global.display.focus_window's pid: mutter's record of the client, from
// the Wayland connection or, for an X window, from the X server.
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "linux/wire/dbus.hpp"
#include "linux/desktops/desktops.hpp"
#include "linux/desktops/gnome_shell/extension_state.hpp"
#include "linux/wire/unique_fd.hpp"

namespace gnome_shell {

desktop::answer focused_window()
{
    dbus::session& bus = dbus::session::bus();
    if (!bus.connected()) {
        return desktop::not_here;
    }
    // Asked straight away: the bus itself says when no GNOME Shell owns the
    // name. Without the extension enabled, GNOME Shell answers with an error:
    // it is there, but names no window.
    bool no_gnome_shell = false;
    dbus::message reply = bus.call("org.gnome.Shell", "/io/github/fgpid/FocusedWindow", "io.github.fgpid.FocusedWindow",
                                   "Pid", {}, deadline::at(), no_gnome_shell);
    if (no_gnome_shell) {
        return desktop::not_here;
    }
    std::uint32_t pid = 0;
    if (!reply || !dbus::session::read_uint32(reply.get(), pid)) {
        return desktop::nothing_focused;
    }
    return desktop::owner(pid);
}

}  // namespace gnome_shell

// Following GNOME Shell: the extension's PidChanged signal, from the
// connection that owns org.gnome.Shell now and from no other. GNOME Shell
// replaced (a restart) is followed to its successor, asked afresh; its
// extension, once enabled, tells the focus of its own accord.
//
// An extension from before the signal (GNOME Shell loads extensions at
// login, so a session keeps the one it started with until the next) has no
// Version: the watch says so on standard error and asks it once a second,
// which is what a poller would have done, until a signal shows that a newer
// one runs.
namespace gnome_shell {

namespace {

constexpr const char* name = "org.gnome.Shell";
constexpr const char* path = "/io/github/fgpid/FocusedWindow";
constexpr const char* interface = "io.github.fgpid.FocusedWindow";
// The extension's first version with the signal.
constexpr std::uint32_t signalling_version = 2;
// A question on the way is answered in milliseconds, but a GNOME Shell that
// has just started or taken over the name, on a busy machine, may take
// seconds: the watch waits for its Pid as long as fgpid would, until just
// before the round's deadline, so that it goes on with what it has rather
// than being ended by the watchdog. The Version is asked without waiting,
// and its answer read whenever it comes.
constexpr std::chrono::milliseconds before_deadline{100};

deadline::clock::time_point give_up_on_question()
{
    return deadline::at() - before_deadline;
}
constexpr std::chrono::seconds poll_period{1};

class follower final : public desktop::follower {
public:
    explicit follower(dbus::session& bus) : bus_(bus), ready_(epoll_create1(EPOLL_CLOEXEC)) {}

    // Follows GNOME Shell from here on, and asks it: whatever changes after
    // this is seen. The bus sends the signal only from the name's owner;
    // each is checked against the owner all the same. False when GNOME
    // Shell has gone or the setup fails.
    bool start(const desktop::sink& answers, deadline::clock::time_point give_up)
    {
        epoll_event bus_readable{};
        bus_readable.events = EPOLLIN;
        bus_readable.data.fd = bus_.fd();
        if (!bus_.add_match("type='signal',sender='org.gnome.Shell',path='/io/github/fgpid/FocusedWindow',"
                            "interface='io.github.fgpid.FocusedWindow',member='PidChanged'",
                            give_up) ||
            !shell_.follow(bus_, name, give_up) || shell_.owner().empty() || !ready_.valid() || bus_.fd() < 0 ||
            epoll_ctl(ready_.get(), EPOLL_CTL_ADD, bus_.fd(), &bus_readable) != 0) {
            return false;
        }
        ask(answers);
        return handle_arrived(answers);
    }

    // Readable when the bus or, for an older extension, the clock has something.
    [[nodiscard]] int fd() const override { return ready_.get(); }

    bool read(const desktop::sink& answers) override
    {
        if (poll_timer_.valid()) {
            std::uint64_t expirations = 0;
            if (::read(poll_timer_.get(), &expirations, sizeof expirations) == sizeof expirations) {
                answers(pid_now());
            }
        }
        return bus_.read_arrived() && handle_arrived(answers);
    }

private:
    bool handle_arrived(const desktop::sink& answers)
    {
        return bus_.handle_arrived([&](DBusMessage* m) { return handle(m, answers); });
    }

    bool handle(DBusMessage* m, const desktop::sink& answers)
    {
        if (shell_.lost_in(m)) {
            if (shell_.owner().empty()) {
                return false;  // GNOME Shell has gone
            }
            ask(answers);
            return true;
        }
        if (dbus::session::is_reply_to(m, version_asked_)) {
            version_asked_ = 0;
            if (dbus::session::sender(m) == shell_.owner()) {
                read_version(m);
            }
            return true;
        }
        std::uint32_t pid = 0;
        if (!dbus::session::is_signal(m, path, interface, "PidChanged") || dbus::session::sender(m) != shell_.owner() ||
            !dbus::session::read_uint32(m, pid)) {
            return true;  // not the extension's, or not from GNOME Shell's own connection
        }
        // A signal sent before the answer to the question asked is older than it.
        if (dbus::session::serial(m) < answered_at_) {
            return true;
        }
        // A signal: the extension is one that sends it, whatever it said before.
        stop_polling();
        answers(desktop::owner(pid));
        return true;
    }

    // Asks the owner for its version, without waiting, and for the focus:
    // the answer goes to the sink.
    void ask(const desktop::sink& answers)
    {
        answered_at_ = 0;
        version_asked_ = bus_.send(shell_.owner().c_str(), path, "org.freedesktop.DBus.Properties", "Get",
                                   {interface, "Version"});
        answers(pid_now());
    }

    // The extension's answer for its Version: one that sends signals, or an
    // older one (no such property, or too old), which is asked once a second.
    void read_version(DBusMessage* reply)
    {
        std::uint32_t version = 0;
        bool signals = !dbus::session::is_error(reply) && dbus::session::read_variant_uint32(reply, version) &&
                       version >= signalling_version;
        if (signals || !pid_answered_) {
            stop_polling();  // a disabled extension says nothing: it sends the focus once enabled
            if (!signals) {
                tell_why_no_extension();
            }
        } else {
            start_polling();
        }
    }

    desktop::answer pid_now()
    {
        dbus::message reply =
            bus_.call(shell_.owner().c_str(), path, interface, "Pid", {}, give_up_on_question());
        std::uint32_t pid = 0;
        pid_answered_ = reply && dbus::session::read_uint32(reply.get(), pid);
        if (!pid_answered_) {
            return desktop::nothing_focused;
        }
        answered_at_ = dbus::session::serial(reply.get());
        return desktop::owner(pid);
    }

    void start_polling()
    {
        if (poll_timer_.valid()) {
            return;
        }
        (void)std::fputs("fgpid-watch: GNOME Shell runs an older fgpid extension, which does not tell focus changes: "
                         "asking it once a second until the next login loads the new one\n",
                         stderr);
        poll_timer_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
        itimerspec every{};
        every.it_interval.tv_sec = poll_period.count();
        every.it_value = every.it_interval;
        epoll_event timer_readable{};
        timer_readable.events = EPOLLIN;
        timer_readable.data.fd = poll_timer_.get();
        if (!poll_timer_.valid() || timerfd_settime(poll_timer_.get(), 0, &every, nullptr) != 0 ||
            epoll_ctl(ready_.get(), EPOLL_CTL_ADD, poll_timer_.get(), &timer_readable) != 0) {
            poll_timer_.reset();
        }
    }

    void stop_polling() { poll_timer_.reset(); }  // closing it takes it out of the epoll set

    // GNOME Shell answers for no extension: the user learns why, once, and
    // what to do (lines for the window in front go on: No active window).
    void tell_why_no_extension()
    {
        if (told_why_) {
            return;
        }
        told_why_ = true;
        const std::string why = why_no_extension(bus_, shell_.owner(), give_up_on_question());
        (void)std::fputs(why.c_str(), stderr);
    }

    dbus::session& bus_;
    unique_fd ready_;
    unique_fd poll_timer_;
    dbus::name_owner shell_;
    std::uint32_t answered_at_ = 0;
    std::uint32_t version_asked_ = 0;  // the serial of the Version question not yet answered
    bool pid_answered_ = false;
    bool told_why_ = false;
};

}  // namespace

desktop::followed follow_focus(const desktop::sink& answers)
{
    dbus::session& bus = dbus::session::bus();
    if (!bus.connected()) {
        return desktop::not_here_to_follow();
    }
    // As for fgpid, only the bus saying that no one owns the name means that
    // GNOME Shell is not here. A bus that did not answer in time (or went
    // away) has said nothing of the kind: the watch has no first answer, as
    // when GNOME Shell itself is slow, rather than following the next
    // desktop for the whole session.
    std::optional<std::string> shell = bus.owner_of(name, give_up_on_question());
    if (!shell) {
        answers(desktop::nothing_focused);
        return desktop::answered_only();
    }
    if (shell->empty()) {
        return desktop::not_here_to_follow();
    }
    auto following = std::make_unique<follower>(bus);
    if (!following->start(answers, give_up_on_question())) {
        answers(desktop::nothing_focused);
        return desktop::answered_only();
    }
    return desktop::following_by(std::move(following));
}

}  // namespace gnome_shell
