// The X fixture client's one-shot commands (the input focus, the window-
// manager selection, the root's _NET_ACTIVE_WINDOW, a pager's request) and
// its driver, which moves the focus as told, one command a line.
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

namespace x11_client {

// A missing or unknown argument gives status 2 before any request is sent: without an argument the
// word is empty, which is not "none".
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
    // The first constant is the revert-to: should the focused window stop being viewable, the
    // focus falls to none instead of passing to a parent.
    xcb_set_input_focus(connection, XCB_INPUT_FOCUS_NONE, focus, XCB_CURRENT_TIME);
    // The reply comes only after the server has handled the requests before it, so the focus is
    // already moved when the process exits.
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    return 0;
}

int wm_selection_command()
{
    xcb_window_t window = xcb_generate_id(connection);
    // Never mapped: this window exists only to own the selection. An input-only window must have
    // depth and border width 0.
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_atom_t selection = atom("WM_S" + std::to_string(screen_number));
    xcb_set_selection_owner(connection, window, selection, XCB_CURRENT_TIME);
    // Setting the owner brings no reply, so the owner is read back; on screen 0 the selection
    // asked about is WM_S0.
    auto cookie = xcb_get_selection_owner(connection, selection);
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(connection, cookie, nullptr);
    bool owns = reply != nullptr && reply->owner == window;
    std::free(reply);
    if (!owns) {
        std::fprintf(stderr, "client: the window-manager selection is taken\n");
        return 3;
    }
    std::printf("%u %d\n", window, static_cast<int>(getpid()));
    // Into a pipe, stdout is fully buffered, and stay() would hold the line back from a test
    // waiting for it. Staying also keeps the selection, which the server drops once the connection
    // closes.
    std::fflush(stdout);
    stay();
    return 0;
}

int null_focus_command()
{
    xcb_window_t check = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, check, screen->root, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_atom_t selection = atom("WM_S" + std::to_string(screen_number));
    xcb_set_selection_owner(connection, check, selection, XCB_CURRENT_TIME);
    xcb_atom_t check_atom = atom("_NET_SUPPORTING_WM_CHECK");
    // The check window carries the property too, pointing at itself: clients compare the two to
    // tell a running window manager from a stale root property.
    for (xcb_window_t on : {check, screen->root}) {
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, on, check_atom, XCB_ATOM_WINDOW, 32, 1, &check);
    }
    // Override-redirect keeps the map request from being redirected to a real window manager. At
    // -1,-1 with size 1x1 the window lies wholly off screen, yet it counts as viewable because it
    // and the root are mapped.
    const std::uint32_t override_redirect = 1;
    xcb_window_t parked = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, parked, screen->root, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT,
                      &override_redirect);
    xcb_map_window(connection, parked);
    xcb_flush(connection);
    // Without this wait the server could answer the focus request with a Match error and leave the
    // focus where it was.
    wait_until_viewable(parked);
    xcb_set_input_focus(connection, XCB_INPUT_FOCUS_NONE, parked, XCB_CURRENT_TIME);
    // atom() waits for a reply, so the server has handled the focus request before this property
    // change is even queued. The driver's focus-active sends the two together instead.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, screen->root, atom("_NET_ACTIVE_WINDOW"),
                        XCB_ATOM_WINDOW, 32, 1, &parked);
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    std::printf("%u %d\n", parked, static_cast<int>(getpid()));
    std::fflush(stdout);
    stay();
    return 0;
}

// Status 3 means that no reply came; a selection without an owner still succeeds and prints 0.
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

// With only TYPE and FORMAT given, the property is written with no elements, which differs from
// deleting it.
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
            // Base 0 takes decimal, 0x hexadecimal and leading-zero octal alike.
            values.push_back(static_cast<std::uint32_t>(std::stoul(value, nullptr, 0)));
        }
    }
    // Values are given as numbers; narrower formats keep their low bytes.
    std::vector<std::uint8_t> data;
    // Bytes go low first, as a little-endian client lays them out: 0x12345 in format 16 becomes 45
    // 23, in format 8 just 45.
    for (std::uint32_t v : values) {
        for (int byte = 0; byte < format / 8; ++byte) {
            data.push_back(static_cast<std::uint8_t>(v >> (8 * byte)));
        }
    }
    // The length counts elements, not bytes: two values in format 16 pass 2 here, with four bytes
    // of data.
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
    // This names the window to activate; the event itself is sent to the root.
    request.window = static_cast<xcb_window_t>(std::stoul(argv[2], nullptr, 0));
    request.type = atom("_NET_ACTIVE_WINDOW");
    // In the EWMH message, 2 marks the request as coming from a pager, not an ordinary
    // application. The timestamp and the requestor's active window stay 0.
    request.data.data32[0] = 2;
    // The substructure masks select who receives the event: a window manager holds the redirect
    // mask on the root, so it gets the request.
    xcb_send_event(connection, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&request));
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    return 0;
}

int driver_command()
{
    std::printf("%d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    // Interned once, ahead of the loop, so that no round trip falls between the two requests of
    // focus-active.
    xcb_atom_t active = atom("_NET_ACTIVE_WINDOW");
    char line[256];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        std::string command(line);
        while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) {
            command.pop_back();
        }
        // "focus 4194305" splits into "focus" and "4194305"; a line without a space, such as
        // "window", is all word and leaves the argument empty.
        std::string word = command.substr(0, command.find(' '));
        std::string arg = command.find(' ') == std::string::npos ? "" : command.substr(command.find(' ') + 1);
        // Parsed only when a branch calls it, since "window" and "focus none" carry no number. Ids
        // are read as decimal, the form in which the driver prints them.
        auto id = [&] { return static_cast<xcb_window_t>(std::stoul(arg)); };
        // Stays 0 for commands that make no window, so each completed command still prints exactly
        // one line and the test can count answers.
        std::uint32_t answer = 0;
        if (word == "window") {
            xcb_window_t window = create_window(false, 10, 10);
            xcb_map_window(connection, window);
            xcb_flush(connection);
            // At 2 ms a look, the 500 looks take about one second at most in pauses, against five
            // at the default pace.
            wait_until_viewable(window, std::chrono::milliseconds(2));
            answer = window;
        } else if (word == "focus") {
            xcb_window_t window = arg == "none" ? xcb_window_t{XCB_NONE} : id();
            xcb_set_input_focus(connection, XCB_INPUT_FOCUS_NONE, window, XCB_CURRENT_TIME);
        } else if (word == "focus-active") {
            xcb_window_t window = id();
            // Both requests wait in xcb's buffer until the round trip below sends them. The focus
            // goes first, so whoever is told of the property change can already find it moved.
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
            // If this window had the focus, the focus goes to none, the revert-to given by the
            // focus commands above.
            xcb_destroy_window(connection, id());
        } else {
            // An empty line ends up here too. Returning makes main() disconnect, and the server
            // then destroys the windows the driver made.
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

}  // namespace x11_client
