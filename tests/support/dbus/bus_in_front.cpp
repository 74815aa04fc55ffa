// The D-Bus stand-in as the session bus itself: a socket in front of the
// test's bus that passes everything on both ways until a client asks who
// owns a name, and then holds back what the bus sends it, hangs up, or
// goes on passing.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/dbus/dbus_stand_in.hpp"

namespace {

bool write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

int unix_socket(const std::string& path, bool listening)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto* named = reinterpret_cast<const sockaddr*>(&address);
    bool done = fd >= 0 && (listening ? bind(fd, named, sizeof address) == 0 && listen(fd, 8) == 0
                                      : connect(fd, named, sizeof address) == 0);
    if (!done && fd >= 0) {
        close(fd);
        return -1;
    }
    return done ? fd : -1;
}

// One client of the bus in front: what it sends goes on to the bus as it
// comes; what the bus sends back goes on to it until it asks who owns name,
// then as the action says. The question is seen in what the client sent,
// before the bus can answer it: the name comes after the method in a call,
// and the end of what came before is kept in case a call comes in two reads.
void pass_between(int client, int bus, const std::string& action, const std::string& name)
{
    constexpr std::string_view question = "GetNameOwner";
    constexpr std::size_t call_length = 256;  // the method, the bus's name and path, the argument: well within
    std::string recent;
    bool holding = false;
    std::vector<char> buffer(1U << 16U);
    while (true) {
        std::array<pollfd, 2> watched{{{client, POLLIN, 0}, {bus, static_cast<short>(holding ? 0 : POLLIN), 0}}};
        if (poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (watched[0].revents != 0) {
            ssize_t got = read(client, buffer.data(), buffer.size());
            if (got <= 0) {
                return;  // the client has gone
            }
            recent.append(buffer.data(), static_cast<std::size_t>(got));
            std::size_t named = recent.find(name);
            while (named != std::string::npos && !holding) {
                std::size_t asked = recent.rfind(question, named);
                if (asked != std::string::npos && named - asked < call_length) {
                    if (action == "hangs_up") {
                        return;
                    }
                    holding = action == "holds";
                    break;
                }
                named = recent.find(name, named + 1);
            }
            if (recent.size() > call_length) {
                recent.erase(0, recent.size() - call_length);
            }
            if (!write_all(bus, buffer.data(), static_cast<std::size_t>(got))) {
                return;
            }
        }
        if (!holding && watched[1].revents != 0) {
            ssize_t got = read(bus, buffer.data(), buffer.size());
            if (got <= 0 || !write_all(client, buffer.data(), static_cast<std::size_t>(got))) {
                return;
            }
        }
    }
}

}  // namespace

namespace dbus_stand_in {

// The session bus as the clients that connect at path see it, one client
// at a time.
int bus_in_front(const std::string& action, const std::string& name, const std::string& path)
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    constexpr std::string_view unix_path = "unix:path=";
    if (address == nullptr || !std::string_view(address).starts_with(unix_path)) {
        std::fprintf(stderr, "bus stand-in: no bus at a path\n");
        return 1;
    }
    const std::string bus_path = std::string(address).substr(unix_path.size());
    int listening = unix_socket(path, true);
    if (listening < 0) {
        std::fprintf(stderr, "bus stand-in: cannot listen at %s\n", path.c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (true) {
        int client = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        int bus = unix_socket(bus_path, false);
        if (bus >= 0) {
            pass_between(client, bus, action, name);
            close(bus);
        }
        close(client);
    }
}

}  // namespace dbus_stand_in
