// How fast a focus follower reports a change, and what it costs.
//
//   fgpid_watch_latency x11  CHANGES IDLE_S OTHER_WINDOW OTHER_PID (--poll FGPID | CMD...)
//   fgpid_watch_latency sway CHANGES IDLE_S LEFT_PID RIGHT_PID     (--poll FGPID | CMD...)
//
// Moves the focus CHANGES times between two windows of two programs (X11:
// a window of its own and OTHER_WINDOW, activated through the window
// manager; sway: "focus left" and "focus right" on its own IPC connection),
// and times, for each change, the line of the follower that tells it: from
// the moment the change was asked for, and from the moment the server
// announced it (X11: PropertyNotify of _NET_ACTIVE_WINDOW naming the window;
// sway: the "focus" window event), both seen by this program itself. The
// follower is CMD (its standard output read line by line; a line tells a
// change when it names the pid, or on X11 the window id in hex) or, with
// --poll, fgpid run by this program once a second. Then it leaves the
// follower idle for IDLE_S seconds.
//
// Prints one line: median and 99th percentile (ms) from the change, the
// same from the announcement, the follower's CPU time per change (us), its
// CPU time (us) and wake-ups over the idle time.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/stream.hpp"
#include "support/sway/sway_session.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "watch_latency: %s\n", why.c_str());
    std::exit(1);
}

double ms_between(clock_type::time_point from, clock_type::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// CPU time (ns) and context switches of a single-threaded process so far.
struct usage {
    long long cpu_ns = 0;
    long long switches = 0;
};
usage usage_of(pid_t pid)
{
    usage u;
    std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
    sched >> u.cpu_ns;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            u.switches += std::stoll(line.substr(line.find(':') + 1));
        }
    }
    return u;
}

// fgpid once: its line, and the CPU time it took (ns).
std::string run_fgpid(const std::string& fgpid, long long& cpu_ns)
{
    test::measured_run once = test::run_measured({{fgpid}, {}});
    cpu_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(once.cpu).count();
    if (!once.out.empty() && once.out.back() == '\n') {
        once.out.pop_back();
    }
    return once.out;
}

// The follower: a command whose lines are read, or fgpid run once a second.
class follower {
public:
    follower(std::vector<std::string> command, std::string poll_with) : poll_with_(std::move(poll_with))
    {
        if (poll_with_.empty()) {
            std::string program = command.at(0);
            command_ = std::make_unique<test::stream>(test::command{std::move(command), {}});
            if (!command_->started()) {
                fail("cannot start " + program);
            }
        }
        next_poll_ = clock_type::now();
    }

    [[nodiscard]] int fd() const { return command_ ? command_->output_fd() : -1; }
    // How long until it must be called without its descriptor being ready (-1: never).
    [[nodiscard]] int timeout_ms() const
    {
        if (poll_with_.empty()) {
            return -1;
        }
        return std::max(0, static_cast<int>(std::chrono::ceil<milliseconds>(next_poll_ - clock_type::now()).count()));
    }
    // The lines that have arrived, without waiting.
    std::vector<std::string> lines()
    {
        if (command_) {
            std::vector<std::string> arrived;
            while (std::optional<std::string> line = command_->next_line(milliseconds(0))) {
                arrived.push_back(*line);
            }
            if (command_->output_fd() < 0) {
                fail("the follower ended");
            }
            return arrived;
        }
        if (clock_type::now() < next_poll_) {
            return {};
        }
        next_poll_ += std::chrono::seconds(1);
        return {run_fgpid(poll_with_, poll_cpu_ns_)};
    }
    [[nodiscard]] usage used() const { return command_ ? usage_of(command_->pid()) : usage{poll_cpu_ns_, 0}; }
    [[nodiscard]] bool polls() const { return !poll_with_.empty(); }

private:
    std::unique_ptr<test::stream> command_;
    std::string poll_with_;
    clock_type::time_point next_poll_;
    long long poll_cpu_ns_ = 0;
};

// The desktop being driven: asks for a change, sees its announcement.
class desktop {
public:
    desktop() = default;
    desktop(const desktop&) = delete;
    desktop& operator=(const desktop&) = delete;
    virtual ~desktop() = default;
    virtual int fd() const = 0;
    virtual void change_to(int target) = 0;  // 0 or 1
    // Whether what arrived announces the change to target.
    virtual bool announced(int target) = 0;
    // Whether a follower's line tells of the change to target.
    virtual bool tells(const std::string& line, int target) const = 0;
};

class x11_desktop final : public desktop {
public:
    x11_desktop(std::uint32_t other_window, std::string other_pid)
    {
        c_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c_) != 0) {
            fail("no X server");
        }
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        auto cookie = xcb_intern_atom(c_, 0, 18, "_NET_ACTIVE_WINDOW");
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c_, cookie, nullptr);
        active_ = reply->atom;
        std::free(reply);
        std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c_, screen_->root, XCB_CW_EVENT_MASK, &events);
        windows_[0] = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, windows_[0], screen_->root, 0, 0, 300, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
        xcb_map_window(c_, windows_[0]);
        xcb_flush(c_);
        windows_[1] = other_window;
        owners_[0] = std::to_string(getpid());
        owners_[1] = std::move(other_pid);
        usleep(300000);  // the window manager takes it on
    }
    ~x11_desktop() override { xcb_disconnect(c_); }
    x11_desktop(const x11_desktop&) = delete;
    x11_desktop& operator=(const x11_desktop&) = delete;

    int fd() const override { return xcb_get_file_descriptor(c_); }
    void change_to(int target) override
    {
        xcb_client_message_event_t request{};
        request.response_type = XCB_CLIENT_MESSAGE;
        request.format = 32;
        request.window = windows_[target];
        request.type = active_;
        request.data.data32[0] = 2;
        xcb_send_event(c_, 0, screen_->root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&request));
        xcb_flush(c_);
    }
    bool announced(int target) override
    {
        bool seen = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
            if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY &&
                reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == active_) {
                seen = true;
            }
            std::free(event);
        }
        if (!seen) {
            return false;
        }
        auto cookie = xcb_get_property(c_, 0, screen_->root, active_, XCB_ATOM_WINDOW, 0, 1);
        xcb_get_property_reply_t* reply = xcb_get_property_reply(c_, cookie, nullptr);
        std::uint32_t window = 0;
        if (reply != nullptr && xcb_get_property_value_length(reply) == 4) {
            std::memcpy(&window, xcb_get_property_value(reply), 4);
        }
        std::free(reply);
        return window == windows_[target];
    }
    bool tells(const std::string& line, int target) const override
    {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%x", windows_[target]);
        return line == owners_[target] || (line.find("window id") != std::string::npos && line.find(hex) != std::string::npos &&
                                           line.size() == line.find(hex) + std::strlen(hex));
    }

private:
    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_atom_t active_ = XCB_ATOM_NONE;
    std::uint32_t windows_[2] = {};
    std::string owners_[2];
};

// Whether text names this pid as a focused window's: a focus event.
bool names_focus_of(const std::string& text, const std::string& pid)
{
    if (text.find("\"focus\"") == std::string::npos) {
        return false;
    }
    for (const char* form : {"\"pid\": ", "\"pid\":"}) {
        std::string needle = form + pid;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
            char after = at + needle.size() < text.size() ? text[at + needle.size()] : ',';
            if (after < '0' || after > '9') {
                return true;
            }
        }
    }
    return false;
}

class sway_desktop final : public desktop {
public:
    sway_desktop(const std::string& socket, std::string left, std::string right)
        : pids_{std::move(left), std::move(right)}, commands_(socket), events_(socket)
    {
        if (!commands_.connected() || !events_.connected()) {
            fail("cannot connect to sway");
        }
        if (!events_.send(2, R"(["window"])")) {
            fail("cannot write to sway");
        }
    }

    int fd() const override { return events_.fd(); }
    void change_to(int target) override
    {
        // The reply to the command is left unread until the next: sway
        // answers it after the event.
        commands_.discard_arrived();
        if (!commands_.send(0, target == 0 ? "focus left" : "focus right")) {
            fail("cannot write to sway");
        }
    }
    bool announced(int target) override
    {
        std::vector<std::string> events;
        if (!events_.receive(events)) {
            fail("sway hung up");
        }
        return std::ranges::any_of(events, [&](const std::string& event) { return names_focus_of(event, pids_[target]); });
    }
    bool tells(const std::string& line, int target) const override
    {
        return line == pids_[target] || names_focus_of(line, pids_[target]);
    }

private:
    std::string pids_[2];
    test::sway_client commands_;
    test::sway_client events_;
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 7) {
        fail("usage: fgpid_watch_latency x11|sway CHANGES IDLE_S A B (--poll FGPID | CMD...)");
    }
    std::string kind = argv[1];
    int changes = std::atoi(argv[2]);
    int idle_s = std::atoi(argv[3]);
    std::vector<std::string> command(argv + 6, argv + argc);
    std::string poll_with;
    if (command.size() == 2 && command[0] == "--poll") {
        poll_with = command[1];
    }
    std::unique_ptr<desktop> driven;
    if (kind == "x11") {
        driven = std::make_unique<x11_desktop>(static_cast<std::uint32_t>(std::stoul(argv[4], nullptr, 0)), argv[5]);
    } else {
        const char* socket = std::getenv("SWAYSOCK");
        if (socket == nullptr) {
            fail("no SWAYSOCK");
        }
        driven = std::make_unique<sway_desktop>(socket, argv[4], argv[5]);
    }

    // The follower starts on window 1; the first change goes to window 0.
    driven->change_to(1);
    usleep(300000);
    follower watched(command, poll_with);
    usleep(300000);
    (void)watched.lines();

    std::vector<double> from_change;
    std::vector<double> from_announcement;
    usage before = watched.used();
    int asked_again = 0;
    // A few changes first, not counted: the window manager and the
    // follower settle (the first request after start may be dropped).
    const int warm_up = watched.polls() ? 1 : 6;
    for (int i = -warm_up; i < changes; ++i) {
        if (i == 0) {
            before = watched.used();
            asked_again = 0;
        }
        int target = (i + warm_up) % 2 == 0 ? 0 : 1;
        if (watched.polls()) {
            // At any point of the poller's second, not just after its last run.
            auto until = clock_type::now() + milliseconds(std::rand() % 1000);
            while (clock_type::now() < until) {
                int wait = watched.timeout_ms();
                auto left = std::chrono::ceil<milliseconds>(until - clock_type::now()).count();
                usleep(static_cast<useconds_t>(std::min<long long>(wait, left)) * 1000);
                (void)watched.lines();
            }
        }
        auto asked = clock_type::now();
        driven->change_to(target);
        std::optional<clock_type::time_point> announced;
        std::optional<clock_type::time_point> told;
        auto give_up = asked + std::chrono::seconds(watched.polls() ? 5 : 3);
        auto ask_again = asked + std::chrono::seconds(1);
        bool settling = false;
        while (!announced || !told) {
            if (clock_type::now() > give_up) {
                // A desktop just started may still move the focus by itself
                // (a terminal that asks for it once it is up): the changes
                // before the counted ones are there to let that pass.
                if (i < 0) {
                    settling = true;
                    break;
                }
                fail("change " + std::to_string(i) + " was not " + (announced ? "told" : "announced"));
            }
            // A window manager under load may drop a request: asked again,
            // the change counts from the first time.
            if (!announced && clock_type::now() > ask_again) {
                driven->change_to(target);
                ask_again += std::chrono::seconds(1);
                ++asked_again;
            }
            pollfd fds[2] = {{driven->fd(), POLLIN, 0}, {watched.fd(), POLLIN, 0}};
            int wait = watched.timeout_ms();
            poll(fds, 2, wait < 0 ? 100 : std::min(wait, 100));
            auto now = clock_type::now();
            if ((fds[0].revents & POLLIN) != 0 && driven->announced(target) && !announced) {
                announced = now;
            }
            if ((fds[1].revents & POLLIN) != 0 || watched.polls()) {
                for (const std::string& line : watched.lines()) {
                    if (driven->tells(line, target) && !told) {
                        told = clock_type::now();
                    }
                }
            }
        }
        if (settling) {
            (void)watched.lines();
            continue;
        }
        if (std::getenv("WATCH_LATENCY_VERBOSE") != nullptr) {
            std::fprintf(stderr, "change %d: announced %.3f told %.3f\n", i, ms_between(asked, *announced),
                         ms_between(asked, *told));
        }
        if (i >= 0) {
            from_change.push_back(ms_between(asked, *told));
            from_announcement.push_back(ms_between(*announced, *told));
        }
    }
    usage after = watched.used();
    if (asked_again > 0) {
        std::fprintf(stderr, "watch_latency: %d changes asked for again\n", asked_again);
    }

    // Idle: nothing changes; what the follower spends now is its own.
    usage idle_before = watched.used();
    auto idle_end = clock_type::now() + std::chrono::seconds(idle_s);
    while (clock_type::now() < idle_end) {
        pollfd fds[1] = {{watched.fd(), POLLIN, 0}};
        int wait = watched.timeout_ms();
        auto left = std::chrono::ceil<milliseconds>(idle_end - clock_type::now()).count();
        poll(fds, 1, static_cast<int>(wait < 0 ? left : std::min<long long>(wait, left)));
        if ((fds[0].revents & POLLIN) != 0 || watched.polls()) {
            (void)watched.lines();
        }
    }
    usage idle_after = watched.used();
    long long idle_wakeups = watched.polls() ? idle_s : idle_after.switches - idle_before.switches;

    std::printf("%.3f %.3f %.3f %.3f %.1f %.1f %lld\n", percentile(from_change, 0.5), percentile(from_change, 0.99),
                percentile(from_announcement, 0.5), percentile(from_announcement, 0.99),
                static_cast<double>(after.cpu_ns - before.cpu_ns) / 1000.0 / std::max(changes, 1),
                static_cast<double>(idle_after.cpu_ns - idle_before.cpu_ns) / 1000.0, idle_wakeups);
    return 0;
}
