// Test fixture: an X client whose window and claims the test chooses.
//
//   client window [--pid N|self] [--machine HOST|self] [--focus] [--activate] [--wait-active] [--twin]
//       Maps a window, sets _NET_WM_PID and WM_CLIENT_MACHINE as told (none
//       unless told), optionally gives it the input focus or names it in the
//       root's _NET_ACTIVE_WINDOW itself, or waits until the window manager
//       does. With --twin it maps a second window of its own, without
//       claims (two windows of one program). Then prints "WINDOW PID" (and
//       the twin's id) and stays until it is ended.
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
xcb_screen_t* screen = nullptr;

xcb_atom_t atom(const std::string& name)
{
    auto cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    xcb_atom_t result = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return result;
}

xcb_window_t create_window()
{
    xcb_window_t window = xcb_generate_id(connection);
    std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 10, 10, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &events);
    return window;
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

int window_command(int argc, char** argv)
{
    xcb_window_t window = create_window();
    bool focus = false;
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
        } else if (arg == "--activate") {
            activate = true;
        } else if (arg == "--wait-active") {
            wait_active = true;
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
    xcb_map_window(connection, window);
    xcb_window_t twin_window = XCB_WINDOW_NONE;
    if (twin) {
        twin_window = create_window();
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, twin_window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(std::strlen(title)), title);
        xcb_map_window(connection, twin_window);
    }
    xcb_flush(connection);
    if (focus) {
        // Focus can be set only on a viewable window: wait until it is mapped.
        for (int tries = 0; tries < 500; ++tries) {
            auto cookie = xcb_get_window_attributes(connection, window);
            xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(connection, cookie, nullptr);
            bool viewable = reply != nullptr && reply->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(reply);
            if (viewable) {
                break;
            }
            usleep(10000);
        }
        xcb_set_input_focus(connection, XCB_INPUT_FOCUS_NONE, window, XCB_CURRENT_TIME);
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
        while (active_window() != window && ++tries < 1000) {
            if (tries % 20 == 1) {
                xcb_send_event(connection, 0, screen->root,
                               XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                               reinterpret_cast<const char*>(&request));
                xcb_flush(connection);
            }
            usleep(10000);
        }
        if (active_window() != window) {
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

    // Stay until ended, answering nothing: the server keeps the window.
    pollfd fd{xcb_get_file_descriptor(connection), POLLIN, 0};
    while (poll(&fd, 1, -1) >= 0 && xcb_connection_has_error(connection) == 0) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            std::free(event);
        }
    }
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
            xcb_window_t window = create_window();
            xcb_map_window(connection, window);
            xcb_flush(connection);
            wait_viewable(window);
            answer = window;
        } else if (word == "focus") {
            xcb_window_t window = arg == "none" ? xcb_window_t{XCB_NONE} : id();
            xcb_set_input_focus(connection, XCB_INPUT_FOCUS_NONE, window, XCB_CURRENT_TIME);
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
    int screen_number = 0;
    connection = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(connection) != 0 || argc < 2) {
        std::fprintf(stderr, "client: no X server, or no command\n");
        return 2;
    }
    screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    std::string command = argv[1];
    int status = command == "window" ? window_command(argc, argv)
                 : command == "set-active" ? set_active_command(argc, argv)
                 : command == "ask-active" ? ask_active_command(argc, argv)
                 : command == "driver"     ? driver_command()
                                           : 2;
    xcb_disconnect(connection);
    return status;
}
