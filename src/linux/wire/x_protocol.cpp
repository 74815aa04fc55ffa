// The X requests and replies that fgpid's question and its follower share.
#include "linux/wire/x_protocol.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace x11 {

// Each question is split in two: one function sends the request and returns its cookie without
// waiting, another blocks on that cookie for the reply. A caller can so send several requests
// before collecting the first answer and pay for one round trip. Failed replies come back as plain
// values (XCB_ATOM_NONE, false, 0), not as errors.
xcb_intern_atom_cookie_t existing_atom(xcb_connection_t* c, std::string_view name)
{
    // The 1 is only_if_exists: an unknown name yields XCB_ATOM_NONE and adds nothing to the
    // server.
    return xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data());
}

xcb_intern_atom_cookie_t atom_made(xcb_connection_t* c, std::string_view name)
{
    return xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data());
}

xcb_atom_t atom_of(xcb_connection_t* c, xcb_intern_atom_cookie_t cookie)
{
    auto reply = wait_for(c, xcb_intern_atom_reply, cookie);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

bool first_item(const xcb_get_property_reply_t* reply, xcb_atom_t type, std::uint32_t& item)
{
    // A property the window lacks still gets a reply, with type None and format 0, so it fails
    // here. The length counts bytes: one item needs 4. On false, item is left untouched.
    if (reply == nullptr || reply->type != type || reply->format != 32 ||
        xcb_get_property_value_length(reply) < static_cast<int>(sizeof item)) {
        return false;
    }
    std::memcpy(&item, xcb_get_property_value(reply), sizeof item);
    return true;
}

// libxcb writes the reason of a refused connection ("Authorization required,
// ...") to standard error, which the tool never writes: the connection is set
// up with standard error pointing at /dev/null.
xcb_connection_t* connect_quietly(int& screen_number)
{
    int saved_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_stderr < 0 || null < 0) {
        if (saved_stderr >= 0) {
            close(saved_stderr);
        }
        if (null >= 0) {
            close(null);
        }
        // Null means no attempt was made; a refused connection is a non-null one that
        // xcb_connection_has_error reports.
        return nullptr;
    }
    // Descriptor 2 belongs to the whole process, so other threads' messages are lost too until it
    // is restored.
    dup2(null, STDERR_FILENO);
    close(null);
    xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    return connection;
}

xcb_screen_t* default_screen(xcb_connection_t* connection, int screen_number)
{
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection)); it.rem > 0; xcb_screen_next(&it)) {
        // Counts down to the wanted root: for screen 1 the first root sees 1, the second 0 and is
        // returned.
        if (screen_number-- == 0) {
            return it.data;
        }
    }
    return nullptr;
}

std::uint32_t recorded_pid(xcb_connection_t* c, xcb_res_query_client_ids_cookie_t cookie)
{
    auto reply = wait_for(c, xcb_res_query_client_ids_reply, cookie);
    if (!reply) {
        return 0;
    }
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0;
         xcb_res_client_id_value_next(&it)) {
        // The value's length is in 32-bit units, so a pid is exactly 1.
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
            xcb_res_client_id_value_value_length(it.data) == 1) {
            return *xcb_res_client_id_value_value(it.data);
        }
    }
    return 0;
}

xcb_res_query_client_ids_cookie_t ask_recorded_pid(xcb_connection_t* c, xcb_window_t window)
{
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    return xcb_res_query_client_ids(c, 1, &spec);
}

}  // namespace x11
