// The focused window on a Wayland compositor that has no IPC of its own
// (labwc, phoc, river and the like), from the toplevel protocols it offers
// every client.
//
// zwlr_foreign_toplevel_manager_v1 lists each toplevel with its title,
// app_id and state, each change closed by a done event; the one whose state
// holds "activated" is the one in front. It names no client. So:
// - An X window in front (Xwayland's): the compositor lists it with app_id
//   its WM_CLASS class and title its name. It is that X window when the X
//   server of $DISPLAY names an active window with that class and name, and
//   no other toplevel has the same pair: then the X server's record of its
//   client is the answer, as on X11.
// - A native window in front: its client's pid where the compositor hands
//   out a pidfd for an ext_foreign_toplevel_handle_v1 (phoc's
//   phoc_foreign_toplevel_pidfd_manager_v1), for the one ext toplevel of
//   the same app_id and title. A pidfd of Xwayland itself, or a toplevel
//   the X server has a window of, is an X window the X server has not
//   named active yet (its pidfd may come from its own _NET_WM_PID claim):
//   no answer.
// - Anything else is "No active window": never the X server's answer about
//   a window that is not the one in front, never a guess by name alone.
// A compositor that lists no toplevels with their state says nothing that
// can be checked: "No active window", except where it is known to keep
// Xwayland's focus off the X windows while a native window has it (mutter,
// GNOME Shell without fgpid's extension): there the X server answers, as
// before.
//
// Followed, the same lists push their changes, and for X windows the X
// server's own changes are followed too: the two move in either order. A
// switch passes through no toplevel or two being activated, and through
// the two disagreeing: answers the watch holds (settling.hpp).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "linux/desktops/desktops.hpp"
#include "linux/wire/either_fd.hpp"
#include "linux/wire/unique_fd.hpp"
#include "linux/wire/wayland.hpp"

namespace toplevels {

namespace {

// Far more toplevels than a desktop shows; a list past this is no list.
constexpr std::size_t max_toplevels = 1024;
// The protocol versions fgpid speaks.
constexpr std::uint32_t wlr_version = 3;
constexpr std::uint32_t ext_version = 1;
constexpr std::uint32_t pidfd_version = 1;
// The destructor requests' opcodes.
constexpr int wlr_handle_destroy = wayland::request::wlr_handle_destroy;
constexpr int wlr_manager_stop = wayland::request::wlr_manager_stop;
constexpr int ext_list_destroy = wayland::request::ext_list_destroy;
constexpr int ext_handle_destroy = wayland::request::ext_handle_destroy;
constexpr int pidfd_manager_destroy = wayland::request::pidfd_manager_destroy;
constexpr int pidfd_destroy = wayland::request::pidfd_destroy;
// The pidfd managers of this shape, by the names they go by.
constexpr std::string_view pidfd_managers[] = {"phoc_foreign_toplevel_pidfd_manager_v1"};
// Compositors known to take Xwayland's focus off the X windows whenever a
// native window has it, by a global they alone offer.
constexpr std::string_view honest_xwayland_globals[] = {"gtk_shell1"};

// A toplevel as its last done event left it.
struct shown {
    std::string title;
    std::string app_id;
    bool activated = false;
    bool state_read = true;  // the state was a list of 32-bit values
    bool readable = true;    // so, and its strings are UTF-8 (set at done)
};

struct toplevel {
    wayland::object handle;
    shown pending;
    shown now;
    bool known = false;  // a done event has come
    bool closed = false;
    std::optional<std::uint32_t> pid;  // an ext toplevel's, from its pidfd, once asked
    bool* changes = nullptr;  // its list's: set at each done and closing
};
using toplevel_list = std::vector<std::unique_ptr<toplevel>>;

// The kernel's PIDFD_GET_INFO (Linux 6.13), declared here for the headers
// that predate it.
struct pidfd_info {
    std::uint64_t mask;
    std::uint64_t cgroupid;
    std::uint32_t pid;
    std::uint32_t tgid;
    std::uint32_t ppid;
    std::uint32_t ids[8];
    std::uint32_t spare;
};
constexpr unsigned long pidfd_get_info = _IOWR(0xFF, 11, pidfd_info);
constexpr std::uint64_t pidfd_info_pid = 1;

// The pid of the process a pidfd refers to, 0 if it has ended or the
// descriptor is no pidfd.
std::uint32_t pid_of_pidfd(int fd)
{
    pidfd_info info{};
    info.mask = pidfd_info_pid;
    if (ioctl(fd, pidfd_get_info, &info) == 0) {
        return (info.mask & pidfd_info_pid) != 0 ? info.pid : 0;
    }
    if (errno == ESRCH) {
        return 0;  // the process has ended
    }
    // Older kernels: the "Pid:" line, which only a pidfd's fdinfo has (-1
    // once the process has ended). Read with the plain calls: a stream
    // would link the C++ library's streams into every run.
    unique_fd fdinfo(open(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
    std::array<char, 4096> text{};
    ssize_t n = fdinfo.valid() ? read(fdinfo.get(), text.data(), text.size() - 1) : -1;
    if (n <= 0) {
        return 0;
    }
    std::string_view lines(text.data(), static_cast<std::size_t>(n));
    std::size_t at = lines.starts_with("Pid:\t") ? 0 : lines.find("\nPid:\t");
    if (at == std::string_view::npos) {
        return 0;
    }
    long pid = std::strtol(text.data() + at + (at == 0 ? 5 : 6), nullptr, 10);
    return pid > 0 && pid <= static_cast<long>(UINT32_MAX) ? static_cast<std::uint32_t>(pid) : 0;
}

// One connection to the compositor, with the toplevel lists it offers.
class compositor {
public:
    enum class lists : std::uint8_t { wlr, honest_xwayland, none };

    // Connects; null when no compositor of this user's is there.
    static std::unique_ptr<compositor> connect(x11::server& x_server)
    {
        auto wayland = wayland::connection::to_compositor();
        if (!wayland) {
            return nullptr;
        }
        return std::unique_ptr<compositor>(new compositor(x_server, std::move(wayland)));  // NOLINT: private constructor
    }

    // Takes the lists as they are now: false when the compositor did not
    // answer in time, or answered badly.
    bool start(deadline::clock::time_point give_up)
    {
        registry_ = wayland_->registry();
        if (!registry_ || !registry_.listen(&registry_listener, this) || !round_trip(give_up)) {
            return false;
        }
        if (wlr_name_ != 0) {
            offered_ = lists::wlr;
            wlr_manager_ = bind(wlr_name_, wayland::wlr_manager_interface, std::min(wlr_offered_, wlr_version),
                                wlr_manager_stop);
            if (!wlr_manager_ || !wlr_manager_.listen(&wlr_manager_listener, this)) {
                return false;
            }
            // The ext list only serves to ask for pidfds.
            if (ext_name_ != 0 && pidfd_name_ != 0) {
                ext_list_ = bind(ext_name_, wayland::ext_list_interface, ext_version, ext_list_destroy);
                pidfd_manager_ =
                    bind(pidfd_name_, wayland::pidfd_manager_interface, pidfd_version, pidfd_manager_destroy);
                if (!ext_list_ || !pidfd_manager_ || !ext_list_.listen(&ext_list_listener, this)) {
                    return false;
                }
            }
            // The lists come at once after the binds, each toplevel closed by done.
            if (!round_trip(give_up)) {
                return false;
            }
        } else if (honest_xwayland_) {
            offered_ = lists::honest_xwayland;
        }
        sweep();
        return true;
    }

    [[nodiscard]] lists offered() const { return offered_; }
    [[nodiscard]] std::uint32_t compositor_pid() const { return wayland_->compositor_pid(); }
    [[nodiscard]] int fd() const { return wayland_->fd(); }
    [[nodiscard]] x11::server& x_server() const { return x_server_; }
    // Whether what the compositor sent still makes sense.
    [[nodiscard]] bool sane() const { return sane_; }

    // The answer now, from the lists and the X server.
    desktop::answer answer(deadline::clock::time_point give_up)
    {
        if (!sane_) {
            return desktop::nothing_focused;
        }
        std::vector<const toplevel*> in_front;
        for (const auto& each : wlr_) {
            if (each->known && !each->closed && each->now.activated) {
                in_front.push_back(each.get());
            }
        }
        if (in_front.size() != 1) {
            // None, or two in the middle of a switch.
            return {desktop::answer::kind::nothing_focused, 0, in_front.size() > 1};
        }
        // A copy: the lists may change under a question asked on the way.
        const shown front = in_front.front()->now;
        if (!front.readable) {
            return desktop::nothing_focused;
        }
        x11::active_window x = x_server_.active();
        if (x.window != 0 && is_x_window(front, x.window)) {
            return x.owner;
        }
        return native_answer(front, give_up);
    }

    // Takes what has arrived: whether a list changed (a done, a closing).
    // False once the connection failed.
    bool read(bool& changed)
    {
        changed_ = false;
        bool alive = wayland_->dispatch_arrived();
        sweep();
        changed = take_changed();
        return alive && sane_;
    }
    // Whether a list changed since last asked (a question on the way
    // handles what arrives meanwhile).
    bool take_changed() { return std::exchange(changed_, false); }

private:
    compositor(x11::server& x_server, std::unique_ptr<wayland::connection> wayland)
        : x_server_(x_server), wayland_(std::move(wayland))
    {
    }

    wayland::object bind(std::uint32_t name, const wl_interface& interface, std::uint32_t version, int destructor)
    {
        return wayland::bind(registry_, name, interface, version, destructor);
    }

    bool round_trip(deadline::clock::time_point give_up)
    {
        bool done = false;
        wayland::object callback = wayland_->sync();
        if (!callback || !callback.listen(&callback_listener, &done)) {
            return false;
        }
        return wayland_->dispatch_until([&done, this] { return done || !sane_; }, give_up) && sane_;
    }

    // Whether the toplevel in front is the X window the X server names:
    // the same class and name, and no other toplevel with both.
    [[nodiscard]] bool is_x_window(const shown& front, std::uint32_t window) const
    {
        std::optional<x11::window_names> names = x_server_.names_of(window);
        if (!names || names->class_name != front.app_id || names->name != front.title) {
            return false;
        }
        return std::ranges::count_if(wlr_, [&front](const auto& each) {
                   return !each->closed && each->known && each->now.app_id == front.app_id &&
                          each->now.title == front.title;
               }) == 1;
    }

    // A native toplevel's client, from the one ext toplevel like it.
    desktop::answer native_answer(const shown& front, deadline::clock::time_point give_up)
    {
        if (!pidfd_manager_) {
            return desktop::nothing_focused;
        }
        toplevel* match = nullptr;
        for (const auto& each : ext_) {
            if (each->known && !each->closed && each->now.readable && each->now.app_id == front.app_id &&
                each->now.title == front.title) {
                if (match != nullptr) {
                    return desktop::nothing_focused;  // two alike: which is in front cannot be told
                }
                match = each.get();
            }
        }
        if (match == nullptr) {
            return desktop::nothing_focused;
        }
        if (!match->pid) {
            match->pid = ask_pid(*match, give_up);  // kept once the compositor has answered
        }
        std::uint32_t pid = match->pid.value_or(0);
        // Xwayland's own pid, or a toplevel the X server has a window of:
        // an X window that the X server does not name active (yet), whose
        // pidfd may be no more than its own _NET_WM_PID claim.
        if (pid == 0 || pid == x_server_.server_pid() || x_server_.has_window_named({front.app_id, front.title})) {
            return desktop::nothing_focused;
        }
        return desktop::owner(pid);
    }

    struct pidfd_reply {
        unique_fd fd;
        bool finished = false;
    };

    // The pid of the toplevel's client, 0 for none; nothing if the
    // compositor did not answer in time.
    std::optional<std::uint32_t> ask_pid(const toplevel& of, deadline::clock::time_point give_up)
    {
        wayland::object asked = wayland::make_about(pidfd_manager_, wayland::request::pidfd_manager_get_pidfd,
                                                    of.handle, wayland::pidfd_interface, pidfd_destroy);
        pidfd_reply reply;
        if (!asked || !asked.listen(&pidfd_listener, &reply) ||
            !wayland_->dispatch_until([&reply, this] { return reply.fd.valid() || reply.finished || !sane_; },
                                      give_up)) {
            return std::nullopt;
        }
        // Closed toplevels stay until the next read sweeps them: the caller holds one.
        return reply.fd.valid() ? pid_of_pidfd(reply.fd.get()) : 0;
    }

    // Closed toplevels go, with their protocol objects.
    void sweep()
    {
        for (toplevel_list* list : {&wlr_, &ext_}) {
            std::erase_if(*list, [](const auto& each) { return each->closed; });
        }
    }

    // A toplevel announced: kept, with its handle, unless the list is past belief.
    void add(toplevel_list& list, wl_proxy* handle, int destructor, const void* listener)
    {
        auto made = std::make_unique<toplevel>();
        made->handle = wayland::adopt(handle, destructor);
        made->changes = &changed_;
        if (list.size() >= max_toplevels || !made->handle.listen(listener, made.get())) {
            sane_ = false;
            return;  // the handle goes with it
        }
        list.push_back(std::move(made));
    }

public:
    // libwayland's calls: the events, one function each, in each interface's order.
    static void on_global(void* data, wl_proxy* /*registry*/, std::uint32_t name, const char* interface,
                          std::uint32_t version)
    {
        auto* self = static_cast<compositor*>(data);
        std::string_view named(interface);
        if (named == wayland::wlr_manager_interface.name) {
            self->wlr_name_ = name;
            self->wlr_offered_ = version;
        } else if (named == wayland::ext_list_interface.name) {
            self->ext_name_ = name;
        } else if (std::ranges::find(pidfd_managers, named) != std::end(pidfd_managers)) {
            self->pidfd_name_ = name;
        } else if (std::ranges::find(honest_xwayland_globals, named) != std::end(honest_xwayland_globals)) {
            self->honest_xwayland_ = true;
        }
    }
    static void on_global_remove(void* /*data*/, wl_proxy* /*registry*/, std::uint32_t /*name*/) {}
    static void on_callback_done(void* data, wl_proxy* /*callback*/, std::uint32_t /*serial*/)
    {
        *static_cast<bool*>(data) = true;
    }
    static void on_wlr_toplevel(void* data, wl_proxy* /*manager*/, wl_proxy* handle)
    {
        auto* self = static_cast<compositor*>(data);
        self->add(self->wlr_, handle, wlr_handle_destroy, &wlr_handle_listener);
    }
    static void on_ext_toplevel(void* data, wl_proxy* /*list*/, wl_proxy* handle)
    {
        auto* self = static_cast<compositor*>(data);
        self->add(self->ext_, handle, ext_handle_destroy, &ext_handle_listener);
    }
    static void on_finished(void* data, wl_proxy* /*manager*/)
    {
        static_cast<compositor*>(data)->sane_ = false;  // the compositor stopped telling
    }
    static void on_title(void* data, wl_proxy* /*handle*/, const char* title)
    {
        static_cast<toplevel*>(data)->pending.title = title;
    }
    static void on_app_id(void* data, wl_proxy* /*handle*/, const char* app_id)
    {
        static_cast<toplevel*>(data)->pending.app_id = app_id;
    }
    static void on_output(void* /*data*/, wl_proxy* /*handle*/, wl_proxy* /*output*/) {}
    static void on_state(void* data, wl_proxy* /*handle*/, const wl_array* state)
    {
        auto* it = static_cast<toplevel*>(data);
        it->pending.activated = false;
        it->pending.state_read = state->size % sizeof(std::uint32_t) == 0;
        if (!it->pending.state_read) {
            return;
        }
        const auto* values = static_cast<const std::uint32_t*>(state->data);
        for (std::size_t i = 0; i < state->size / sizeof(std::uint32_t); ++i) {
            it->pending.activated = it->pending.activated || values[i] == wayland::wlr_state_activated;
        }
    }
    static void on_done(void* data, wl_proxy* /*handle*/)
    {
        auto* it = static_cast<toplevel*>(data);
        it->now = it->pending;
        it->now.readable = it->now.state_read && wayland::is_utf8(it->now.title) && wayland::is_utf8(it->now.app_id);
        it->known = true;
        *it->changes = true;
    }
    static void on_closed(void* data, wl_proxy* /*handle*/)
    {
        auto* it = static_cast<toplevel*>(data);
        it->closed = true;
        *it->changes = true;
    }
    static void on_parent(void* /*data*/, wl_proxy* /*handle*/, wl_proxy* /*parent*/) {}
    static void on_identifier(void* /*data*/, wl_proxy* /*handle*/, const char* /*identifier*/) {}
    static void on_pidfd(void* data, wl_proxy* /*asked*/, std::int32_t fd)
    {
        static_cast<pidfd_reply*>(data)->fd.reset(fd);
    }
    static void on_pidfd_finished(void* data, wl_proxy* /*asked*/)
    {
        static_cast<pidfd_reply*>(data)->finished = true;
    }

    struct registry_events {
        decltype(&on_global) global;
        decltype(&on_global_remove) global_remove;
    };
    struct callback_events {
        decltype(&on_callback_done) done;
    };
    struct list_events {
        decltype(&on_wlr_toplevel) toplevel;
        decltype(&on_finished) finished;
    };
    struct wlr_handle_events {
        decltype(&on_title) title;
        decltype(&on_app_id) app_id;
        decltype(&on_output) output_enter;
        decltype(&on_output) output_leave;
        decltype(&on_state) state;
        decltype(&on_done) done;
        decltype(&on_closed) closed;
        decltype(&on_parent) parent;
    };
    struct ext_handle_events {
        decltype(&on_closed) closed;
        decltype(&on_done) done;
        decltype(&on_title) title;
        decltype(&on_app_id) app_id;
        decltype(&on_identifier) identifier;
    };
    struct pidfd_events {
        decltype(&on_pidfd) pidfd;
        decltype(&on_pidfd_finished) finished;
    };
    static constexpr registry_events registry_listener{on_global, on_global_remove};
    static constexpr callback_events callback_listener{on_callback_done};
    static constexpr list_events wlr_manager_listener{on_wlr_toplevel, on_finished};
    static constexpr list_events ext_list_listener{on_ext_toplevel, on_finished};
    static constexpr wlr_handle_events wlr_handle_listener{on_title, on_app_id, on_output, on_output,
                                                           on_state, on_done,   on_closed, on_parent};
    static constexpr ext_handle_events ext_handle_listener{on_closed, on_done, on_title, on_app_id, on_identifier};
    static constexpr pidfd_events pidfd_listener{on_pidfd, on_pidfd_finished};

private:

    x11::server& x_server_;
    // Declared first, destroyed last: every object goes before the connection.
    std::unique_ptr<wayland::connection> wayland_;
    wayland::object registry_;
    wayland::object wlr_manager_;
    wayland::object ext_list_;
    wayland::object pidfd_manager_;
    toplevel_list wlr_;
    toplevel_list ext_;
    std::uint32_t wlr_name_ = 0;
    std::uint32_t wlr_offered_ = 0;
    std::uint32_t ext_name_ = 0;
    std::uint32_t pidfd_name_ = 0;
    bool honest_xwayland_ = false;
    lists offered_ = lists::none;
    bool sane_ = true;
    bool changed_ = false;
};

// What the compositor's lists come to, for the question and the watch's start.
desktop::answer first_answer(compositor* lists, deadline::clock::time_point give_up)
{
    if (!lists->start(give_up)) {
        return desktop::nothing_focused;  // it answered badly, or not in time
    }
    switch (lists->offered()) {
    case compositor::lists::wlr:
        return lists->answer(give_up);
    case compositor::lists::honest_xwayland: {
        // The X server's answer stands, but for a window of the compositor's
        // own (mutter focuses one of its own while a native window has the
        // focus): a host, never the program in front.
        x11::active_window x = lists->x_server().active();
        if (x.window == 0) {
            return desktop::nothing_focused;
        }
        std::uint32_t pid = x.owner.pid;
        if (pid == 0 || pid == lists->compositor_pid()) {
            return desktop::nothing_focused;
        }
        return desktop::owner(pid, x.owner.passing);
    }
    case compositor::lists::none:
        break;
    }
    return desktop::nothing_focused;
}

class focus_follower final : public desktop::follower {
public:
    explicit focus_follower(std::unique_ptr<compositor> lists) : lists_(std::move(lists)) {}

    // Follows the X server as well, where there is one.
    void follow_x_server()
    {
        x_server_ = x11::follow_beside(lists_->x_server());
        if (x_server_) {
            x_fd_ = x_server_->fd();
            both_ = std::make_unique<either_fd>(lists_->fd(), x_fd_);
            if (both_->fd() < 0) {
                both_.reset();
                x_server_.reset();
            }
        }
    }

    [[nodiscard]] int fd() const override { return both_ ? both_->fd() : lists_->fd(); }

    bool read(const desktop::sink& answers) override
    {
        bool changed = false;
        if (!lists_->read(changed)) {
            return false;
        }
        while (true) {
            bool x_moved = false;
            if (x_server_ && !x_server_->read_windows([&x_moved](const x11::active_window&) { x_moved = true; })) {
                both_->forget(x_fd_);  // the X server went away: the lists go on
                x_server_.reset();
            }
            if (!changed && !x_moved) {
                return lists_->sane();
            }
            answers(first());
            // The questions on the way let X events that came meanwhile wait
            // in libxcb, not on the socket the wait watches, and handled
            // what the lists sent meanwhile: both are looked at again.
            changed = lists_->take_changed();
        }
    }

    // The answer now.
    desktop::answer first() { return lists_->answer(deadline::at()); }

private:
    std::unique_ptr<compositor> lists_;
    std::unique_ptr<x11::follower> x_server_;
    int x_fd_ = -1;
    std::unique_ptr<either_fd> both_;
};

}  // namespace

desktop::answer focused_window(x11::server& x_server)
{
    std::unique_ptr<compositor> lists = compositor::connect(x_server);
    if (!lists) {
        return desktop::not_here;
    }
    return first_answer(lists.get(), deadline::at());
}

desktop::followed follow_focus(x11::server& x_server, const desktop::sink& answers)
{
    std::unique_ptr<compositor> lists = compositor::connect(x_server);
    if (!lists) {
        return desktop::not_here_to_follow();
    }
    if (!lists->start(deadline::at()) || lists->offered() == compositor::lists::none) {
        answers(desktop::nothing_focused);
        return desktop::answered_only();
    }
    if (lists->offered() == compositor::lists::honest_xwayland) {
        return desktop::not_here_to_follow();  // the X server is followed instead
    }
    // The X server is followed before the first answer: a change after it is
    // then an event, never lost between the two.
    auto following = std::make_unique<focus_follower>(std::move(lists));
    following->follow_x_server();
    answers(following->first());
    return desktop::following_by(std::move(following));
}

}  // namespace toplevels
