// A Wayland compositor without windows that speaks the toplevel protocols
// as a compositor without an IPC of its own does (labwc, phoc): the wlr
// foreign-toplevel list with states, the ext list, and phoc's pidfd per ext
// toplevel. What it lists is the test's: commands on standard input, one a
// line, fields split by tabs, each applied to every client at once:
//
//   toplevel NAME APP_ID TITLE   a toplevel, in both lists
//   activate NAME                it is the one in front (the others not)
//   both NAME NAME               two activated at once (a switch)
//   none                         none activated
//   close NAME
//   title NAME HEX               a new title, its bytes in hex (any bytes)
//   pidfd NAME KIND              what get_pidfd sends for it: child (a
//                                child's, whose pid is printed), self,
//                                pid:N, ended, pipe, file, nothing
//   flood_toplevels N            N toplevels more, none activated
//   flood_states NAME N          N state events before its done
//   hang_up_mid_list             the next client to bind is sent half a list, then cut off
//   x_window DISPLAY             a window of its own on that X server, mapped and
//                                given the input focus (as mutter focuses one of its own)
//   sync                         prints "ok" once the above went out
//
// Usage: stand_in SOCKET-NAME [--no-wlr] [--no-pidfd] [--gtk-shell]; the
// socket is made in $XDG_RUNTIME_DIR. Prints "ready" once it listens.
#include <fcntl.h>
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

namespace {

struct toplevel {
    std::string app_id;
    std::string title;
    bool activated = false;
    std::string pidfd_kind = "nothing";
    std::vector<wl_resource*> wlr_handles;
    std::vector<wl_resource*> ext_handles;
};

struct stand_in {
    wl_display* display = nullptr;
    std::map<std::string, std::unique_ptr<toplevel>> toplevels;
    std::vector<wl_resource*> wlr_managers;
    std::vector<wl_resource*> ext_lists;
    std::vector<pid_t> children;
    bool hang_up_next = false;
    std::string input;
    xcb_connection_t* x_server = nullptr;  // kept while the window is to stay
};
stand_in the;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

void forget(std::vector<wl_resource*>& from, wl_resource* resource)
{
    std::erase(from, resource);
}

void on_handle_gone(wl_resource* resource)
{
    for (auto& [name, each] : the.toplevels) {
        forget(each->wlr_handles, resource);
        forget(each->ext_handles, resource);
    }
}

void destroy_request(wl_client* /*client*/, wl_resource* resource)
{
    wl_resource_destroy(resource);
}
void ignored(wl_client* /*client*/, wl_resource* /*resource*/) {}
void ignored_object(wl_client* /*client*/, wl_resource* /*resource*/, wl_resource* /*object*/) {}
void ignored_rectangle(wl_client* /*client*/, wl_resource* /*resource*/, wl_resource* /*surface*/, int32_t /*x*/,
                       int32_t /*y*/, int32_t /*w*/, int32_t /*h*/)
{
}

// The handle's requests, in the protocol's order.
struct wlr_handle_requests {
    void (*set_maximized)(wl_client*, wl_resource*);
    void (*unset_maximized)(wl_client*, wl_resource*);
    void (*set_minimized)(wl_client*, wl_resource*);
    void (*unset_minimized)(wl_client*, wl_resource*);
    void (*activate)(wl_client*, wl_resource*, wl_resource*);
    void (*close)(wl_client*, wl_resource*);
    void (*set_rectangle)(wl_client*, wl_resource*, wl_resource*, int32_t, int32_t, int32_t, int32_t);
    void (*destroy)(wl_client*, wl_resource*);
    void (*set_fullscreen)(wl_client*, wl_resource*, wl_resource*);
    void (*unset_fullscreen)(wl_client*, wl_resource*);
};
const wlr_handle_requests wlr_handle_implementation{ignored, ignored, ignored,        ignored,        ignored_object,
                                                    ignored, ignored_rectangle, destroy_request, ignored_object,
                                                    ignored};
struct destroy_only {
    void (*destroy)(wl_client*, wl_resource*);
};
const destroy_only ext_handle_implementation{destroy_request};

void send_string(wl_resource* resource, std::uint32_t opcode, const std::string& text)
{
    wl_resource_post_event(resource, opcode, text.c_str());
}

void send_wlr_state(wl_resource* handle, bool activated)
{
    wl_array state{};
    wl_array_init(&state);
    if (activated) {
        auto* value = static_cast<std::uint32_t*>(wl_array_add(&state, sizeof(std::uint32_t)));
        *value = wayland::wlr_state_activated;
    }
    wl_resource_post_event(handle, wayland::event::wlr_state, &state);
    wl_array_release(&state);
}

void send_wlr(wl_resource* handle, const toplevel& t)
{
    send_string(handle, wayland::event::wlr_title, t.title);
    send_string(handle, wayland::event::wlr_app_id, t.app_id);
    send_wlr_state(handle, t.activated);
    wl_resource_post_event(handle, wayland::event::wlr_done);
}

void send_ext(wl_resource* handle, const std::string& name, const toplevel& t)
{
    send_string(handle, wayland::event::ext_identifier, name);
    send_string(handle, wayland::event::ext_title, t.title);
    send_string(handle, wayland::event::ext_app_id, t.app_id);
    wl_resource_post_event(handle, wayland::event::ext_done);
}

void announce_wlr(wl_resource* manager, toplevel& t)
{
    wl_resource* handle = wl_resource_create(wl_resource_get_client(manager), &wayland::wlr_handle_interface,
                                             wl_resource_get_version(manager), 0);
    wl_resource_set_implementation(handle, &wlr_handle_implementation, &t, on_handle_gone);
    wl_resource_post_event(manager, wayland::event::list_toplevel, handle);
    t.wlr_handles.push_back(handle);
    send_wlr(handle, t);
}

void announce_ext(wl_resource* list, const std::string& name, toplevel& t)
{
    wl_resource* handle = wl_resource_create(wl_resource_get_client(list), &wayland::ext_handle_interface, 1, 0);
    wl_resource_set_implementation(handle, &ext_handle_implementation, &t, on_handle_gone);
    wl_resource_post_event(list, wayland::event::list_toplevel, handle);
    t.ext_handles.push_back(handle);
    send_ext(handle, name, t);
}

// The lists' requests.
void on_list_gone(wl_resource* resource)
{
    forget(the.wlr_managers, resource);
    forget(the.ext_lists, resource);
}
void stop_list(wl_client* /*client*/, wl_resource* resource)
{
    wl_resource_post_event(resource, wayland::event::list_finished);
    wl_resource_destroy(resource);
}
struct wlr_manager_requests {
    void (*stop)(wl_client*, wl_resource*);
};
const wlr_manager_requests wlr_manager_implementation{stop_list};
struct ext_list_requests {
    void (*stop)(wl_client*, wl_resource*);
    void (*destroy)(wl_client*, wl_resource*);
};
const ext_list_requests ext_list_implementation{stop_list, destroy_request};

void bind_wlr(wl_client* client, void* /*data*/, std::uint32_t version, std::uint32_t id)
{
    wl_resource* manager = wl_resource_create(client, &wayland::wlr_manager_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(manager, &wlr_manager_implementation, nullptr, on_list_gone);
    if (the.hang_up_next) {
        the.hang_up_next = false;
        wl_resource* handle = wl_resource_create(client, &wayland::wlr_handle_interface, static_cast<int>(version), 0);
        wl_resource_post_event(manager, wayland::event::list_toplevel, handle);
        send_string(handle, wayland::event::wlr_title, "half");
        wl_client_flush(client);
        // Cut off once this request is handled: not from inside it.
        wl_event_loop_add_idle(
            wl_display_get_event_loop(the.display), [](void* data) { wl_client_destroy(static_cast<wl_client*>(data)); },
            client);
        return;
    }
    the.wlr_managers.push_back(manager);
    for (auto& [name, t] : the.toplevels) {
        announce_wlr(manager, *t);
    }
}

void bind_ext(wl_client* client, void* /*data*/, std::uint32_t version, std::uint32_t id)
{
    wl_resource* list = wl_resource_create(client, &wayland::ext_list_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(list, &ext_list_implementation, nullptr, on_list_gone);
    the.ext_lists.push_back(list);
    for (auto& [name, t] : the.toplevels) {
        announce_ext(list, name, *t);
    }
}

int pidfd_open(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// The descriptor get_pidfd sends for a toplevel, -1 for none.
int pidfd_for(const std::string& kind)
{
    if (kind == "self") {
        return pidfd_open(getpid());
    }
    if (kind.starts_with("pid:")) {
        return pidfd_open(static_cast<pid_t>(std::atoi(kind.c_str() + 4)));
    }
    if (kind == "ended") {
        pid_t child = fork();
        if (child == 0) {
            _exit(0);
        }
        int fd = pidfd_open(child);
        waitpid(child, nullptr, 0);
        return fd;
    }
    if (kind == "pipe") {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return -1;
        }
        close(ends[1]);
        return ends[0];
    }
    if (kind == "file") {
        return open("/etc/hostname", O_RDONLY | O_CLOEXEC);
    }
    return -1;
}

void get_pidfd(wl_client* client, wl_resource* manager, wl_resource* handle, std::uint32_t id)
{
    wl_resource* asked = wl_resource_create(client, &wayland::pidfd_interface, wl_resource_get_version(manager), id);
    wl_resource_set_implementation(asked, &ext_handle_implementation, nullptr, nullptr);
    const auto* t = static_cast<const toplevel*>(wl_resource_get_user_data(handle));
    int fd = t != nullptr ? pidfd_for(t->pidfd_kind) : -1;
    if (fd >= 0) {
        wl_resource_post_event(asked, wayland::event::pidfd_pidfd, fd);
        close(fd);  // libwayland sent a copy
    }
    wl_resource_post_event(asked, wayland::event::pidfd_finished);
}
struct pidfd_manager_requests {
    void (*destroy)(wl_client*, wl_resource*);
    void (*get_pidfd)(wl_client*, wl_resource*, wl_resource*, std::uint32_t);
};
const pidfd_manager_requests pidfd_manager_implementation{destroy_request, get_pidfd};

void bind_pidfd_manager(wl_client* client, void* /*data*/, std::uint32_t version, std::uint32_t id)
{
    wl_resource* manager = wl_resource_create(client, &wayland::pidfd_manager_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(manager, &pidfd_manager_implementation, nullptr, nullptr);
}

// A global mutter offers (GNOME Shell's Xwayland keeps its focus honest).
const wl_interface gtk_shell_interface = {"gtk_shell1", 1, 0, nullptr, 0, nullptr};
void bind_nothing(wl_client* client, void* /*data*/, std::uint32_t version, std::uint32_t id)
{
    (void)wl_resource_create(client, &gtk_shell_interface, static_cast<int>(version), id);
}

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

void add(const std::string& name, const std::string& app_id, const std::string& title)
{
    auto t = std::make_unique<toplevel>();
    t->app_id = app_id;
    t->title = title;
    toplevel& made = *t;
    the.toplevels[name] = std::move(t);
    for (wl_resource* manager : the.wlr_managers) {
        announce_wlr(manager, made);
    }
    for (wl_resource* list : the.ext_lists) {
        announce_ext(list, name, made);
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

void command(const std::vector<std::string>& words)
{
    const std::string& verb = words[0];
    auto named = [&words](std::size_t i) -> toplevel* {
        auto found = i < words.size() ? the.toplevels.find(words[i]) : the.toplevels.end();
        return found != the.toplevels.end() ? found->second.get() : nullptr;
    };
    if (verb == "toplevel" && words.size() == 4) {
        add(words[1], words[2], words[3]);
    } else if (verb == "activate" && words.size() == 2) {
        set_front({words[1]});
    } else if (verb == "both" && words.size() == 3) {
        set_front({words[1], words[2]});
    } else if (verb == "none") {
        set_front({});
    } else if (verb == "close" && named(1) != nullptr) {
        const toplevel* t = named(1);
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
        std::cerr << "usage: stand_in SOCKET-NAME [--no-wlr] [--no-pidfd] [--gtk-shell]\n";
        return 2;
    }
    bool wlr = true;
    bool pidfd = true;
    bool gtk_shell = false;
    for (int i = 2; i < argc; ++i) {
        std::string option = argv[i];
        wlr = wlr && option != "--no-wlr";
        pidfd = pidfd && option != "--no-pidfd";
        gtk_shell = gtk_shell || option == "--gtk-shell";
    }
    the.display = wl_display_create();
    if (the.display == nullptr || wl_display_add_socket(the.display, argv[1]) != 0) {
        std::cerr << "stand_in: cannot listen on " << argv[1] << "\n";
        return 1;
    }
    if (wlr) {
        wl_global_create(the.display, &wayland::wlr_manager_interface, 3, nullptr, bind_wlr);
    }
    wl_global_create(the.display, &wayland::ext_list_interface, 1, nullptr, bind_ext);
    if (pidfd) {
        wl_global_create(the.display, &wayland::pidfd_manager_interface, 1, nullptr, bind_pidfd_manager);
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
    wl_display_destroy_clients(the.display);
    wl_display_destroy(the.display);
    return 0;
}
