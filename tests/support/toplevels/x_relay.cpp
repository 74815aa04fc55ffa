// The stand-in's X socket (stand_in.cpp's x_relay): a socket the stand-in
// made and listens on, each connection to it relayed to an X server. As a
// compositor that starts Xwayland at its first X client on a socket of its
// own (-listenfd: wlroots' compositors, GNOME): the kernel names the
// listener, the compositor, as the X connection's peer, not the X server.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server-core.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "support/toplevels/wayland_stand_in.hpp"

namespace wayland_stand_in {

namespace {

struct relayed {
    int client = -1;
    int server = -1;
    wl_event_source* from_client = nullptr;
    wl_event_source* from_server = nullptr;
};

struct relay {
    std::string path;
    std::string server_path;
    int listener = -1;
    wl_event_source* accepting = nullptr;
    std::vector<std::unique_ptr<relayed>> connections;
};

relay the_relay;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

sockaddr_un address_of(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

void end(relayed* pair)
{
    wl_event_source_remove(pair->from_client);
    wl_event_source_remove(pair->from_server);
    close(pair->client);
    close(pair->server);
    std::erase_if(the_relay.connections, [pair](const auto& each) { return each.get() == pair; });
}

// What one side sent, to the other side, all of it (the X traffic of a
// question is small: a blocking write is done at once).
bool pass_on(int from, int to)
{
    std::array<char, 65536> bytes{};
    ssize_t n = read(from, bytes.data(), bytes.size());
    for (ssize_t written = 0; n > 0 && written < n;) {
        ssize_t now = write(to, bytes.data() + written, static_cast<std::size_t>(n - written));
        if (now <= 0) {
            return false;
        }
        written += now;
    }
    return n > 0;
}

int on_client(int /*fd*/, std::uint32_t /*mask*/, void* data)
{
    auto* pair = static_cast<relayed*>(data);
    if (!pass_on(pair->client, pair->server)) {
        end(pair);
    }
    return 0;
}

int on_server(int /*fd*/, std::uint32_t /*mask*/, void* data)
{
    auto* pair = static_cast<relayed*>(data);
    if (!pass_on(pair->server, pair->client)) {
        end(pair);
    }
    return 0;
}

int on_accept(int /*fd*/, std::uint32_t /*mask*/, void* /*data*/)
{
    int client = accept4(the_relay.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
        return 0;
    }
    int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = address_of(the_relay.server_path);
    if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::cerr << "stand_in: cannot reach " << the_relay.server_path << "\n";
        close(client);
        if (server >= 0) {
            close(server);
        }
        return 0;
    }
    auto pair = std::make_unique<relayed>();
    pair->client = client;
    pair->server = server;
    wl_event_loop* loop = wl_display_get_event_loop(the.display);
    pair->from_client = wl_event_loop_add_fd(loop, client, WL_EVENT_READABLE, on_client, pair.get());
    pair->from_server = wl_event_loop_add_fd(loop, server, WL_EVENT_READABLE, on_server, pair.get());
    the_relay.connections.push_back(std::move(pair));
    return 0;
}

}  // namespace

bool relay_x_server(const std::string& path, const std::string& display)
{
    if (the_relay.listener >= 0 || display.size() < 2 || display.front() != ':') {
        return false;
    }
    the_relay.path = path;
    the_relay.server_path = "/tmp/.X11-unix/X" + display.substr(1);
    the_relay.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = address_of(path);
    unlink(path.c_str());
    if (the_relay.listener < 0 ||
        bind(the_relay.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(the_relay.listener, 16) != 0) {
        std::cerr << "stand_in: cannot listen on " << path << "\n";
        return false;
    }
    the_relay.accepting = wl_event_loop_add_fd(wl_display_get_event_loop(the.display), the_relay.listener,
                                               WL_EVENT_READABLE, on_accept, nullptr);
    return true;
}

void end_x_relay()
{
    while (!the_relay.connections.empty()) {
        end(the_relay.connections.back().get());
    }
    if (the_relay.listener >= 0) {
        wl_event_source_remove(the_relay.accepting);
        close(the_relay.listener);
        unlink(the_relay.path.c_str());
        the_relay.listener = -1;
    }
}

}  // namespace wayland_stand_in
