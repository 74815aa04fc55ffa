/*
 * Tables that tell libwayland how to pack each request and unpack each event of the protocols
 * spoken here. An interface points to its request and event arrays, a message to its argument
 * types, and those types back to interfaces, so the tables refer to each other in a ring; the
 * header's extern declarations let an address be taken before its definition. A message's place in
 * its array is its opcode, so the order here must agree with the request and event constants and
 * with the listener tables.
 */
#include "linux/wire/wayland_protocols.hpp"

// libwayland's own tables, as wayland-scanner writes them: plain data whose
// addresses are fixed at link time (its message type lists are arrays of
// non-const pointers by its API), made before any code runs.
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables,cppcoreguidelines-interfaces-global-init,cert-err58-cpp)
namespace wayland {

namespace {

// The signatures' object types: each message lists one entry an argument.
const wl_interface* no_types[] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
// For an "n" argument of an event, the entry names the interface libwayland gives the proxy it
// creates.
const wl_interface* wlr_handle_type[] = {&wlr_handle_interface};
const wl_interface* ext_handle_type[] = {&ext_handle_interface};
// Follows the signature "on": the existing handle first, the new object second.
const wl_interface* pidfd_of_handle_types[] = {&ext_handle_interface, &pidfd_interface};
const wl_interface* cosmic_handle_type[] = {&cosmic_handle_interface};
// The reverse order, for "2no": the new object comes first, so make_about puts the existing handle
// in argument 1 when told new_object::first.
const wl_interface* cosmic_of_handle_types[] = {&cosmic_handle_interface, &ext_handle_interface};

// The new object's interface varies with the global, so its type stays null and the signature
// carries the interface name and version ahead of the new id. bind() fills the first three
// arguments and leaves the fourth to libwayland.
const wl_message registry_requests[] = {{"bind", "usun", no_types}};
const wl_message registry_events[] = {{"global", "usu", no_types}, {"global_remove", "u", no_types}};
const wl_message callback_events[] = {{"done", "u", no_types}};

const wl_message wlr_manager_requests[] = {{"stop", "", no_types}};
const wl_message wlr_manager_events[] = {{"toplevel", "n", wlr_handle_type}, {"finished", "", no_types}};
// A leading digit is the version that brought the message in and "?" allows a null object; neither
// counts as an argument. Dropping an unused entry would shift those after it: destroy must stay at
// index 7, where wlr_handle_destroy expects it.
const wl_message wlr_handle_requests[] = {
    {"set_maximized", "", no_types}, {"unset_maximized", "", no_types}, {"set_minimized", "", no_types},
    {"unset_minimized", "", no_types}, {"activate", "o", no_types},     {"close", "", no_types},
    {"set_rectangle", "?oiiii", no_types}, {"destroy", "", no_types}, {"set_fullscreen", "2?o", no_types},
    {"unset_fullscreen", "2", no_types},
};
const wl_message wlr_handle_events[] = {
    {"title", "s", no_types}, {"app_id", "s", no_types}, {"output_enter", "o", no_types},
    {"output_leave", "o", no_types}, {"state", "a", no_types}, {"done", "", no_types},
    {"closed", "", no_types}, {"parent", "3?o", wlr_handle_type},
};

const wl_message ext_list_requests[] = {{"stop", "", no_types}, {"destroy", "", no_types}};
const wl_message ext_list_events[] = {{"toplevel", "n", ext_handle_type}, {"finished", "", no_types}};
const wl_message ext_handle_requests[] = {{"destroy", "", no_types}};
// The order differs from the wlr handle's, closed being 0 here and 6 there, so one listener table
// cannot serve both.
const wl_message ext_handle_events[] = {{"closed", "", no_types},    {"done", "", no_types},
                                        {"title", "s", no_types},    {"app_id", "s", no_types},
                                        {"identifier", "s", no_types}};

const wl_message pidfd_manager_requests[] = {{"destroy", "", no_types}, {"get_pidfd", "on", pidfd_of_handle_types}};
const wl_message pidfd_requests[] = {{"destroy", "", no_types}};
// "h" is a file descriptor, passed beside the message bytes; whoever handles the event has to
// close it.
const wl_message pidfd_events[] = {{"pidfd", "h", no_types}, {"finished", "", no_types}};

// Outputs and workspaces come only as objects of globals this client bound,
// which fgpid binds none of: their types are left unchecked.
const wl_message cosmic_info_requests[] = {{"stop", "", no_types},
                                           {"get_cosmic_toplevel", "2no", cosmic_of_handle_types}};
const wl_message cosmic_info_events[] = {
    {"toplevel", "n", cosmic_handle_type}, {"finished", "", no_types}, {"done", "2", no_types}};
const wl_message cosmic_handle_requests[] = {{"destroy", "", no_types}};
// State is at index 8 here, against 4 for a wlr handle.
const wl_message cosmic_handle_events[] = {
    {"closed", "", no_types},         {"done", "", no_types},           {"title", "s", no_types},
    {"app_id", "s", no_types},        {"output_enter", "o", no_types},  {"output_leave", "o", no_types},
    {"workspace_enter", "o", no_types}, {"workspace_leave", "o", no_types}, {"state", "a", no_types},
    {"geometry", "2oiiii", no_types}, {"ext_workspace_enter", "3o", no_types},
    {"ext_workspace_leave", "3o", no_types},
};

// Taking the array by reference deduces its length, so wlr_handle_requests gives 10 with no number
// to keep in step; a plain pointer would not compile.
template <std::size_t N>
constexpr int count(const wl_message (&/*messages*/)[N])
{
    return static_cast<int>(N);
}

}  // namespace

// Being const, this would be private to its source file without the header's extern declaration.
const wl_interface registry_interface = {"wl_registry", 1, count(registry_requests), registry_requests,
                                         count(registry_events), registry_events};
// A callback has no requests, hence no destructor request: sync() passes -1 and only the proxy is
// destroyed.
const wl_interface callback_interface = {"wl_callback", 1, 0, nullptr, count(callback_events), callback_events};
const wl_interface wlr_manager_interface = {"zwlr_foreign_toplevel_manager_v1", 3, count(wlr_manager_requests),
                                            wlr_manager_requests, count(wlr_manager_events), wlr_manager_events};
const wl_interface wlr_handle_interface = {"zwlr_foreign_toplevel_handle_v1", 3, count(wlr_handle_requests),
                                           wlr_handle_requests, count(wlr_handle_events), wlr_handle_events};
const wl_interface ext_list_interface = {"ext_foreign_toplevel_list_v1", 1, count(ext_list_requests),
                                         ext_list_requests, count(ext_list_events), ext_list_events};
const wl_interface ext_handle_interface = {"ext_foreign_toplevel_handle_v1", 1, count(ext_handle_requests),
                                           ext_handle_requests, count(ext_handle_events), ext_handle_events};
const wl_interface pidfd_manager_interface = {"phoc_foreign_toplevel_pidfd_manager_v1", 1,
                                              count(pidfd_manager_requests), pidfd_manager_requests, 0, nullptr};
const wl_interface pidfd_interface = {"phoc_foreign_toplevel_pidfd_v1", 1, count(pidfd_requests), pidfd_requests,
                                      count(pidfd_events), pidfd_events};
// Handles made through object::make without a version take their parent's, so this version and the
// handle's below should move together.
const wl_interface cosmic_info_interface = {"zcosmic_toplevel_info_v1", 3, count(cosmic_info_requests),
                                            cosmic_info_requests, count(cosmic_info_events), cosmic_info_events};
const wl_interface cosmic_handle_interface = {"zcosmic_toplevel_handle_v1", 3, count(cosmic_handle_requests),
                                              cosmic_handle_requests, count(cosmic_handle_events),
                                              cosmic_handle_events};

}  // namespace wayland
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables,cppcoreguidelines-interfaces-global-init,cert-err58-cpp)
