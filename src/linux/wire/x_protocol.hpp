// What fgpid's questions to the X server (x11/) and its follower
// (x11/follower.cpp) share: the X requests and replies both make.
#pragma once

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace x11 {

struct free_deleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using reply_ptr = std::unique_ptr<T, free_deleter>;

struct disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// The reply to a request, or null after an error or a broken connection.
template <typename Reply, typename Cookie>
reply_ptr<Reply> wait_for(xcb_connection_t* c, Reply* (*get_reply)(xcb_connection_t*, Cookie, xcb_generic_error_t**),
                          Cookie cookie)
{
    xcb_generic_error_t* error = nullptr;
    reply_ptr<Reply> reply(get_reply(c, cookie, &error));
    std::free(error);
    return reply;
}

// The atom of that name if some client made it already.
xcb_intern_atom_cookie_t existing_atom(xcb_connection_t* c, std::string_view name);
// The atom of that name, made if need be.
xcb_intern_atom_cookie_t atom_made(xcb_connection_t* c, std::string_view name);
xcb_atom_t atom_of(xcb_connection_t* c, xcb_intern_atom_cookie_t cookie);

// The first 32-bit item of a property reply of the given type, if it has one.
bool first_item(const xcb_get_property_reply_t* reply, xcb_atom_t type, std::uint32_t& item);

// A connection to $DISPLAY's server, libxcb's complaints kept from standard error.
xcb_connection_t* connect_quietly(int& screen_number);
xcb_screen_t* default_screen(xcb_connection_t* connection, int screen_number);

// Asks the server for the pid it recorded for the client that made window.
xcb_res_query_client_ids_cookie_t ask_recorded_pid(xcb_connection_t* c, xcb_window_t window);
// The pid the server recorded for a client, 0 if it has none.
std::uint32_t recorded_pid(xcb_connection_t* c, xcb_res_query_client_ids_cookie_t cookie);

}  // namespace x11
