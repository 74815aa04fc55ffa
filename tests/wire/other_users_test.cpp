// No other user can silence or mislead fgpid through the sockets it looks
// for in folders every user may write: Wayfire 0.9's
// /tmp/wayfire-$WAYLAND_DISPLAY.socket and Hyprland's /tmp/hypr/<signature>/
// before 0.40. Another user's socket there (one that never accepts, its
// backlog full), or a link of theirs to a socket of ours that speaks another
// protocol, is not this user's desktop: fgpid and fgpid-watch answer from
// the next desktop in the order (here an X server with a window in front),
// as when nothing is there. So is a socket of ours whose backlog is full.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/stand_in.hpp"
#include "support/stream.hpp"
#include "support/sway/sway_session.hpp"
#include "support/x11/xvfb.hpp"

namespace {

using strings = std::vector<std::string>;
namespace fs = std::filesystem;

// The user who plays the other one, as the suite's sessions run theirs.
struct other_user {
    uid_t uid = 0;
    gid_t gid = 0;
    bool known = false;
};

other_user nobody()
{
    const passwd* user = getpwnam("nobody");
    return user != nullptr ? other_user{user->pw_uid, user->pw_gid, true} : other_user{};
}

// A socket that listens at path and accepts nothing, with one connection
// already waiting in a backlog of one: every later connect() that waits for
// room waits forever. Listened on by a process of its own, as the user
// given (or this one), ended with the object.
class full_backlog {
public:
    full_backlog(const std::string& path, std::optional<other_user> as)
    {
        int listening[2] = {-1, -1};
        if (pipe2(listening, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(listening[0]);
            listen_forever(path, as, listening[1]);
        }
        close(listening[1]);
        char byte = 0;
        ready_ = pid_ > 0 && read(listening[0], &byte, 1) == 1;
        close(listening[0]);
    }
    ~full_backlog()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    full_backlog(const full_backlog&) = delete;
    full_backlog& operator=(const full_backlog&) = delete;
    full_backlog(full_backlog&&) = delete;
    full_backlog& operator=(full_backlog&&) = delete;

    [[nodiscard]] bool ready() const { return ready_; }

private:
    // In the child: system calls alone, then a wait for the end.
    [[noreturn]] static void listen_forever(const std::string& path, std::optional<other_user> as, int ready)
    {
        if (as && (setgroups(0, nullptr) != 0 || setresgid(as->gid, as->gid, as->gid) != 0 ||
                   setresuid(as->uid, as->uid, as->uid) != 0)) {
            _exit(1);
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        const auto* at = reinterpret_cast<const sockaddr*>(&address);
        int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        int waiting = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (listener < 0 || waiting < 0 || bind(listener, at, sizeof address) != 0 || listen(listener, 0) != 0 ||
            connect(waiting, at, sizeof address) != 0 || write(ready, "1", 1) != 1) {
            _exit(1);
        }
        while (true) {
            pause();
        }
    }

    pid_t pid_ = -1;
    bool ready_ = false;
};

// A sway reply: another protocol than Wayfire's and Hyprland's.
std::string sway_tree()
{
    return test::sway_message(4, R"({"type":"root","focused":false,"nodes":[{"type":"con","focused":true,"pid":42}]})");
}

// The names fgpid looks at, the test's own, and what each case put there.
class shared_names {
public:
    explicit shared_names(const other_user& other) : other_(other)
    {
        made_hypr_ = fs::create_directories("/tmp/hypr");
        fs::create_directories(hypr_folder());
    }
    ~shared_names()
    {
        clear();
        std::error_code ignored;
        fs::remove_all(hypr_folder(), ignored);
        if (made_hypr_) {
            fs::remove("/tmp/hypr", ignored);  // unless another's folder has come into it
        }
    }
    shared_names(const shared_names&) = delete;
    shared_names& operator=(const shared_names&) = delete;
    shared_names(shared_names&&) = delete;
    shared_names& operator=(shared_names&&) = delete;

    static std::string display() { return "fgpid-test-" + std::to_string(getpid()); }
    static std::string signature() { return "fgpid_test_" + std::to_string(getpid()); }
    static std::string wayfire_socket() { return "/tmp/wayfire-" + display() + ".socket"; }
    static std::string hypr_folder() { return "/tmp/hypr/" + signature(); }
    const std::string& runtime() const { return runtime_.path(); }
    const other_user& other() const { return other_; }
    const std::string& own_folder() const { return own_.path(); }

    // Keeps what a case started until the names are cleared.
    void hold(std::shared_ptr<void> thing) { held_.push_back(std::move(thing)); }
    // The other user's, as they would make it themselves.
    bool give_to_other(const std::string& path) const { return lchown(path.c_str(), other_.uid, other_.gid) == 0; }

    // Empties the names for the next run.
    void clear()
    {
        held_.clear();
        std::error_code ignored;
        fs::remove(wayfire_socket(), ignored);
        fs::remove(hypr_folder() + "/.socket.sock", ignored);
        fs::remove(runtime_.path() + "/hypr/" + signature() + "/.socket.sock", ignored);
        (void)chown(hypr_folder().c_str(), 0, 0);
    }

private:
    other_user other_;
    bool made_hypr_ = false;
    test::temp_dir runtime_{"fgpid-other-users-runtime"};
    test::temp_dir own_{"fgpid-other-users-own"};
    std::vector<std::shared_ptr<void>> held_;
};

// One way to squat a name: puts it in place for one run; false if it could not.
struct squat {
    const char* name;
    std::function<bool(shared_names&)> set_up;
};

void PrintTo(const squat& s, std::ostream* os)
{
    *os << s.name;
}

bool backlog_full_at(shared_names& names, const std::string& path, std::optional<other_user> as)
{
    auto listener = std::make_shared<full_backlog>(path, as);
    names.hold(listener);
    return listener->ready();
}

// A link at path, the other user's, to a socket of ours that speaks sway's protocol.
bool link_to_our_other_socket(shared_names& names, const std::string& path)
{
    std::string ours = names.own_folder() + "/sway.sock";
    std::error_code ignored;
    fs::remove(ours, ignored);
    names.hold(std::make_shared<test::stand_in>(ours, sway_tree(), 1, true));
    return symlink(ours.c_str(), path.c_str()) == 0 && names.give_to_other(path);
}

const squat squats[] = {
    {"another_users_wayfire_socket_that_never_accepts",
     [](shared_names& n) { return backlog_full_at(n, shared_names::wayfire_socket(), n.other()); }},
    {"another_users_link_at_the_wayfire_name",
     [](shared_names& n) { return link_to_our_other_socket(n, shared_names::wayfire_socket()); }},
    {"another_users_hyprland_socket_that_never_accepts",
     [](shared_names& n) {
         return n.give_to_other(shared_names::hypr_folder()) &&
                backlog_full_at(n, shared_names::hypr_folder() + "/.socket.sock", n.other());
     }},
    {"another_users_link_at_the_hyprland_name",
     [](shared_names& n) { return link_to_our_other_socket(n, shared_names::hypr_folder() + "/.socket.sock"); }},
    // Our socket, in a folder of another user's, who can put another in its place.
    {"our_socket_in_another_users_hyprland_folder",
     [](shared_names& n) {
         std::string path = shared_names::hypr_folder() + "/.socket.sock";
         n.hold(std::make_shared<test::stand_in>(path, sway_tree(), 1, true));
         return n.give_to_other(shared_names::hypr_folder());
     }},
    // Connecting never waits, even for a socket that is ours.
    {"our_own_hyprland_socket_that_never_accepts",
     [](shared_names& n) {
         std::string folder = n.runtime() + "/hypr/" + shared_names::signature();
         fs::create_directories(folder);
         return backlog_full_at(n, folder + "/.socket.sock", std::nullopt);
     }},
};

class other_users : public testing::TestWithParam<squat> {};

TEST_P(other_users, cannot_silence_or_mislead_fgpid_or_the_watch)
{
    const other_user other = nobody();
    if (geteuid() != 0 || !other.known) {
        GTEST_SKIP() << "playing another user needs root and the user nobody";
    }
    test::run_ahead();
    ASSERT_FALSE(test::find_program("Xvfb").empty()) << "Xvfb is not installed";
    test::focused_x_window x_desktop(X11_CLIENT);
    ASSERT_TRUE(x_desktop.ready()) << "Xvfb or the fixture window did not start";
    shared_names names(other);
    const strings env = {"SWAYSOCK", "NIRI_SOCKET", "_WAYFIRE_SOCKET", "WAYFIRE_SOCKET", "DBUS_SESSION_BUS_ADDRESS",
                         "XDG_RUNTIME_DIR=" + names.runtime(), "WAYLAND_DISPLAY=" + shared_names::display(),
                         "HYPRLAND_INSTANCE_SIGNATURE=" + shared_names::signature(), "DISPLAY=" + x_desktop.display()};

    ASSERT_TRUE(GetParam().set_up(names)) << "the squat could not be set up";
    test::outcome once = test::run({{FGPID}, env});
    EXPECT_EQ(once.out, x_desktop.pid() + "\n");
    EXPECT_EQ(once.err, "");
    EXPECT_EQ(once.exit_status, 0);
    names.clear();

    ASSERT_TRUE(GetParam().set_up(names)) << "the squat could not be set up";
    test::stream watch({{FGPID_WATCH}, env});
    EXPECT_EQ(watch.next_line(), std::optional(x_desktop.pid()));
}

INSTANTIATE_TEST_SUITE_P(squats, other_users, testing::ValuesIn(squats),
                         [](const testing::TestParamInfo<squat>& info) { return info.param.name; });

}  // namespace
