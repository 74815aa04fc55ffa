// What a compositor's own answer costs, for a compositor without an IPC:
// a bare Wayland client that binds the globals fgpid binds (the wlr
// toplevel list, and the ext list with the pidfd manager where offered)
// and waits for their first done, checking nothing; where the compositor
// hands out pidfds, it asks for the first ext toplevel's, as fgpid asks
// for the one in front's. Linked against libwayland-client, which fgpid
// loads at run time.
#include <unistd.h>
#include <wayland-client-core.h>

#include <cstdint>
#include <cstring>

#include "linux/wire/wayland_protocols.hpp"

namespace {

struct globals {
    std::uint32_t wlr = 0;
    std::uint32_t ext = 0;
    std::uint32_t pidfd = 0;
    int toplevels = 0;
    wl_proxy* first_ext = nullptr;
    bool synced = false;
    bool pidfd_came = false;
};

void on_global(void* data, wl_proxy* /*registry*/, std::uint32_t name, const char* interface, std::uint32_t /*version*/)
{
    auto* found = static_cast<globals*>(data);
    if (std::strcmp(interface, wayland::wlr_manager_interface.name) == 0) {
        found->wlr = name;
    } else if (std::strcmp(interface, wayland::ext_list_interface.name) == 0) {
        found->ext = name;
    } else if (std::strcmp(interface, wayland::pidfd_manager_interface.name) == 0) {
        found->pidfd = name;
    }
}
void on_global_remove(void* /*data*/, wl_proxy* /*registry*/, std::uint32_t /*name*/) {}
void on_done(void* data, wl_proxy* /*callback*/, std::uint32_t /*serial*/)
{
    static_cast<globals*>(data)->synced = true;
}
void on_toplevel(void* data, wl_proxy* /*list*/, wl_proxy* /*handle*/)
{
    ++static_cast<globals*>(data)->toplevels;  // its events go unheard
}
void on_ext_toplevel(void* data, wl_proxy* /*list*/, wl_proxy* handle)
{
    auto* found = static_cast<globals*>(data);
    ++found->toplevels;
    if (found->first_ext == nullptr) {
        found->first_ext = handle;
    }
}
void on_finished(void* /*data*/, wl_proxy* /*list*/) {}
void on_pidfd(void* data, wl_proxy* /*asked*/, std::int32_t fd)
{
    static_cast<globals*>(data)->pidfd_came = true;
    close(fd);
}
void on_pidfd_finished(void* /*data*/, wl_proxy* /*asked*/) {}

struct registry_events {
    decltype(&on_global) global;
    decltype(&on_global_remove) remove;
};
struct callback_events {
    decltype(&on_done) done;
};
struct list_events {
    decltype(&on_toplevel) toplevel;
    decltype(&on_finished) finished;
};
const registry_events registry_listener{on_global, on_global_remove};
const callback_events callback_listener{on_done};
struct pidfd_events {
    decltype(&on_pidfd) pidfd;
    decltype(&on_pidfd_finished) finished;
};
const list_events list_listener{on_toplevel, on_finished};
const list_events ext_list_listener{on_ext_toplevel, on_finished};
const pidfd_events pidfd_listener{on_pidfd, on_pidfd_finished};

void listen(wl_proxy* proxy, const void* listener, void* data)
{
    wl_proxy_add_listener(proxy, reinterpret_cast<void (**)()>(const_cast<void*>(listener)), data);
}

void round_trip(wl_display* display, globals& found)
{
    wl_argument none[1]{};
    found.synced = false;
    wl_proxy* callback = wl_proxy_marshal_array_constructor_versioned(
        reinterpret_cast<wl_proxy*>(display), wayland::request::display_sync, none, &wayland::callback_interface, 1);
    listen(callback, &callback_listener, &found);
    while (!found.synced && wl_display_dispatch(display) >= 0) {
    }
}

wl_proxy* bind(wl_proxy* registry, std::uint32_t name, const wl_interface& interface, std::uint32_t version)
{
    wl_argument arguments[4]{};
    arguments[0].u = name;
    arguments[1].s = interface.name;
    arguments[2].u = version;
    return wl_proxy_marshal_array_constructor_versioned(registry, wayland::request::registry_bind, arguments,
                                                        &interface, version);
}

}  // namespace

int main()
{
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) {
        return 1;
    }
    globals found;
    wl_argument none[1]{};
    wl_proxy* registry = wl_proxy_marshal_array_constructor_versioned(
        reinterpret_cast<wl_proxy*>(display), wayland::request::display_get_registry, none,
        &wayland::registry_interface, 1);
    listen(registry, &registry_listener, &found);
    round_trip(display, found);
    if (found.wlr == 0) {
        return 1;
    }
    listen(bind(registry, found.wlr, wayland::wlr_manager_interface, 3), &list_listener, &found);
    wl_proxy* pidfd_manager = nullptr;
    if (found.ext != 0 && found.pidfd != 0) {
        listen(bind(registry, found.ext, wayland::ext_list_interface, 1), &ext_list_listener, &found);
        pidfd_manager = bind(registry, found.pidfd, wayland::pidfd_manager_interface, 1);
    }
    round_trip(display, found);
    if (pidfd_manager != nullptr && found.first_ext != nullptr) {
        wl_argument arguments[2]{};
        arguments[0].o = reinterpret_cast<wl_object*>(found.first_ext);
        wl_proxy* asked = wl_proxy_marshal_array_constructor_versioned(
            pidfd_manager, wayland::request::pidfd_manager_get_pidfd, arguments, &wayland::pidfd_interface, 1);
        listen(asked, &pidfd_listener, &found);
        round_trip(display, found);  // the pidfd comes before the sync's done
        if (!found.pidfd_came) {
            return 1;
        }
    }
    wl_display_disconnect(display);
    return found.toplevels > 0 ? 0 : 1;
}
