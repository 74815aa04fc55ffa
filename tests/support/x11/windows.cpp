// The X fixture client's windows: a window with the claims the test
// chooses, made active as told, and a frame around one, as a reparenting
// window manager puts it; each stays until it is ended.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/x11/client.hpp"

namespace {

using namespace x11_client;

// The buffer starts zeroed and gethostname is told of one byte less, so the text stays terminated
// even for a name that fills it.
std::string hostname()
{
    char host[HOST_NAME_MAX + 1] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

// Gives 0 when the property is absent, has a type other than WINDOW or holds no full value. One
// 32-bit unit is asked for, so of a longer list the first entry counts.
std::uint32_t active_window()
{
    auto cookie = xcb_get_property(connection, 0, screen->root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr);
    std::uint32_t window = 0;
    if (reply != nullptr && xcb_get_property_value_length(reply) == 4) {
        std::memcpy(&window, xcb_get_property_value(reply), 4);
    }
    std::free(reply);
    return window;
}


// Whether the window manager has made the window active: named it in the
// hint and given it the focus. The hint alone may be a stale one that names
// a closed window's id, which this window took over.
bool made_active(xcb_window_t window)
{
    // The match is exact: focus on a child of the window, or on a frame around it, does not count.
    // The property is asked for only when the focus already fits.
    xcb_get_input_focus_reply_t* focus = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    bool focused = focus != nullptr && focus->focus == window;
    std::free(focus);
    return focused && active_window() == window;
}

}  // namespace

namespace x11_client {

// A window is viewable when it and all its ancestors are mapped. Asking for a reply also flushes a
// map request still in the buffer. A null reply counts as not yet viewable, and when the looks run
// out the function returns without telling the caller.
void wait_until_viewable(xcb_window_t window, std::chrono::microseconds pace)
{
    for (int tries = 0; tries < 500; ++tries) {
        auto cookie = xcb_get_window_attributes(connection, window);
        xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(connection, cookie, nullptr);
        bool viewable = reply != nullptr && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(reply);
        if (viewable) {
            return;
        }
        usleep(static_cast<useconds_t>(pace.count()));
    }
}

int window_command(int argc, char** argv)
{
    // What the window is made as comes first; the rest is done to it.
    bool override_redirect = false;
    std::int16_t x = 10;
    std::int16_t y = 10;
    // The options are read twice, because the position and override-redirect are needed at
    // creation while the properties need a window to go on. This pass passes over words it does
    // not know; the second one rejects them.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        override_redirect = override_redirect || arg == "--override-redirect";
        // An --at with fewer than two words after it is skipped here, then ends in the second pass
        // as an unknown option.
        if (arg == "--at" && i + 2 < argc) {
            x = static_cast<std::int16_t>(std::stoi(argv[i + 1]));
            y = static_cast<std::int16_t>(std::stoi(argv[i + 2]));
        }
    }
    xcb_window_t window = create_window(override_redirect, x, y);
    bool mapped = true;
    bool focus = false;
    bool focus_child = false;
    bool activate = false;
    bool wait_active = false;
    bool twin = false;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--pid" && i + 1 < argc) {
            std::string value = argv[++i];
            std::uint32_t pid = value == "self" ? static_cast<std::uint32_t>(getpid()) : std::stoul(value);
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32,
                                1, &pid);
        } else if (arg == "--machine" && i + 1 < argc) {
            std::string host = argv[++i];
            if (host == "self") {
                host = hostname();
            }
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLIENT_MACHINE,
                                XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(host.size()), host.data());
        } else if (arg == "--focus") {
            focus = true;
        } else if (arg == "--focus-child") {
            focus_child = true;
        } else if (arg == "--activate") {
            activate = true;
        } else if (arg == "--wait-active") {
            wait_active = true;
        } else if (arg == "--unmapped") {
            mapped = false;
        } else if (arg == "--override-redirect") {
            // taken above
        } else if (arg == "--at" && i + 2 < argc) {
            i += 2;  // taken above
        } else if (arg == "--twin") {
            twin = true;
        } else {
            // Nothing has been mapped at this point, so a bad command line never shows a window.
            std::fprintf(stderr, "client: unknown option %s\n", arg.c_str());
            return 2;
        }
    }
    const char* title = "fgpid test client";
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(std::strlen(title)), title);
    // The instance and the class, each ended by a NUL: what a Wayland
    // compositor's toplevel list shows as the window's app_id is the class.
    constexpr char wm_class[] = "fgpid-client\0FgpidClient";
    // sizeof takes in both NULs: 12 + 1 + 11 + 1 = 25 bytes. strlen would stop after the instance
    // and lose the class.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof wm_class, wm_class);
    if (mapped) {
        // Mapped after the name, class and claims are set, so a window manager that reads them on
        // seeing the map request finds them all.
        xcb_map_window(connection, window);
    }
    xcb_window_t twin_window = XCB_WINDOW_NONE;
    if (twin) {
        // The twin shares the position and the title but is never override-redirect, whatever the
        // first window is.
        twin_window = create_window(false, x, y);
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, twin_window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(std::strlen(title)), title);
        xcb_map_window(connection, twin_window);
    }
    xcb_flush(connection);
    if (focus) {
        // The server refuses focus on a window that is not viewable, and the focus would stay
        // where it was.
        wait_until_viewable(window);
        xcb_set_input_focus(connection, XCB_INPUT_FOCUS_NONE, window, XCB_CURRENT_TIME);
    }
    // Coming after --focus, this wins when both are given. The child can become viewable only once
    // its parent is, so the one wait covers both.
    if (focus_child) {
        xcb_window_t parent = window;
        xcb_window_t inside = xcb_generate_id(connection);
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, inside, parent, 5, 5, 50, 50, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(connection, inside);
        wait_until_viewable(inside);
        xcb_set_input_focus(connection, XCB_INPUT_FOCUS_NONE, inside, XCB_CURRENT_TIME);
    }
    if (activate) {
        // Writes the hint directly, with no window manager asked and the focus left alone.
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, screen->root, atom("_NET_ACTIVE_WINDOW"),
                            XCB_ATOM_WINDOW, 32, 1, &window);
    }
    if (wait_active) {
        // Ask as a pager would (source 2), which window managers honour
        // even for a window mapped while they were still starting up.
        xcb_client_message_event_t request{};
        request.response_type = XCB_CLIENT_MESSAGE;
        request.format = 32;
        request.window = window;
        request.type = atom("_NET_ACTIVE_WINDOW");
        request.data.data32[0] = 2;
        int tries = 0;
        // The check comes first, so a window that is already active sends no request. Otherwise
        // the loop sleeps 10 ms a turn for up to 999 turns, about ten seconds, and asks on turns
        // 1, 21, 41 and so on, roughly every 200 ms, in case an earlier request came before the
        // window manager was listening.
        while (!made_active(window) && ++tries < 1000) {
            if (tries % 20 == 1) {
                xcb_send_event(connection, 0, screen->root,
                               XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                               reinterpret_cast<const char*>(&request));
                xcb_flush(connection);
            }
            usleep(10000);
        }
        // The loop ends on success or on the count, so the state is looked at once more to tell
        // which.
        if (!made_active(window)) {
            std::fprintf(stderr, "client: the window manager never made the window active\n");
            return 3;
        }
    }
    // By the time the line is printed the server has handled everything above, so a test may
    // inspect the window as soon as it has read the ids.
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    if (twin) {
        std::printf("%u %d %u\n", window, static_cast<int>(getpid()), twin_window);
    } else {
        std::printf("%u %d\n", window, static_cast<int>(getpid()));
    }
    // Output to a pipe is buffered in full and stay does not return while the connection holds:
    // unflushed, the line would not reach the reader.
    std::fflush(stdout);
    stay();
    return 0;
}

// WINDOW usually belongs to another client, which the X protocol allows to be reparented. The
// order matters: the frame must be viewable before it can take the focus, and the id is printed
// once all of it is done.
int frame_command(int argc, char** argv)
{
    if (argc < 3) {
        return 2;
    }
    auto window = static_cast<xcb_window_t>(std::stoul(argv[2]));
    bool wm_state = argc <= 3 || std::string(argv[3]) != "--no-wm-state";
    xcb_window_t frame = xcb_generate_id(connection);
    // Sized for the 200x100 window that create_window makes: placed at 10,20 it leaves 10 at the
    // left, right and bottom and 20 at the top.
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, frame, screen->root, 300, 300, 220, 130, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    // From here the window lives inside the frame: when this client ends, the server destroys the
    // frame and the window with it.
    xcb_reparent_window(connection, window, frame, 10, 20);
    if (wm_state) {
        // WM_STATE holds a state and an icon window: here 1, the normal state, and no icon. The
        // property's type is the same atom as its name.
        const std::uint32_t normal[] = {1, XCB_WINDOW_NONE};
        xcb_atom_t type = atom("WM_STATE");
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, type, type, 32, 2, normal);
    }
    xcb_map_window(connection, window);
    xcb_map_window(connection, frame);
    wait_until_viewable(frame);
    // The hint names the inner window while the focus goes to the frame, so the two differ on
    // purpose.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, screen->root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW,
                        32, 1, &window);
    xcb_set_input_focus(connection, XCB_INPUT_FOCUS_NONE, frame, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    std::printf("%u %d\n", frame, static_cast<int>(getpid()));
    std::fflush(stdout);
    stay();
    return 0;
}

}  // namespace x11_client
