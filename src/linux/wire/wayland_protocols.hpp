// The Wayland interfaces fgpid speaks, written out as the protocols define
// them (wayland.xml's registry and callback, wlr-foreign-toplevel-management
// v3, ext-foreign-toplevel-list v1, phoc 0.58's pidfd manager v1,
// cosmic-protocols' cosmic-toplevel-info v3): the requests
// fgpid never sends are listed too, since a request's opcode is its
// position. libwayland checks every event against these signatures (string
// lengths and ends, arrays, object ids) before it reaches fgpid's code.
// Plain data, shared with the tests' stand-in compositor.
#pragma once

#include <wayland-util.h>

#include <cstdint>

namespace wayland {

extern const wl_interface registry_interface;
extern const wl_interface callback_interface;
extern const wl_interface wlr_manager_interface;    // zwlr_foreign_toplevel_manager_v1
extern const wl_interface wlr_handle_interface;     // zwlr_foreign_toplevel_handle_v1
extern const wl_interface ext_list_interface;       // ext_foreign_toplevel_list_v1
extern const wl_interface ext_handle_interface;     // ext_foreign_toplevel_handle_v1
extern const wl_interface pidfd_manager_interface;  // phoc_foreign_toplevel_pidfd_manager_v1
extern const wl_interface pidfd_interface;          // the object that sends one pidfd
extern const wl_interface cosmic_info_interface;    // zcosmic_toplevel_info_v1
extern const wl_interface cosmic_handle_interface;  // zcosmic_toplevel_handle_v1

// Requests, by their opcodes.
namespace request {
constexpr std::uint32_t display_sync = 0;
constexpr std::uint32_t display_get_registry = 1;
constexpr std::uint32_t registry_bind = 0;
constexpr std::uint32_t wlr_manager_stop = 0;
constexpr std::uint32_t wlr_handle_destroy = 7;
constexpr std::uint32_t ext_list_stop = 0;
constexpr std::uint32_t ext_list_destroy = 1;
constexpr std::uint32_t ext_handle_destroy = 0;
constexpr std::uint32_t pidfd_manager_destroy = 0;
constexpr std::uint32_t pidfd_manager_get_pidfd = 1;
constexpr std::uint32_t pidfd_destroy = 0;
constexpr std::uint32_t cosmic_info_stop = 0;
constexpr std::uint32_t cosmic_info_get_cosmic_toplevel = 1;  // since version 2
constexpr std::uint32_t cosmic_handle_destroy = 0;
}  // namespace request

// Events, by their opcodes (the stand-in sends them).
namespace event {
constexpr std::uint32_t callback_done = 0;
constexpr std::uint32_t list_toplevel = 0;  // both lists
constexpr std::uint32_t list_finished = 1;
constexpr std::uint32_t wlr_title = 0;
constexpr std::uint32_t wlr_app_id = 1;
constexpr std::uint32_t wlr_state = 4;
constexpr std::uint32_t wlr_done = 5;
constexpr std::uint32_t wlr_closed = 6;
constexpr std::uint32_t ext_closed = 0;
constexpr std::uint32_t ext_done = 1;
constexpr std::uint32_t ext_title = 2;
constexpr std::uint32_t ext_app_id = 3;
constexpr std::uint32_t ext_identifier = 4;
constexpr std::uint32_t pidfd_pidfd = 0;
constexpr std::uint32_t pidfd_finished = 1;
constexpr std::uint32_t cosmic_info_toplevel = 0;  // version 1 alone
constexpr std::uint32_t cosmic_info_finished = 1;
constexpr std::uint32_t cosmic_info_done = 2;  // since version 2
// A COSMIC handle's closed, done, title and app_id come in version 1
// alone; from version 2 on, its ext handle's say so.
constexpr std::uint32_t cosmic_closed = 0;
constexpr std::uint32_t cosmic_done = 1;
constexpr std::uint32_t cosmic_title = 2;
constexpr std::uint32_t cosmic_app_id = 3;
constexpr std::uint32_t cosmic_state = 8;
}  // namespace event

// The state a wlr toplevel is in while it is the one in front; COSMIC's
// enum gives it the same value.
constexpr std::uint32_t wlr_state_activated = 2;
constexpr std::uint32_t cosmic_state_activated = 2;

}  // namespace wayland
