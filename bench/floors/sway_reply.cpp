// What sway's own answer costs: one GET_TREE request over $SWAYSOCK, the
// reply read in full and thrown away. The floor under any GET_TREE client.
//
//   fgpid_sway_reply [--length]
//
// --length prints the reply's length in bytes, as sway sent it (swaymsg
// prints the tree indented, about twice as long).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    const char* path = std::getenv("SWAYSOCK");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path == nullptr || std::strlen(path) >= sizeof address.sun_path) {
        return 1;
    }
    std::strcpy(address.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return 1;
    }
    char request[14] = {'i', '3', '-', 'i', 'p', 'c', 0, 0, 0, 0, 4, 0, 0, 0};
    if (write(fd, request, sizeof request) != sizeof request) {
        return 1;
    }
    char header[14];
    std::size_t got = 0;
    ssize_t n = 0;
    while (got < sizeof header && (n = read(fd, header + got, sizeof header - got)) > 0) {
        got += static_cast<std::size_t>(n);
    }
    std::uint32_t length = 0;
    std::memcpy(&length, header + 6, sizeof length);
    static char payload[1 << 16];
    std::size_t left = got == sizeof header ? length : 1;
    while (left > 0 && got == sizeof header && (n = read(fd, payload, sizeof payload)) > 0) {
        left -= static_cast<std::size_t>(n) < left ? static_cast<std::size_t>(n) : left;
    }
    close(fd);
    if (argc > 1 && std::strcmp(argv[1], "--length") == 0) {
        std::printf("%u\n", static_cast<unsigned>(length));
    }
    return left == 0 ? 0 : 1;
}
