// The owner of an X window, from the X server itself.
//
// The owner is the pid the server recorded for the client that created the
// window (X-Resource 1.2 QueryClientIds): a client cannot forge it, it is
// known for programs that never set _NET_WM_PID, and for a program in its own
// pid namespace it is the host's pid. Only where the server cannot say does
// the window's own _NET_WM_PID claim count, and only from this host.
#include "linux/desktops/x11/owner.hpp"

#include <unistd.h>

#include <climits>
#include <string_view>

#include "linux/wire/x_protocol.hpp"

namespace x11 {

namespace {

// Whether WM_CLIENT_MACHINE names this host, as the client's own gethostname() would.
bool from_this_host(const xcb_get_property_reply_t* reply)
{
    if (reply == nullptr || reply->type != XCB_ATOM_STRING || reply->format != 8 || reply->bytes_after != 0) {
        return false;
    }
    std::string_view machine(static_cast<const char*>(xcb_get_property_value(reply)),
                             static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    while (!machine.empty() && machine.back() == '\0') {
        machine.remove_suffix(1);
    }
    char host[HOST_NAME_MAX + 1] = {};
    if (machine.empty() || gethostname(host, sizeof host - 1) != 0) {
        return false;
    }
    return machine == std::string_view(host);
}

}  // namespace

owner_query::owner_query(xcb_connection_t* c, xcb_window_t window, xcb_intern_atom_cookie_t pid_atom_cookie)
    : c_(c)
{
    const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
    asked_server_ = res != nullptr && res->present != 0;
    if (asked_server_) {
        client_ids_ = ask_recorded_pid(c, window);
    }
    xcb_atom_t pid_atom = atom_of(c, pid_atom_cookie);
    asked_claim_ = pid_atom != XCB_ATOM_NONE;
    if (asked_claim_) {
        claimed_pid_ = xcb_get_property(c, 0, window, pid_atom, XCB_ATOM_CARDINAL, 0, 1);
        client_machine_ =
            xcb_get_property(c, 0, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 0, (HOST_NAME_MAX + 4) / 4);
    }
}

owner_query::~owner_query()
{
    if (asked_server_) {
        xcb_discard_reply(c_, client_ids_.sequence);
    }
    if (asked_claim_) {
        xcb_discard_reply(c_, claimed_pid_.sequence);
        xcb_discard_reply(c_, client_machine_.sequence);
    }
}

std::uint32_t owner_query::pid()
{
    std::uint32_t found = asked_server_ ? recorded_pid(c_, client_ids_) : 0;
    asked_server_ = false;
    return found != 0 ? found : claimed_pid();
}

std::uint32_t owner_query::claimed_pid()
{
    if (!asked_claim_) {
        return claimed_;
    }
    asked_claim_ = false;
    auto pid_reply = wait_for(c_, xcb_get_property_reply, claimed_pid_);
    auto machine_reply = wait_for(c_, xcb_get_property_reply, client_machine_);
    std::uint32_t claimed = 0;
    if (first_item(pid_reply.get(), XCB_ATOM_CARDINAL, claimed) && from_this_host(machine_reply.get())) {
        claimed_ = claimed;
    }
    return claimed_;
}

}  // namespace x11
