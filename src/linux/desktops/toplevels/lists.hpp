// The toplevel lists of a compositor without an IPC of its own, as one
// connection to it keeps them (lists.cpp): the wlr list that says which
// toplevel is in front, and where the compositor hands out pidfds, the ext
// list to ask them for; or COSMIC's toplevel info, which says it of the ext
// list's toplevels (cosmic.cpp). toplevels.cpp makes the answer of them,
// follower.cpp follows them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/deadline.hpp"
#include "linux/desktops/desktops.hpp"
#include "linux/wire/unique_fd.hpp"
#include "linux/wire/wayland.hpp"

namespace toplevels {

// A toplevel as its last done event left it.
struct shown {
    std::string title;
    std::string app_id;
    bool activated = false;
    bool state_read = true;  // the state was a list of 32-bit values
    bool state_told = false; // a state came (COSMIC's, for an ext toplevel, comes apart from its names)
    bool readable = true;    // so, and its strings are UTF-8 (set at done)
};

struct toplevel {
    wayland::object handle;
    // COSMIC's handle of an ext toplevel, which tells its state; destroyed
    // before the handle it was made for.
    wayland::object extension;
    shown pending;
    shown now;
    bool known = false;  // a done event has come
    bool closed = false;
    std::optional<std::uint32_t> pid;  // an ext toplevel's, from its pidfd, once asked
    bool* changes = nullptr;  // its list's: set at each done and closing
};
using toplevel_list = std::vector<std::unique_ptr<toplevel>>;

// Where the compositor keeps Xwayland's focus off the X windows while a
// native window has it (mutter): the X server's answer stands, but for a
// window of the compositor's own (mutter focuses one of its own while a
// native window has the focus): a host, never the program in front.
desktop::answer x_server_answer(const x11::active_window& x, std::uint32_t compositor_pid);

// One connection to the compositor, with the toplevel lists it offers.
class compositor {
public:
    enum class lists : std::uint8_t { wlr, cosmic, honest_xwayland, none };

    // Connects; null when no compositor of this user's is there.
    static std::unique_ptr<compositor> connect(x11::server& x_server);

    // Takes the lists as they are now: false when the compositor did not
    // answer in time, or answered badly.
    bool start(deadline::clock::time_point give_up);

    [[nodiscard]] lists offered() const { return offered_; }
    [[nodiscard]] std::uint32_t compositor_pid() const { return wayland_->compositor_pid(); }
    [[nodiscard]] int fd() const { return wayland_->fd(); }
    [[nodiscard]] x11::server& x_server() const { return x_server_; }
    // Whether what the compositor sent still makes sense.
    [[nodiscard]] bool sane() const { return sane_; }

    // The answer now, from the lists and the X server.
    desktop::answer answer(deadline::clock::time_point give_up);

    // Takes what has arrived: whether a list changed (a done, a closing).
    // False once the connection failed.
    bool read(bool& changed);
    // Whether a list changed since last asked (a question on the way
    // handles what arrives meanwhile).
    bool take_changed() { return std::exchange(changed_, false); }

private:
    compositor(x11::server& x_server, std::unique_ptr<wayland::connection> wayland)
        : wayland_(std::move(wayland)), x_server_(x_server)
    {
    }

    wayland::object bind(std::uint32_t name, const wl_interface& interface, std::uint32_t version, int destructor);

    bool round_trip(deadline::clock::time_point give_up);

    // Binds COSMIC's toplevel info, with the ext list where it tells of
    // that list's toplevels, and takes them as they are now (cosmic.cpp).
    bool start_cosmic(deadline::clock::time_point give_up);
    // Whether COSMIC tells the states of the ext list's toplevels (its
    // version 2 on), not of a list of its own.
    [[nodiscard]] bool cosmic_extends_ext() const;
    // Whether a toplevel of the ext list has no state from COSMIC yet.
    [[nodiscard]] bool states_untold() const;
    // The list whose states say which toplevel is in front.
    [[nodiscard]] const toplevel_list& front_list() const { return cosmic_extends_ext() ? ext_ : stated_; }

    // Whether no other toplevel of the list in front has the app_id and
    // title of the one in front.
    [[nodiscard]] bool alone_in_front_list(const shown& front) const;
    // Whether the toplevel in front is the X window the X server names:
    // the same class and name, and no other toplevel with both.
    [[nodiscard]] bool is_x_window(const shown& front, std::uint32_t window) const;

    // A native toplevel's client, from the one ext toplevel like it.
    desktop::answer native_answer(const shown& front, deadline::clock::time_point give_up);

    struct pidfd_reply {
        unique_fd fd;
        bool finished = false;
    };

    // The pid of the toplevel's client, 0 for none; nothing if the
    // compositor did not answer in time.
    std::optional<std::uint32_t> ask_pid(const toplevel& of, deadline::clock::time_point give_up);

    // Closed toplevels go, with their protocol objects.
    void sweep();

    // A toplevel announced: kept, with its handle, unless the list is past
    // belief (then null).
    toplevel* add(toplevel_list& list, wl_proxy* handle, int destructor, const void* listener);

public:
    // libwayland's calls: the events, one function each, in each interface's order.
    static void on_global(void* data, wl_proxy* /*registry*/, std::uint32_t name, const char* interface,
                          std::uint32_t version);
    static void on_global_remove(void* /*data*/, wl_proxy* /*registry*/, std::uint32_t /*name*/) {}
    static void on_callback_done(void* data, wl_proxy* /*callback*/, std::uint32_t /*serial*/)
    {
        *static_cast<bool*>(data) = true;
    }
    static void on_wlr_toplevel(void* data, wl_proxy* /*manager*/, wl_proxy* handle);
    static void on_ext_toplevel(void* data, wl_proxy* /*list*/, wl_proxy* handle);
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
    static void on_state(void* data, wl_proxy* /*handle*/, const wl_array* state);
    static void on_done(void* data, wl_proxy* /*handle*/);
    static void on_closed(void* data, wl_proxy* /*handle*/);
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
    // COSMIC's (cosmic.cpp).
    static void on_cosmic_toplevel(void* data, wl_proxy* /*info*/, wl_proxy* handle);
    static void on_cosmic_done(void* data, wl_proxy* /*info*/);
    static void on_ignored(void* /*data*/, wl_proxy* /*handle*/) {}
    static void on_ignored_string(void* /*data*/, wl_proxy* /*handle*/, const char* /*text*/) {}
    static void on_geometry(void* /*data*/, wl_proxy* /*handle*/, wl_proxy* /*output*/, std::int32_t /*x*/,
                            std::int32_t /*y*/, std::int32_t /*width*/, std::int32_t /*height*/)
    {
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
    struct cosmic_info_events {
        decltype(&on_cosmic_toplevel) toplevel;
        decltype(&on_finished) finished;
        decltype(&on_cosmic_done) done;
    };
    struct cosmic_handle_events {
        decltype(&on_closed) closed;
        decltype(&on_done) done;
        decltype(&on_title) title;
        decltype(&on_app_id) app_id;
        decltype(&on_output) output_enter;
        decltype(&on_output) output_leave;
        decltype(&on_output) workspace_enter;
        decltype(&on_output) workspace_leave;
        decltype(&on_state) state;
        decltype(&on_geometry) geometry;
        decltype(&on_output) ext_workspace_enter;
        decltype(&on_output) ext_workspace_leave;
    };
    static constexpr registry_events registry_listener{on_global, on_global_remove};
    static constexpr callback_events callback_listener{on_callback_done};
    static constexpr list_events wlr_manager_listener{on_wlr_toplevel, on_finished};
    static constexpr list_events ext_list_listener{on_ext_toplevel, on_finished};
    static constexpr wlr_handle_events wlr_handle_listener{on_title, on_app_id, on_output, on_output,
                                                           on_state, on_done,   on_closed, on_parent};
    static constexpr ext_handle_events ext_handle_listener{on_closed, on_done, on_title, on_app_id, on_identifier};
    static constexpr pidfd_events pidfd_listener{on_pidfd, on_pidfd_finished};
    static constexpr cosmic_info_events cosmic_info_listener{on_cosmic_toplevel, on_finished, on_cosmic_done};
    // Version 1's handle is a toplevel of COSMIC's own list; from version 2
    // on, it tells the state alone: the rest, and the closing, are the ext
    // handle's to say.
    static constexpr cosmic_handle_events cosmic_toplevel_listener{
        on_closed, on_done, on_title, on_app_id, on_output, on_output, on_output, on_output, on_state,
        on_geometry, on_output, on_output};
    static constexpr cosmic_handle_events cosmic_state_listener{
        on_ignored, on_ignored, on_ignored_string, on_ignored_string, on_output, on_output, on_output,
        on_output, on_state, on_geometry, on_output, on_output};

private:
    // Declared first, destroyed last: every object goes before the connection.
    std::unique_ptr<wayland::connection> wayland_;
    wayland::object registry_;
    wayland::object wlr_manager_;
    wayland::object ext_list_;
    wayland::object pidfd_manager_;
    wayland::object cosmic_info_;
    // The toplevels with their states: the wlr list's, or COSMIC's own at
    // its version 1.
    toplevel_list stated_;
    toplevel_list ext_;
    std::uint32_t wlr_name_ = 0;
    std::uint32_t wlr_offered_ = 0;
    std::uint32_t ext_name_ = 0;
    std::uint32_t pidfd_name_ = 0;
    std::uint32_t cosmic_name_ = 0;
    std::uint32_t cosmic_offered_ = 0;
    bool cosmic_done_ = false;  // COSMIC's info said done since last cleared
    bool honest_xwayland_ = false;
    lists offered_ = lists::none;
    bool sane_ = true;
    bool changed_ = false;
    x11::server& x_server_;
};

}  // namespace toplevels
