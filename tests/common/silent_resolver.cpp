// Runs a command where every host name lookup hangs: in a network and mount
// namespace of its own, the resolver's configuration names 127.0.0.1, where a
// UDP socket takes each query and never answers. The socket stays open in the
// command itself, so nothing else needs to keep running.
//
//   silent_resolver DIR COMMAND [ARG...]    (DIR: a scratch folder for resolv.conf)
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

int fail(const char* what)
{
    std::perror(what);
    return 2;
}

bool write_file(const std::string& path, const std::string& text)
{
    std::ofstream file(path);
    file << text;
    return static_cast<bool>(file.flush());
}

// Without root, a user namespace of its own makes this process root in it.
bool enter_namespaces()
{
    if (geteuid() == 0) {
        return unshare(CLONE_NEWNS | CLONE_NEWNET) == 0;
    }
    std::string uid = std::to_string(geteuid());
    std::string gid = std::to_string(getegid());
    return unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) == 0 && write_file("/proc/self/setgroups", "deny") &&
           write_file("/proc/self/uid_map", "0 " + uid + " 1") && write_file("/proc/self/gid_map", "0 " + gid + " 1");
}

bool loopback_up()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return up;
}

// Bound, never read, and inherited by the command.
bool silent_name_server()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: silent_resolver DIR COMMAND [ARG...]\n");
        return 2;
    }
    std::string resolv_conf = std::string(argv[1]) + "/resolv.conf";
    if (!write_file(resolv_conf, "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n")) {
        return fail("resolv.conf");
    }
    if (!enter_namespaces()) {
        return fail("unshare");
    }
    if (!loopback_up()) {
        return fail("loopback");
    }
    if (!silent_name_server()) {
        return fail("name server socket");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        return fail("mount");
    }
    execv(argv[2], argv + 2);
    return fail(argv[2]);
}
