// Test fixture: an X client whose window and claims the test chooses.
//
//   client window [--pid N|self] [--machine HOST|self] [--focus] [--activate] [--wait-active]
//                 [--unmapped] [--override-redirect] [--at X Y] [--focus-child] [--twin]
//       Maps a window of 200x100 at 10,10 or X,Y (or leaves it unmapped), an
//       override-redirect one if told, sets _NET_WM_PID and WM_CLIENT_MACHINE as told (none unless
//       told), optionally gives it (or a child window of its own inside it:
//       --focus-child) the input focus or names it in the root's
//       _NET_ACTIVE_WINDOW itself, or waits until the window manager does
//       (and gives it the focus). With --twin it maps a second window of its
//       own, without claims (two windows of one program).
//       Then prints "WINDOW PID" (and the twin's id) and stays until it is ended.
//   client frame WINDOW [--no-wm-state]
//       Plays a reparenting window manager for WINDOW: puts it in a frame of
//       its own, marks it with WM_STATE (unless told not to), names it in the
//       root's _NET_ACTIVE_WINDOW and gives the frame the input focus, as
//       window managers do for a window that takes no input. Prints
//       "FRAME PID" and stays until it is ended.
//   client focus root|pointer-root|none
//       Sets the input focus as told and exits.
//   client wm-selection
//       Takes the window-manager selection WM_S<screen> as a window manager
//       does, then prints "WINDOW PID" and stays until it is ended.
//   client selection-owner
//       Prints the window that holds the window-manager selection (0 for
//       none) and exits.
//   client ask-active WINDOW
//       Asks the window manager, as a pager would, to make WINDOW active,
//       and exits.
//   client set-active TYPE FORMAT [VALUE|root...]
//       Writes the root's _NET_ACTIVE_WINDOW as given (TYPE an atom name)
//       and exits.
//   client driver
//       Moves the focus as told, one command a line on standard input, as
//       fast as the server takes it; prints a line when each is done:
//         window           maps a window of its own; prints its id
//         focus ID|none    gives ID (or nothing) the input focus
//         activate ID      asks the window manager to make ID active
//         focus-active ID  gives ID the input focus and names it in the
//                          root's _NET_ACTIVE_WINDOW, in one flush
//         destroy ID       destroys its window ID
//       Prints "PID" first.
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

namespace {

xcb_connection_t* connection = nullptr;
int screen_number = 0;
xcb_screen_t* screen = nullptr;

xcb_atom_t atom(const std::string& name)
{
    auto cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    xcb_atom_t result = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return result;
}

// The client's first window: the server hands it the lowest id of the
// client's range, the one a closed client's first window had.
xcb_window_t create_window(bool override_redirect, std::int16_t x, std::int16_t y)
{
    xcb_window_t window = xcb_generate_id(connection);
    const std::uint32_t values[] = {override_redirect ? 1U : 0U, XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, x, y, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    return window;
}

// Stays until ended, answering nothing: the server keeps the windows.
void stay()
{
    pollfd fd{xcb_get_file_descriptor(connection), POLLIN, 0};
    while (poll(&fd, 1, -1) >= 0 && xcb_connection_has_error(connection) == 0) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            std::free(event);
        }
    }
}

std::string hostname()
{
    char host[HOST_NAME_MAX + 1] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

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

// Focus can be set only on a viewable window: waits until it is.
void wait_until_viewable(xcb_window_t window)
{
    for (int tries = 0; tries < 500; ++tries) {
        auto cookie = xcb_get_window_attributes(connection, window);
        xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(connection, cookie, nullptr);
        bool viewable = reply != nullptr && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(reply);
        if (viewable) {
            return;
        }
        usleep(10000);
    }
}

// Whether the window manager has made the window active: named it in the
// hint and given it the focus. The hint alone may be a stale one that names
// a closed window's id, which this window took over.
bool made_active(xcb_window_t window)
{
    xcb_get_input_focus_reply_t* focus = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    bool focused = focus != nullptr && focus->focus == window;
    std::free(focus);
    return focused && active_window() == window;
}

int window_command(int argc, char** argv)
{
    // What the window is made as comes first; the rest is done to it.
    bool override_redirect = false;
    std::int16_t x = 10;
    std::int16_t y = 10;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        override_redirect = override_redirect || arg == "--override-redirect";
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
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof wm_class, wm_class);
    if (mapped) {
        xcb_map_window(connection, window);
    }
    xcb_window_t twin_window = XCB_WINDOW_NONE;
    if (twin) {
        twin_window = create_window(false, x, y);
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, twin_window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(std::strlen(title)), title);
        xcb_map_window(connection, twin_window);
    }
    xcb_flush(connection);
    if (focus) {
        wait_until_viewable(window);
        xcb_set_input_focus(connection, XCB_INPUT_FOCUS_NONE, window, XCB_CURRENT_TIME);
    }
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
        while (!made_active(window) && ++tries < 1000) {
            if (tries % 20 == 1) {
                xcb_send_event(connection, 0, screen->root,
                               XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                               reinterpret_cast<const char*>(&request));
                xcb_flush(connection);
            }
            usleep(10000);
        }
        if (!made_active(window)) {
            std::fprintf(stderr, "client: the window manager never made the window active\n");
            return 3;
        }
    }
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    if (twin) {
        std::printf("%u %d %u\n", window, static_cast<int>(getpid()), twin_window);
    } else {
        std::printf("%u %d\n", window, static_cast<int>(getpid()));
    }
    std::fflush(stdout);
    stay();
    return 0;
}

int frame_command(int argc, char** argv)
{
    if (argc < 3) {
        return 2;
    }
    auto window = static_cast<xcb_window_t>(std::stoul(argv[2]));
    bool wm_state = argc <= 3 || std::string(argv[3]) != "--no-wm-state";
    xcb_window_t frame = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, frame, screen->root, 300, 300, 220, 130, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_reparent_window(connection, window, frame, 10, 20);
    if (wm_state) {
        const std::uint32_t normal[] = {1, XCB_WINDOW_NONE};
        xcb_atom_t type = atom("WM_STATE");
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, type, type, 32, 2, normal);
    }
    xcb_map_window(connection, window);
    xcb_map_window(connection, frame);
    wait_until_viewable(frame);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, screen->root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW,
                        32, 1, &window);
    xcb_set_input_focus(connection, XCB_INPUT_FOCUS_NONE, frame, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    std::printf("%u %d\n", frame, static_cast<int>(getpid()));
    std::fflush(stdout);
    stay();
    return 0;
}

int focus_command(int argc, char** argv)
{
    std::string to = argc > 2 ? argv[2] : "";
    xcb_window_t focus = XCB_NONE;
    if (to == "root") {
        focus = screen->root;
    } else if (to == "pointer-root") {
        focus = XCB_INPUT_FOCUS_POINTER_ROOT;
    } else if (to != "none") {
        return 2;
    }
    xcb_set_input_focus(connection, XCB_INPUT_FOCUS_NONE, focus, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    return 0;
}

int wm_selection_command()
{
    xcb_window_t window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_atom_t selection = atom("WM_S" + std::to_string(screen_number));
    xcb_set_selection_owner(connection, window, selection, XCB_CURRENT_TIME);
    auto cookie = xcb_get_selection_owner(connection, selection);
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(connection, cookie, nullptr);
    bool owns = reply != nullptr && reply->owner == window;
    std::free(reply);
    if (!owns) {
        std::fprintf(stderr, "client: the window-manager selection is taken\n");
        return 3;
    }
    std::printf("%u %d\n", window, static_cast<int>(getpid()));
    std::fflush(stdout);
    stay();
    return 0;
}

int selection_owner_command()
{
    xcb_atom_t selection = atom("WM_S" + std::to_string(screen_number));
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    if (reply == nullptr) {
        return 3;
    }
    std::printf("%u\n", reply->owner);
    std::free(reply);
    return 0;
}

int set_active_command(int argc, char** argv)
{
    if (argc < 4) {
        return 2;
    }
    xcb_atom_t type = atom(argv[2]);
    int format = std::atoi(argv[3]);
    std::vector<std::uint32_t> values;
    for (int i = 4; i < argc; ++i) {
        std::string value = argv[i];
        if (value == "root") {
            values.push_back(screen->root);
        } else {
            values.push_back(static_cast<std::uint32_t>(std::stoul(value, nullptr, 0)));
        }
    }
    // Values are given as numbers; narrower formats keep their low bytes.
    std::vector<std::uint8_t> data;
    for (std::uint32_t v : values) {
        for (int byte = 0; byte < format / 8; ++byte) {
            data.push_back(static_cast<std::uint8_t>(v >> (8 * byte)));
        }
    }
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, screen->root, atom("_NET_ACTIVE_WINDOW"), type,
                        static_cast<std::uint8_t>(format), static_cast<std::uint32_t>(values.size()), data.data());
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    return 0;
}

int ask_active_command(int argc, char** argv)
{
    if (argc < 3) {
        return 2;
    }
    xcb_client_message_event_t request{};
    request.response_type = XCB_CLIENT_MESSAGE;
    request.format = 32;
    request.window = static_cast<xcb_window_t>(std::stoul(argv[2], nullptr, 0));
    request.type = atom("_NET_ACTIVE_WINDOW");
    request.data.data32[0] = 2;
    xcb_send_event(connection, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&request));
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    return 0;
}

void wait_viewable(xcb_window_t window)
{
    for (int tries = 0; tries < 500; ++tries) {
        auto cookie = xcb_get_window_attributes(connection, window);
        xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(connection, cookie, nullptr);
        bool viewable = reply != nullptr && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(reply);
        if (viewable) {
            return;
        }
        usleep(2000);
    }
}

int driver_command()
{
    std::printf("%d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    xcb_atom_t active = atom("_NET_ACTIVE_WINDOW");
    char line[256];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        std::string command(line);
        while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) {
            command.pop_back();
        }
        std::string word = command.substr(0, command.find(' '));
        std::string arg = command.find(' ') == std::string::npos ? "" : command.substr(command.find(' ') + 1);
        auto id = [&] { return static_cast<xcb_window_t>(std::stoul(arg)); };
        std::uint32_t answer = 0;
        if (word == "window") {
            xcb_window_t window = create_window(false, 10, 10);
            xcb_map_window(connection, window);
            xcb_flush(connection);
            wait_viewable(window);
            answer = window;
        } else if (word == "focus") {
            xcb_window_t window = arg == "none" ? xcb_window_t{XCB_NONE} : id();
            xcb_set_input_focus(connection, XCB_INPUT_FOCUS_NONE, window, XCB_CURRENT_TIME);
        } else if (word == "focus-active") {
            xcb_window_t window = id();
            xcb_set_input_focus(connection, XCB_INPUT_FOCUS_NONE, window, XCB_CURRENT_TIME);
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, screen->root, active, XCB_ATOM_WINDOW, 32, 1,
                                &window);
        } else if (word == "activate") {
            xcb_client_message_event_t request{};
            request.response_type = XCB_CLIENT_MESSAGE;
            request.format = 32;
            request.window = id();
            request.type = active;
            request.data.data32[0] = 2;
            xcb_send_event(connection, 0, screen->root,
                           XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                           reinterpret_cast<const char*>(&request));
        } else if (word == "destroy") {
            xcb_destroy_window(connection, id());
        } else {
            std::fprintf(stderr, "client: unknown driver command %s\n", command.c_str());
            return 2;
        }
        // Done once the server has taken it: a round trip.
        free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        std::printf("%u\n", answer);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    connection = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(connection) != 0 || argc < 2) {
        std::fprintf(stderr, "client: no X server, or no command\n");
        return 2;
    }
    screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    std::string command = argv[1];
    int status = command == "window" ? window_command(argc, argv)
                 : command == "set-active"   ? set_active_command(argc, argv)
                 : command == "ask-active"   ? ask_active_command(argc, argv)
                 : command == "frame"        ? frame_command(argc, argv)
                 : command == "focus"        ? focus_command(argc, argv)
                 : command == "wm-selection" ? wm_selection_command()
                 : command == "selection-owner" ? selection_owner_command()
                 : command == "driver"       ? driver_command()
                                             : 2;
    xcb_disconnect(connection);
    return status;
}
