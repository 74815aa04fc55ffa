// One connection to a compositor without an IPC of its own, and the
// toplevel lists it offers: the toplevel in front, and its owner from the
// X server (an X window) or from the compositor's pidfd of the client
// (toplevels.cpp says when each counts). COSMIC's toplevel info is
// cosmic.cpp's.
#include "linux/desktops/toplevels/lists.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "linux/desktops/desktops.hpp"
#include "linux/wire/unique_fd.hpp"
#include "linux/wire/wayland.hpp"

namespace toplevels {

namespace {

// Far more toplevels than a desktop shows; a list past this is no list.
constexpr std::size_t max_toplevels = 1024;
// Far more states than any protocol defines (four or five): an array past
// this is no list of states.
constexpr std::size_t max_states = 64;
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
// native window has it: mutter, by the global it offers and by its
// process's name. The global alone is not enough: a wlroots compositor may
// offer it through a plugin (Wayfire's gtk-shell), and wlroots' Xwayland
// keeps naming the X program under the pointer behind a native window.
constexpr std::string_view honest_xwayland_globals[] = {"gtk_shell1"};
constexpr std::string_view honest_xwayland_processes[] = {"gnome-shell", "mutter"};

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

// Whether the process of that pid is mutter's, by its name (comm): the
// compositor's own, so the user's own process tells.
bool is_mutter(std::uint32_t pid)
{
    if (pid == 0) {
        return false;
    }
    unique_fd comm(open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC));
    std::array<char, 64> text{};
    ssize_t n = comm.valid() ? read(comm.get(), text.data(), text.size()) : -1;
    if (n <= 0) {
        return false;
    }
    std::string_view name(text.data(), static_cast<std::size_t>(n));
    if (name.ends_with('\n')) {
        name.remove_suffix(1);
    }
    return std::ranges::find(honest_xwayland_processes, name) != std::end(honest_xwayland_processes);
}

}  // namespace

std::unique_ptr<compositor> compositor::connect(x11::server& x_server)
{
    auto wayland = wayland::connection::to_compositor();
    if (!wayland) {
        return nullptr;
    }
    return std::unique_ptr<compositor>(new compositor(x_server, std::move(wayland)));  // NOLINT: private constructor
}

bool compositor::start(deadline::clock::time_point give_up)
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
    } else if (cosmic_name_ != 0) {
        // COSMIC: no wlr list, its states of the ext list's toplevels in
        // their place. Where both are offered the wlr list answers, as it
        // did: it tells each state with its toplevel, in one round trip,
        // where COSMIC's handles are asked for one by one and tell later.
        offered_ = lists::cosmic;
        if (!start_cosmic(give_up)) {
            return false;
        }
    } else if (honest_xwayland_ && is_mutter(compositor_pid())) {
        offered_ = lists::honest_xwayland;
    }
    sweep();
    return true;
}

desktop::answer compositor::answer(deadline::clock::time_point give_up)
{
    if (!sane_) {
        return desktop::nothing_focused;
    }
    if (states_untold()) {
        return desktop::nothing_focused_passing;  // a new toplevel's state is on its way
    }
    std::vector<const toplevel*> in_front;
    for (const auto& each : front_list()) {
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
    // A native window is told without the X server's active window, where
    // the compositor hands out pidfds: a pidfd that is not Xwayland's, of a
    // toplevel no X window has the names of (the X window in front has
    // them: Xwayland's windows are the root's children). Only a toplevel
    // that may be an X window asks the X server which is active.
    desktop::answer native = native_answer(front, give_up);
    if (native.what == desktop::answer::kind::owner) {
        return native;
    }
    x11::active_window x = x_server_.active();
    if (x.window != 0 && is_x_window(front, x.window)) {
        return x.owner;
    }
    return desktop::nothing_focused;
}

bool compositor::read(bool& changed)
{
    changed_ = false;
    bool alive = wayland_->dispatch_arrived();
    sweep();
    changed = take_changed();
    return alive && sane_;
}

wayland::object compositor::bind(std::uint32_t name, const wl_interface& interface, std::uint32_t version, int destructor)
{
    return wayland::bind(registry_, name, interface, version, destructor);
}

bool compositor::round_trip(deadline::clock::time_point give_up)
{
    bool done = false;
    wayland::object callback = wayland_->sync();
    if (!callback || !callback.listen(&callback_listener, &done)) {
        return false;
    }
    return wayland_->dispatch_until([&done, this] { return done || !sane_; }, give_up) && sane_;
}

bool compositor::alone_in_front_list(const shown& front) const
{
    return std::ranges::count_if(front_list(), [&front](const auto& each) {
               return !each->closed && each->known && each->now.app_id == front.app_id &&
                      each->now.title == front.title;
           }) == 1;
}

bool compositor::is_x_window(const shown& front, std::uint32_t window) const
{
    std::optional<x11::window_names> names = x_server_.names_of(window);
    if (!names || names->class_name != front.app_id || names->name != front.title) {
        return false;
    }
    return alone_in_front_list(front);
}

desktop::answer compositor::native_answer(const shown& front, deadline::clock::time_point give_up)
{
    // The two lists are matched by app_id and title alone: the pair must be
    // one toplevel's in both. An ext list that lags, or leaves one out, may
    // show one of two alike, which may be the other window.
    if (!pidfd_manager_ || !alone_in_front_list(front)) {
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

std::optional<std::uint32_t> compositor::ask_pid(const toplevel& of, deadline::clock::time_point give_up)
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

void compositor::sweep()
{
    for (toplevel_list* list : {&stated_, &ext_}) {
        std::erase_if(*list, [](const auto& each) { return each->closed; });
    }
}

toplevel* compositor::add(toplevel_list& list, wl_proxy* handle, int destructor, const void* listener)
{
    auto made = std::make_unique<toplevel>();
    made->handle = wayland::adopt(handle, destructor);
    made->changes = &changed_;
    if (list.size() >= max_toplevels || !made->handle.listen(listener, made.get())) {
        sane_ = false;
        return nullptr;  // the handle goes with it
    }
    list.push_back(std::move(made));
    return list.back().get();
}

void compositor::on_global(void* data, wl_proxy* /*registry*/, std::uint32_t name, const char* interface,
                      std::uint32_t version)
{
    auto* self = static_cast<compositor*>(data);
    std::string_view named(interface);
    if (named == wayland::wlr_manager_interface.name) {
        self->wlr_name_ = name;
        self->wlr_offered_ = version;
    } else if (named == wayland::ext_list_interface.name) {
        self->ext_name_ = name;
    } else if (named == wayland::cosmic_info_interface.name) {
        self->cosmic_name_ = name;
        self->cosmic_offered_ = version;
    } else if (std::ranges::find(pidfd_managers, named) != std::end(pidfd_managers)) {
        self->pidfd_name_ = name;
    } else if (std::ranges::find(honest_xwayland_globals, named) != std::end(honest_xwayland_globals)) {
        self->honest_xwayland_ = true;
    }
}

void compositor::on_wlr_toplevel(void* data, wl_proxy* /*manager*/, wl_proxy* handle)
{
    auto* self = static_cast<compositor*>(data);
    self->add(self->stated_, handle, wlr_handle_destroy, &wlr_handle_listener);
}

void compositor::on_ext_toplevel(void* data, wl_proxy* /*list*/, wl_proxy* handle)
{
    auto* self = static_cast<compositor*>(data);
    toplevel* made = self->add(self->ext_, handle, ext_handle_destroy, &ext_handle_listener);
    if (made != nullptr && self->cosmic_extends_ext()) {
        // Its state, from COSMIC's handle for it.
        made->extension = wayland::make_about(self->cosmic_info_, wayland::request::cosmic_info_get_cosmic_toplevel,
                                              made->handle, wayland::cosmic_handle_interface,
                                              wayland::request::cosmic_handle_destroy, wayland::new_object::first);
        if (!made->extension || !made->extension.listen(&cosmic_state_listener, made)) {
            self->sane_ = false;
        }
    }
}

void compositor::on_state(void* data, wl_proxy* /*handle*/, const wl_array* state)
{
    auto* it = static_cast<toplevel*>(data);
    it->pending.activated = false;
    it->pending.state_told = true;
    it->pending.state_read =
        state->size % sizeof(std::uint32_t) == 0 && state->size / sizeof(std::uint32_t) <= max_states;
    if (!it->pending.state_read) {
        return;
    }
    const auto* values = static_cast<const std::uint32_t*>(state->data);
    for (std::size_t i = 0; i < state->size / sizeof(std::uint32_t); ++i) {
        it->pending.activated = it->pending.activated || values[i] == wayland::wlr_state_activated;
    }
}

void compositor::on_done(void* data, wl_proxy* /*handle*/)
{
    auto* it = static_cast<toplevel*>(data);
    it->now = it->pending;
    it->now.readable = it->now.state_read && wayland::is_utf8(it->now.title) && wayland::is_utf8(it->now.app_id);
    it->known = true;
    *it->changes = true;
}

void compositor::on_closed(void* data, wl_proxy* /*handle*/)
{
    auto* it = static_cast<toplevel*>(data);
    it->closed = true;
    *it->changes = true;
}

}  // namespace toplevels
