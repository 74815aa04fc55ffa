// The Wayland stand-in's toplevel protocols, as labwc and phoc speak them:
// the wlr foreign-toplevel list with its handles' states, the ext list, and
// phoc's pidfd per ext toplevel, each with the requests it takes.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-server-core.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "linux/wire/wayland_protocols.hpp"
#include "support/toplevels/wayland_stand_in.hpp"

namespace wayland_stand_in {

// Turns clients' binds and requests into announcements, events and descriptors for the toplevels
// kept in one shared state object, defined here and also used by the command and COSMIC code. A
// bind creates a list resource, records it for later announcements and replays the toplevels
// already known. Announcing creates a handle that carries a raw pointer to its toplevel and is
// stored in that toplevel's own handle list, so later changes reach it. Destructor callbacks take
// dying resources out of those lists. Closing a toplevel nulls the handles' pointers before
// erasing it, so a request on a handle has to check for null.
stand_in the;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

}  // namespace wayland_stand_in

namespace {

using namespace wayland_stand_in;

// Removes any occurrence and does nothing if there is none, so callers can try lists that may not
// hold the resource.
void forget(std::vector<wl_resource*>& from, wl_resource* resource)
{
    std::erase(from, resource);
}

// Runs when a handle's resource is destroyed, by its client's request or because the client went
// away. It searches the toplevels instead of reading the handle's user data, which is null once
// the toplevel was closed.
void on_handle_gone(wl_resource* resource)
{
    for (auto& [name, each] : the.toplevels) {
        forget(each->wlr_handles, resource);
        forget(each->ext_handles, resource);
    }
    // A COSMIC pair also keeps the ext handle, to post its done on; left there, the next state
    // change would post to a freed resource.
    forget_cosmic(resource);
}

void destroy_request(wl_client* /*client*/, wl_resource* resource)
{
    wl_resource_destroy(resource);
}
void ignored(wl_client* /*client*/, wl_resource* /*resource*/) {}
void ignored_object(wl_client* /*client*/, wl_resource* /*resource*/, wl_resource* /*object*/) {}
void ignored_rectangle(wl_client* /*client*/, wl_resource* /*resource*/, wl_resource* /*surface*/, int32_t /*x*/,
                       int32_t /*y*/, int32_t /*w*/, int32_t /*h*/)
{
}

// The handle's requests, in the protocol's order.
struct wlr_handle_requests {
    void (*set_maximized)(wl_client*, wl_resource*);
    void (*unset_maximized)(wl_client*, wl_resource*);
    void (*set_minimized)(wl_client*, wl_resource*);
    void (*unset_minimized)(wl_client*, wl_resource*);
    void (*activate)(wl_client*, wl_resource*, wl_resource*);
    void (*close)(wl_client*, wl_resource*);
    void (*set_rectangle)(wl_client*, wl_resource*, wl_resource*, int32_t, int32_t, int32_t, int32_t);
    void (*destroy)(wl_client*, wl_resource*);
    void (*set_fullscreen)(wl_client*, wl_resource*, wl_resource*);
    void (*unset_fullscreen)(wl_client*, wl_resource*);
};
// libwayland picks the function by the request's opcode, as an index into this struct, so position
// matters and not the name: destroy is opcode 7 and must stay the eighth entry. The window
// requests are accepted without effect, so a client may send them and no toplevel changes.
const wlr_handle_requests wlr_handle_implementation{ignored, ignored, ignored,        ignored,        ignored_object,
                                                    ignored, ignored_rectangle, destroy_request, ignored_object,
                                                    ignored};
struct destroy_only {
    void (*destroy)(wl_client*, wl_resource*);
};
// Also serves the objects made by get_pidfd, whose one request is a destroy too.
const destroy_only ext_handle_implementation{destroy_request};

void send_string(wl_resource* resource, std::uint32_t opcode, const std::string& text)
{
    wl_resource_post_event(resource, opcode, text.c_str());
}

// The toplevel's name in the commands doubles as its ext identifier. A later title change resends
// title and done, not the identifier.
void send_ext(wl_resource* handle, const std::string& name, const toplevel& t)
{
    send_string(handle, wayland::event::ext_identifier, name);
    send_string(handle, wayland::event::ext_title, t.title);
    send_string(handle, wayland::event::ext_app_id, t.app_id);
    wl_resource_post_event(handle, wayland::event::ext_done);
}

// The lists' requests.
void on_list_gone(wl_resource* resource)
{
    forget(the.wlr_managers, resource);
    forget(the.ext_lists, resource);
}
// The finished event has to be posted while the resource still exists. Destroying it then runs
// on_list_gone, which ends announcements of new toplevels to it; handles already made stay and
// still get their changes.
void stop_list(wl_client* /*client*/, wl_resource* resource)
{
    wl_resource_post_event(resource, wayland::event::list_finished);
    wl_resource_destroy(resource);
}
struct wlr_manager_requests {
    void (*stop)(wl_client*, wl_resource*);
};
const wlr_manager_requests wlr_manager_implementation{stop_list};
struct ext_list_requests {
    void (*stop)(wl_client*, wl_resource*);
    void (*destroy)(wl_client*, wl_resource*);
};
const ext_list_requests ext_list_implementation{stop_list, destroy_request};

int pidfd_open(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// The descriptor get_pidfd sends for a toplevel, -1 for none.
int pidfd_for(const std::string& kind)
{
    if (kind == "self") {
        return pidfd_open(getpid());
    }
    if (kind.starts_with("pid:")) {
        // Skips the four characters of the prefix: "pid:1234" gives 1234.
        return pidfd_open(static_cast<pid_t>(std::atoi(kind.c_str() + 4)));
    }
    if (kind == "ended") {
        pid_t child = fork();
        if (child == 0) {
            // _exit leaves the stdio buffers copied from the parent unflushed, so no output
            // appears twice.
            _exit(0);
        }
        // Opened before the wait: until it is reaped, even an exited child keeps its pid.
        // Afterwards the descriptor still refers to that process, now gone.
        int fd = pidfd_open(child);
        waitpid(child, nullptr, 0);
        return fd;
    }
    if (kind == "pipe") {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return -1;
        }
        // The read end alone is returned: a valid descriptor that is no pidfd.
        close(ends[1]);
        return ends[0];
    }
    if (kind == "file") {
        return open("/etc/hostname", O_RDONLY | O_CLOEXEC);
    }
    return -1;
}

// Answers at once with a pidfd event, if there is a descriptor, and then finished. A closed
// toplevel, an unset or unknown kind, or a failed open gives finished alone.
void get_pidfd(wl_client* client, wl_resource* manager, wl_resource* handle, std::uint32_t id)
{
    wl_resource* asked = wl_resource_create(client, &wayland::pidfd_interface, wl_resource_get_version(manager), id);
    wl_resource_set_implementation(asked, &ext_handle_implementation, nullptr, nullptr);
    auto* t = static_cast<toplevel*>(wl_resource_get_user_data(handle));
    if (t != nullptr && !t->on_ask.empty()) {
        // The exchange empties on_ask first, so the command runs for one request only, and its
        // words live in a temporary that survives even if the command closes this toplevel.
        command(std::exchange(t->on_ask, {}));
        t = static_cast<toplevel*>(wl_resource_get_user_data(handle));  // the command may have closed it
    }
    int fd = t != nullptr ? pidfd_for(t->pidfd_kind) : -1;
    if (fd >= 0) {
        wl_resource_post_event(asked, wayland::event::pidfd_pidfd, fd);
        close(fd);  // libwayland sent a copy
    }
    wl_resource_post_event(asked, wayland::event::pidfd_finished);
}
struct pidfd_manager_requests {
    void (*destroy)(wl_client*, wl_resource*);
    void (*get_pidfd)(wl_client*, wl_resource*, wl_resource*, std::uint32_t);
};
const pidfd_manager_requests pidfd_manager_implementation{destroy_request, get_pidfd};

}  // namespace

namespace wayland_stand_in {

// Sends no done, so a caller can queue several states before one closes them. A toplevel that is
// not activated gets an empty array, not a missing event. Posting copies the array's bytes into
// the message, so it can be released right after.
void send_wlr_state(wl_resource* handle, bool activated)
{
    wl_array state{};
    wl_array_init(&state);
    if (activated) {
        auto* value = static_cast<std::uint32_t*>(wl_array_add(&state, sizeof(std::uint32_t)));
        *value = wayland::wlr_state_activated;
    }
    wl_resource_post_event(handle, wayland::event::wlr_state, &state);
    wl_array_release(&state);
}

void send_wlr(wl_resource* handle, const toplevel& t)
{
    send_string(handle, wayland::event::wlr_title, t.title);
    send_string(handle, wayland::event::wlr_app_id, t.app_id);
    send_wlr_state(handle, t.activated);
    wl_resource_post_event(handle, wayland::event::wlr_done);
}

void announce_wlr(wl_resource* manager, toplevel& t)
{
    // Id 0 lets the server allocate the id, as the client did not ask for this object.
    wl_resource* handle = wl_resource_create(wl_resource_get_client(manager), &wayland::wlr_handle_interface,
                                             wl_resource_get_version(manager), 0);
    wl_resource_set_implementation(handle, &wlr_handle_implementation, &t, on_handle_gone);
    // This event tells the client of the new object, so it must go out before any event on the
    // handle itself.
    wl_resource_post_event(manager, wayland::event::list_toplevel, handle);
    t.wlr_handles.push_back(handle);
    send_wlr(handle, t);
}

void announce_ext(wl_resource* list, const std::string& name, toplevel& t)
{
    wl_resource* handle = wl_resource_create(wl_resource_get_client(list), &wayland::ext_handle_interface, 1, 0);
    wl_resource_set_implementation(handle, &ext_handle_implementation, &t, on_handle_gone);
    wl_resource_post_event(list, wayland::event::list_toplevel, handle);
    t.ext_handles.push_back(handle);
    send_ext(handle, name, t);
}

void bind_wlr(wl_client* client, void* /*data*/, std::uint32_t version, std::uint32_t id)
{
    wl_resource* manager = wl_resource_create(client, &wayland::wlr_manager_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(manager, &wlr_manager_implementation, nullptr, on_list_gone);
    // Applies to one bind. The manager is not added to the list, so nothing is announced to it
    // later; the client gets a handle with a title but no done, flushed before the connection is
    // cut.
    if (the.hang_up_next) {
        the.hang_up_next = false;
        wl_resource* handle = wl_resource_create(client, &wayland::wlr_handle_interface, static_cast<int>(version), 0);
        wl_resource_post_event(manager, wayland::event::list_toplevel, handle);
        send_string(handle, wayland::event::wlr_title, "half");
        wl_client_flush(client);
        // Cut off once this request is handled: not from inside it.
        wl_event_loop_add_idle(
            wl_display_get_event_loop(the.display), [](void* data) { wl_client_destroy(static_cast<wl_client*>(data)); },
            client);
        return;
    }
    the.wlr_managers.push_back(manager);
    for (auto& [name, t] : the.toplevels) {
        announce_wlr(manager, *t);
    }
}

void bind_ext(wl_client* client, void* /*data*/, std::uint32_t version, std::uint32_t id)
{
    wl_resource* list = wl_resource_create(client, &wayland::ext_list_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(list, &ext_list_implementation, nullptr, on_list_gone);
    the.ext_lists.push_back(list);
    for (auto& [name, t] : the.toplevels) {
        // Leaves out toplevels added by wlr_only, which the wlr bind does announce.
        if (t->in_ext) {
            announce_ext(list, name, *t);
        }
    }
}

// Keeps no record of the manager: get_pidfd finds its toplevel through the ext handle passed in
// the request.
void bind_pidfd_manager(wl_client* client, void* /*data*/, std::uint32_t version, std::uint32_t id)
{
    wl_resource* manager = wl_resource_create(client, &wayland::pidfd_manager_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(manager, &pidfd_manager_implementation, nullptr, nullptr);
}

// A global mutter offers (GNOME Shell's Xwayland keeps its focus honest).
const wl_interface gtk_shell_interface = {"gtk_shell1", 1, 0, nullptr, 0, nullptr};
// The interface has no requests or events, so the resource needs no implementation; it exists so
// that a bind succeeds.
void bind_nothing(wl_client* client, void* /*data*/, std::uint32_t version, std::uint32_t id)
{
    (void)wl_resource_create(client, &gtk_shell_interface, static_cast<int>(version), id);
}

}  // namespace wayland_stand_in
