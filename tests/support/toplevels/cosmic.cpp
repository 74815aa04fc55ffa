// The Wayland stand-in's zcosmic_toplevel_info_v1, as cosmic-protocols
// writes it: at version 1 a list of its own, each handle with its title,
// app_id and state closed by its done; from version 2 on, a handle asked
// for each ext toplevel (get_cosmic_toplevel), whose state the ext handle's
// done closes, and the info's done after each batch of changes.
#include <wayland-server-core.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "linux/wire/wayland_protocols.hpp"
#include "support/toplevels/wayland_stand_in.hpp"

namespace {

using namespace wayland_stand_in;

constexpr int first_with_ext = 2;
constexpr std::uint32_t sticky = 4;  // sent too, which fgpid does not look at

void destroy_request(wl_client* /*client*/, wl_resource* resource)
{
    wl_resource_destroy(resource);
}

struct destroy_only {
    void (*destroy)(wl_client*, wl_resource*);
};
const destroy_only cosmic_handle_implementation{destroy_request};

void on_cosmic_handle_gone(wl_resource* resource)
{
    forget_cosmic(resource);
}

void send_values(wl_resource* handle, const std::vector<std::uint32_t>& values, std::size_t extra_bytes)
{
    wl_array state{};
    wl_array_init(&state);
    for (std::uint32_t value : values) {
        *static_cast<std::uint32_t*>(wl_array_add(&state, sizeof value)) = value;
    }
    if (extra_bytes != 0) {
        *static_cast<char*>(wl_array_add(&state, extra_bytes)) = 0;
    }
    wl_resource_post_event(handle, wayland::event::cosmic_state, &state);
    wl_array_release(&state);
}

// t's states; where told, activated first and a byte more.
void send_state(wl_resource* handle, const toplevel& t)
{
    if (t.bad_state) {
        send_values(handle, {wayland::cosmic_state_activated}, 1);
    } else if (t.activated) {
        send_values(handle, {sticky, wayland::cosmic_state_activated}, 0);
    } else {
        send_values(handle, {sticky}, 0);
    }
}

void send_info_done()
{
    for (wl_resource* info : the.cosmic_infos) {
        if (wl_resource_get_version(info) >= first_with_ext) {
            wl_resource_post_event(info, wayland::event::cosmic_info_done);
        }
    }
}

// Each COSMIC handle of t: its state, closed by its done.
void each_handle(toplevel& t)
{
    for (wl_resource* handle : t.cosmic_handles) {
        send_state(handle, t);
        wl_resource_post_event(handle, wayland::event::cosmic_done);
    }
    for (auto& pair : t.cosmic_pairs) {
        send_state(pair.cosmic, t);
        wl_resource_post_event(pair.ext, wayland::event::ext_done);
        pair.told = true;
    }
    send_info_done();
}

// COSMIC's refresh: the first state of each handle made since.
int refresh(void* /*data*/)
{
    for (auto& [name, t] : the.toplevels) {
        for (auto& pair : t->cosmic_pairs) {
            if (!pair.told) {
                send_state(pair.cosmic, *t);
                wl_resource_post_event(pair.ext, wayland::event::ext_done);
                pair.told = true;
            }
        }
    }
    send_info_done();
    wl_display_flush_clients(the.display);
    return 0;
}

void refresh_soon()
{
    static wl_event_source* timer = nullptr;
    if (timer == nullptr) {
        timer = wl_event_loop_add_timer(wl_display_get_event_loop(the.display), refresh, nullptr);
    }
    wl_event_source_timer_update(timer, 20);
}

void get_cosmic_toplevel(wl_client* client, wl_resource* info, std::uint32_t id, wl_resource* ext_handle)
{
    auto* t = static_cast<toplevel*>(wl_resource_get_user_data(ext_handle));
    if (t != nullptr && !t->on_get.empty()) {
        command(std::exchange(t->on_get, {}));
        t = static_cast<toplevel*>(wl_resource_get_user_data(ext_handle));  // the command may have closed it
    }
    wl_resource* handle =
        wl_resource_create(client, &wayland::cosmic_handle_interface, wl_resource_get_version(info), id);
    // A toplevel closed meanwhile: a handle that never tells anything, as COSMIC makes it.
    wl_resource_set_implementation(handle, &cosmic_handle_implementation, t, on_cosmic_handle_gone);
    if (t == nullptr) {
        send_info_done();
        return;
    }
    t->cosmic_pairs.push_back({handle, ext_handle});
    if (the.cosmic_late) {
        refresh_soon();
        return;
    }
    send_state(handle, *t);
    wl_resource_post_event(ext_handle, wayland::event::ext_done);
    t->cosmic_pairs.back().told = true;
    send_info_done();
}

void on_info_gone(wl_resource* resource)
{
    std::erase(the.cosmic_infos, resource);
}
void stop(wl_client* /*client*/, wl_resource* resource)
{
    wl_resource_post_event(resource, wayland::event::cosmic_info_finished);
    wl_resource_destroy(resource);
}
struct cosmic_info_requests {
    void (*stop)(wl_client*, wl_resource*);
    void (*get_cosmic_toplevel)(wl_client*, wl_resource*, std::uint32_t, wl_resource*);
};
const cosmic_info_requests cosmic_info_implementation{stop, get_cosmic_toplevel};

// A handle announced on the info: all of what version 1 says of a toplevel.
wl_resource* new_handle(wl_resource* info, toplevel& t)
{
    wl_resource* handle = wl_resource_create(wl_resource_get_client(info), &wayland::cosmic_handle_interface,
                                             wl_resource_get_version(info), 0);
    wl_resource_set_implementation(handle, &cosmic_handle_implementation, &t, on_cosmic_handle_gone);
    wl_resource_post_event(info, wayland::event::cosmic_info_toplevel, handle);
    wl_resource_post_event(handle, wayland::event::cosmic_title, t.title.c_str());
    wl_resource_post_event(handle, wayland::event::cosmic_app_id, t.app_id.c_str());
    send_state(handle, t);
    wl_resource_post_event(handle, wayland::event::cosmic_done);
    return handle;
}

}  // namespace

namespace wayland_stand_in {

void send_cosmic(toplevel& t)
{
    each_handle(t);
}

void send_cosmic_bad_state(toplevel& t)
{
    t.bad_state = true;
    each_handle(t);
}

void send_cosmic_title(const toplevel& t)
{
    for (wl_resource* handle : t.cosmic_handles) {
        wl_resource_post_event(handle, wayland::event::cosmic_title, t.title.c_str());
        wl_resource_post_event(handle, wayland::event::cosmic_done);
    }
}

void close_cosmic(toplevel& t)
{
    for (wl_resource* handle : t.cosmic_handles) {
        wl_resource_post_event(handle, wayland::event::cosmic_closed);
        wl_resource_set_user_data(handle, nullptr);
    }
    for (const auto& pair : t.cosmic_pairs) {
        wl_resource_set_user_data(pair.cosmic, nullptr);
    }
    t.cosmic_handles.clear();
    t.cosmic_pairs.clear();
    send_info_done();
}

// The deprecated toplevel event, which a client of version 2 or later is
// never sent: a COSMIC handle for a toplevel that no list named.
void send_cosmic_stray(const std::string& app_id, const std::string& title)
{
    for (wl_resource* info : the.cosmic_infos) {
        if (wl_resource_get_version(info) >= first_with_ext) {
            // Known to no list: its resource's data is none of the toplevels'.
            static toplevel stray;
            stray.app_id = app_id;
            stray.title = title;
            stray.activated = true;
            wl_resource* handle = new_handle(info, stray);
            wl_resource_set_user_data(handle, nullptr);
            wl_resource_post_event(info, wayland::event::cosmic_info_done);
        }
    }
}

void announce_cosmic(wl_resource* info, toplevel& t)
{
    if (wl_resource_get_version(info) < first_with_ext) {
        t.cosmic_handles.push_back(new_handle(info, t));
    }
}

void forget_cosmic(wl_resource* resource)
{
    for (auto& [name, each] : the.toplevels) {
        std::erase(each->cosmic_handles, resource);
        std::erase_if(each->cosmic_pairs,
                      [resource](const auto& pair) { return pair.cosmic == resource || pair.ext == resource; });
    }
}

void bind_cosmic(wl_client* client, void* /*data*/, std::uint32_t version, std::uint32_t id)
{
    wl_resource* info = wl_resource_create(client, &wayland::cosmic_info_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(info, &cosmic_info_implementation, nullptr, on_info_gone);
    the.cosmic_infos.push_back(info);
    for (auto& [name, t] : the.toplevels) {
        announce_cosmic(info, *t);
    }
}

}  // namespace wayland_stand_in
