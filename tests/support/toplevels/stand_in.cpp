// A Wayland compositor without windows that speaks the toplevel protocols
// as a compositor without an IPC of its own does (labwc, phoc, COSMIC): the
// wlr foreign-toplevel list with states, the ext list, phoc's pidfd per ext
// toplevel, and where told COSMIC's toplevel info. What it lists is the test's: commands on standard input, one a
// line, fields split by tabs, each applied to every client at once:
//
//   toplevel NAME APP_ID TITLE   a toplevel, in both lists
//   wlr_only NAME APP_ID TITLE   a toplevel in the wlr list alone (an ext list
//                                that lags, or leaves it out)
//   activate NAME                it is the one in front (the others not)
//   both NAME NAME               two activated at once (a switch)
//   none                         none activated
//   close NAME
//   title NAME HEX               a new title, its bytes in hex (any bytes)
//   bad_state NAME               a COSMIC state array of 5 bytes for it, activated first
//   stray_cosmic APP_ID TITLE    a COSMIC handle, activated, for a toplevel no list
//                                named (the toplevel event, to clients of version 2 on)
//   on_get NAME COMMAND...       runs the command once a COSMIC handle of NAME is
//                                asked for, before it is made
//   pidfd NAME KIND              what get_pidfd sends for it: child (a
//                                child's, whose pid is printed), self,
//                                pid:N, ended, pipe, file, nothing
//   flood_toplevels N            N toplevels more, none activated
//   flood_states NAME N          N state events before its done
//   hang_up_mid_list             the next client to bind is sent half a list, then cut off
//   x_window DISPLAY             a window of its own on that X server, mapped and
//                                given the input focus (as mutter focuses one of its own)
//   x_named_windows DISPLAY N CLASS NAME
//                                N windows without names on that X server, then
//                                one with that WM_CLASS class and WM_NAME, unmapped
//   x_focus DISPLAY WINDOW       gives that window (a decimal X id) the input focus
//   on_ask NAME COMMAND...       runs the command (its fields) once the pidfd
//                                of NAME is asked, before the answer: a change
//                                that comes while a client waits for it
//   x_relay SOCKET DISPLAY       listens on SOCKET, each connection relayed to that X
//                                server: the X socket a compositor makes for its Xwayland
//   sync                         prints "ok" once the above went out
//
// Usage: stand_in SOCKET-NAME [--no-wlr] [--no-ext] [--no-pidfd] [--gtk-shell]
// [--cosmic VERSION] [--cosmic-late] [--named NAME]: COSMIC's toplevel info
// offered at that version, its new handles' first states a little late if
// told; the socket is made in $XDG_RUNTIME_DIR, the process
// named NAME (its comm) if told, as a compositor is known by. Prints "ready" once it listens.
// The protocols as it speaks them are protocols.cpp's.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-server-core.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "linux/wire/wayland_protocols.hpp"
#include "support/toplevels/wayland_stand_in.hpp"

namespace {

using namespace wayland_stand_in;

void each_wlr(toplevel& t, void (*send)(wl_resource*, const toplevel&))
{
    for (wl_resource* handle : t.wlr_handles) {
        send(handle, t);
    }
}

void set_front(const std::vector<std::string>& names)
{
    for (auto& [name, t] : the.toplevels) {
        bool activated = std::ranges::find(names, name) != names.end();
        if (activated != t->activated) {
            t->activated = activated;
            each_wlr(*t, send_wlr);
            send_cosmic(*t);
        }
    }
}

std::string from_hex(const std::string& hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

void add(const std::string& name, const std::string& app_id, const std::string& title, bool in_ext = true)
{
    auto t = std::make_unique<toplevel>();
    t->app_id = app_id;
    t->title = title;
    toplevel& made = *t;
    the.toplevels[name] = std::move(t);
    for (wl_resource* manager : the.wlr_managers) {
        announce_wlr(manager, made);
    }
    made.in_ext = in_ext;
    for (wl_resource* list : in_ext ? the.ext_lists : std::vector<wl_resource*>{}) {
        announce_ext(list, name, made);
    }
    for (wl_resource* info : the.cosmic_infos) {
        announce_cosmic(info, made);
    }
}

void focus_own_x_window(const std::string& display)
{
    if (the.x_server != nullptr) {
        xcb_disconnect(the.x_server);
    }
    int screen_number = 0;
    the.x_server = xcb_connect(display.c_str(), &screen_number);
    if (xcb_connection_has_error(the.x_server) != 0) {
        std::cerr << "stand_in: cannot connect to " << display << "\n";
        return;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(the.x_server));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    xcb_window_t window = xcb_generate_id(the.x_server);
    xcb_create_window(the.x_server, XCB_COPY_FROM_PARENT, window, screens.data->root, 500, 400, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(the.x_server, window);
    xcb_set_input_focus(the.x_server, XCB_INPUT_FOCUS_NONE, window, XCB_CURRENT_TIME);
    // Done once the server has answered a request sent after them.
    free(xcb_get_input_focus_reply(the.x_server, xcb_get_input_focus(the.x_server), nullptr));
}

void make_named_windows(const std::string& display, int unnamed, const std::string& class_name,
                        const std::string& name)
{
    if (the.x_named != nullptr) {
        xcb_disconnect(the.x_named);
    }
    int screen_number = 0;
    the.x_named = xcb_connect(display.c_str(), &screen_number);
    if (xcb_connection_has_error(the.x_named) != 0) {
        std::cerr << "stand_in: cannot connect to " << display << "\n";
        return;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(the.x_named));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    xcb_window_t window = 0;
    for (int i = 0; i <= unnamed; ++i) {
        window = xcb_generate_id(the.x_named);
        xcb_create_window(the.x_named, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 10, 10, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    }
    std::string classes = "stand_in";
    classes.push_back('\0');
    classes += class_name;
    classes.push_back('\0');
    xcb_change_property(the.x_named, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(classes.size()), classes.data());
    xcb_change_property(the.x_named, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(name.size()), name.data());
    // Done once the server has answered a request sent after them.
    free(xcb_get_input_focus_reply(the.x_named, xcb_get_input_focus(the.x_named), nullptr));
}

void focus_x_window(const std::string& display, const std::string& window)
{
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(display.c_str(), &screen_number);
    if (xcb_connection_has_error(c) == 0) {
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_NONE, static_cast<xcb_window_t>(std::stoul(window)),
                            XCB_CURRENT_TIME);
        // Done, its events sent, once the server has answered a request sent after it.
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    } else {
        std::cerr << "stand_in: cannot connect to " << display << "\n";
    }
    xcb_disconnect(c);
}

}  // namespace

namespace wayland_stand_in {

void command(const std::vector<std::string>& words)
{
    const std::string& verb = words[0];
    auto named = [&words](std::size_t i) -> toplevel* {
        auto found = i < words.size() ? the.toplevels.find(words[i]) : the.toplevels.end();
        return found != the.toplevels.end() ? found->second.get() : nullptr;
    };
    if (verb == "toplevel" && words.size() == 4) {
        add(words[1], words[2], words[3]);
    } else if (verb == "wlr_only" && words.size() == 4) {
        add(words[1], words[2], words[3], false);
    } else if (verb == "activate" && words.size() == 2) {
        set_front({words[1]});
    } else if (verb == "both" && words.size() == 3) {
        set_front({words[1], words[2]});
    } else if (verb == "none") {
        set_front({});
    } else if (verb == "close" && named(1) != nullptr) {
        toplevel* t = named(1);
        close_cosmic(*t);
        for (wl_resource* handle : t->wlr_handles) {
            wl_resource_post_event(handle, wayland::event::wlr_closed);
            wl_resource_set_user_data(handle, nullptr);
        }
        for (wl_resource* handle : t->ext_handles) {
            wl_resource_post_event(handle, wayland::event::ext_closed);
            wl_resource_set_user_data(handle, nullptr);
        }
        the.toplevels.erase(words[1]);
    } else if (verb == "title" && words.size() == 3 && named(1) != nullptr) {
        named(1)->title = from_hex(words[2]);
        each_wlr(*named(1), send_wlr);
        for (wl_resource* handle : named(1)->ext_handles) {
            wl_resource_post_event(handle, wayland::event::ext_title, named(1)->title.c_str());
            wl_resource_post_event(handle, wayland::event::ext_done);
        }
        send_cosmic_title(*named(1));
    } else if (verb == "bad_state" && words.size() == 2 && named(1) != nullptr) {
        send_cosmic_bad_state(*named(1));
    } else if (verb == "stray_cosmic" && words.size() == 3) {
        send_cosmic_stray(words[1], words[2]);
    } else if (verb == "on_get" && words.size() > 2 && named(1) != nullptr) {
        named(1)->on_get.assign(words.begin() + 2, words.end());
    } else if (verb == "pidfd" && words.size() == 3 && named(1) != nullptr) {
        std::string kind = words[2];
        if (kind == "child") {
            pid_t child = fork();
            if (child == 0) {
                execlp("sleep", "sleep", "600", nullptr);
                _exit(127);
            }
            the.children.push_back(child);
            std::cout << child << "\n" << std::flush;
            kind = "pid:" + std::to_string(child);
        }
        named(1)->pidfd_kind = kind;
    } else if (verb == "flood_toplevels" && words.size() == 2) {
        int count = std::atoi(words[1].c_str());
        for (int i = 0; i < count; ++i) {
            add("flood" + std::to_string(i), "flood", "flood " + std::to_string(i));
        }
    } else if (verb == "flood_states" && words.size() == 3 && named(1) != nullptr) {
        int count = std::atoi(words[2].c_str());
        for (wl_resource* handle : named(1)->wlr_handles) {
            for (int i = 0; i < count; ++i) {
                send_wlr_state(handle, i % 2 == 0);
            }
            send_wlr(handle, *named(1));
        }
    } else if (verb == "x_window" && words.size() == 2) {
        focus_own_x_window(words[1]);
    } else if (verb == "x_named_windows" && words.size() == 5) {
        make_named_windows(words[1], std::atoi(words[2].c_str()), words[3], words[4]);
    } else if (verb == "x_focus" && words.size() == 3) {
        focus_x_window(words[1], words[2]);
    } else if (verb == "on_ask" && words.size() > 2 && named(1) != nullptr) {
        named(1)->on_ask.assign(words.begin() + 2, words.end());
    } else if (verb == "x_relay" && words.size() == 3) {
        (void)relay_x_server(words[1], words[2]);
    } else if (verb == "hang_up_mid_list") {
        the.hang_up_next = true;
    } else if (verb == "sync") {
        wl_display_flush_clients(the.display);
        std::cout << "ok\n" << std::flush;
    } else {
        std::cerr << "stand_in: unknown command " << verb << "\n";
    }
    wl_display_flush_clients(the.display);
}

}  // namespace wayland_stand_in

namespace {

int on_input(int fd, std::uint32_t /*mask*/, void* /*data*/)
{
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
        wl_display_terminate(the.display);
        return 0;
    }
    the.input.append(buffer, static_cast<std::size_t>(n));
    std::size_t end = 0;
    while ((end = the.input.find('\n')) != std::string::npos) {
        std::string line = the.input.substr(0, end);
        the.input.erase(0, end + 1);
        std::vector<std::string> words;
        std::size_t start = 0;
        while (true) {
            std::size_t tab = line.find('\t', start);
            words.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos) {
                break;
            }
            start = tab + 1;
        }
        if (!words.empty() && !words[0].empty()) {
            command(words);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: stand_in SOCKET-NAME [--no-wlr] [--no-ext] [--no-pidfd] [--gtk-shell] "
                     "[--cosmic VERSION] [--cosmic-late] [--named NAME]\n";
        return 2;
    }
    bool wlr = true;
    bool pidfd = true;
    bool ext = true;
    bool gtk_shell = false;
    int cosmic = 0;
    for (int i = 2; i < argc; ++i) {
        std::string option = argv[i];
        wlr = wlr && option != "--no-wlr";
        pidfd = pidfd && option != "--no-pidfd";
        ext = ext && option != "--no-ext";
        gtk_shell = gtk_shell || option == "--gtk-shell";
        the.cosmic_late = the.cosmic_late || option == "--cosmic-late";
        if (option == "--cosmic" && i + 1 < argc) {
            cosmic = std::atoi(argv[++i]);
        }
        if (option == "--named" && i + 1 < argc) {
            prctl(PR_SET_NAME, argv[++i], 0, 0, 0);
        }
    }
    the.display = wl_display_create();
    if (the.display == nullptr || wl_display_add_socket(the.display, argv[1]) != 0) {
        std::cerr << "stand_in: cannot listen on " << argv[1] << "\n";
        return 1;
    }
    if (wlr) {
        wl_global_create(the.display, &wayland::wlr_manager_interface, 3, nullptr, bind_wlr);
    }
    if (ext) {
        wl_global_create(the.display, &wayland::ext_list_interface, 1, nullptr, bind_ext);
    }
    if (pidfd) {
        wl_global_create(the.display, &wayland::pidfd_manager_interface, 1, nullptr, bind_pidfd_manager);
    }
    if (cosmic > 0) {
        wl_global_create(the.display, &wayland::cosmic_info_interface, cosmic, nullptr, bind_cosmic);
    }
    if (gtk_shell) {
        wl_global_create(the.display, &gtk_shell_interface, 1, nullptr, bind_nothing);
    }
    wl_event_loop_add_fd(wl_display_get_event_loop(the.display), STDIN_FILENO, WL_EVENT_READABLE, on_input, nullptr);
    std::cout << "ready\n" << std::flush;
    wl_display_run(the.display);
    for (pid_t child : the.children) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    if (the.x_server != nullptr) {
        xcb_disconnect(the.x_server);
    }
    if (the.x_named != nullptr) {
        xcb_disconnect(the.x_named);
    }
    end_x_relay();
    wl_display_destroy_clients(the.display);
    wl_display_destroy(the.display);
    return 0;
}

