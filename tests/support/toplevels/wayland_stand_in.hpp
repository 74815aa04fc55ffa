// The parts of the Wayland stand-in (stand_in.cpp, its commands and its
// main loop; protocols.cpp, the toplevel protocols as it speaks them): what
// it lists, and what the command loop calls of the protocols.
#pragma once

#include <sys/types.h>
#include <wayland-server-core.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wayland_stand_in {

struct toplevel {
    std::string app_id;
    std::string title;
    bool activated = false;
    bool in_ext = true;  // listed in the ext list too
    bool bad_state = false;  // COSMIC's state array for it is of the wrong size
    std::vector<std::string> on_ask;  // a command run once its pidfd is asked, before the answer
    std::vector<std::string> on_get;  // a command run once its COSMIC handle is asked for, before it is made
    std::string pidfd_kind = "nothing";
    std::vector<wl_resource*> wlr_handles;
    std::vector<wl_resource*> ext_handles;
    // COSMIC's handles: version 1's, a list of their own; from version 2
    // on, each made for an ext handle, whose done closes its state.
    std::vector<wl_resource*> cosmic_handles;
    struct cosmic_pair {
        wl_resource* cosmic = nullptr;
        wl_resource* ext = nullptr;
        bool told = false;  // its first state sent
    };
    std::vector<cosmic_pair> cosmic_pairs;
};

struct stand_in {
    wl_display* display = nullptr;
    std::map<std::string, std::unique_ptr<toplevel>> toplevels;
    std::vector<wl_resource*> wlr_managers;
    std::vector<wl_resource*> ext_lists;
    std::vector<wl_resource*> cosmic_infos;
    // A new COSMIC handle's first state comes a little later, as COSMIC
    // sends it at its next refresh, not as it makes the handle.
    bool cosmic_late = false;
    std::vector<pid_t> children;
    bool hang_up_next = false;
    std::string input;
    xcb_connection_t* x_server = nullptr;  // kept while the window is to stay
    xcb_connection_t* x_named = nullptr;   // kept while x_named_windows' windows are to stay
};
extern stand_in the;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// One command line of the test's, its fields (stand_in.cpp).
void command(const std::vector<std::string>& words);

// A wlr handle's state, and all of what it says of the toplevel, each
// ending in its done.
void send_wlr_state(wl_resource* handle, bool activated);
void send_wlr(wl_resource* handle, const toplevel& t);
// A new handle for t on a wlr manager, or on an ext list under name.
void announce_wlr(wl_resource* manager, toplevel& t);
void announce_ext(wl_resource* list, const std::string& name, toplevel& t);

// COSMIC's toplevel info (cosmic.cpp): the states of t sent to every
// COSMIC handle of it, each closed by its done; its title (version 1's
// handles: the ext handles have their own); its closing; a state array of
// the wrong size; a handle for a toplevel that no list named; a handle
// gone, its client's or the closed ext handle's it was made for.
void send_cosmic(toplevel& t);
void send_cosmic_title(const toplevel& t);
void close_cosmic(toplevel& t);
void send_cosmic_bad_state(toplevel& t);
void send_cosmic_stray(const std::string& app_id, const std::string& title);
void announce_cosmic(wl_resource* info, toplevel& t);
void forget_cosmic(wl_resource* resource);

// The globals' binds: the two lists, phoc's pidfd manager, COSMIC's
// toplevel info, and gtk_shell1.
void bind_wlr(wl_client* client, void* data, std::uint32_t version, std::uint32_t id);
void bind_ext(wl_client* client, void* data, std::uint32_t version, std::uint32_t id);
void bind_pidfd_manager(wl_client* client, void* data, std::uint32_t version, std::uint32_t id);
void bind_cosmic(wl_client* client, void* data, std::uint32_t version, std::uint32_t id);
extern const wl_interface gtk_shell_interface;

// Listens on path, each connection relayed to the X server of display
// (":N"): the X socket a compositor makes and hands to its Xwayland
// (x_relay.cpp). Ended with the stand-in.
bool relay_x_server(const std::string& path, const std::string& display);
void end_x_relay();
void bind_nothing(wl_client* client, void* data, std::uint32_t version, std::uint32_t id);

}  // namespace wayland_stand_in
