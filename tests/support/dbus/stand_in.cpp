// A stand-in for KWin's scripting, or for GNOME Shell with fgpid's extension,
// on the test's own session bus, for what the real ones will not do: answer
// badly, hang, or have another connection call the run back. As KWin it owns
// org.kde.KWin, reads the script it is given when the scripts are started
// (as KWin does), and calls back as its mode says.
//
//   dbus_stand_in MODE [PID]
//     answers PID          calls back from its own connection
//     impostor PID         only a second connection calls back
//     impostor_first PID   a second connection calls back with 1, then KWin with PID
//     wrong_run PID        calls back from its own connection, for another run
//     load_fails           loadScript answers with an error
//     load_says_string     loadScript answers with a string, not an int
//     start_fails          start answers with an error
//     silent               never answers loadScript
//   as KWin running fgpid-watch's script (which names the caller and the
//   run at its top); once started, it calls back 4242, then as the mode
//   says, then 7777:
//     kwin_watch_answers          5151 from its own connection
//     kwin_watch_impostor         5151 from another connection
//     kwin_watch_wrong_run        5151 for another run
//     kwin_watch_wrong_signature  the run alone, and the run with a number
//     kwin_watch_bad_pid          "42x" (and no 7777)
//     kwin_watch_gone             gives up the name (and no 7777)
//     kwin_watch_passing_none     0, 5151 20 ms later, then 0 that stays 400 ms
//   as GNOME Shell (owns org.gnome.Shell):
//     gnome_answers PID    answers the extension's method with PID
//     gnome_says_int PID   answers with a signed int instead
//     gnome_fails          answers with an error (no such method)
//     gnome_silent         never answers
//   as GNOME Shell followed by fgpid-watch (the extension's Pid answers PID,
//   its Version 2; once the watch has asked for both, the stand-in does what
//   the mode says, then sends PidChanged 7777 as GNOME Shell):
//     watch_pushes         PidChanged 5151
//     watch_impostor       PidChanged 5151 from another connection
//     watch_wrong_type     PidChanged 5151 as an int32, as a string, and with two values
//     watch_wrong_object   PidChanged 5151 on another path and on another interface
//     watch_stale          PidChanged 9999 sent just before the answer to Pid
//     watch_replaced       on SIGUSR1, another connection takes the name (its Pid:
//                          6161), then the old owner sends PidChanged 5151
//     watch_slow_successor the same, the other connection answering its first Pid after 3 s
//     watch_gone           gives up the name instead
//     watch_old            no Version, no signal: Pid answers PID twice, then 5151
//     watch_slow_version   answers for its Version 2 s after the Pid, then PidChanged 5151
//     watch_passing_none   PidChanged 0, 5151 20 ms later, then 0 that stays 400 ms
//     watch_slow_start     answers the first Pid only after 1.6 s, then PidChanged 5151
//   as the session bus itself, a socket in front of the test's bus that
//   passes everything on both ways until a client asks the bus who owns
//   NAME (GetNameOwner), and then:
//     bus_in_front holds NAME PATH     holds back all the bus sends that
//                                      client, for as long as it stays
//     bus_in_front hangs_up NAME PATH  hangs up on the client
//     bus_in_front passes NAME PATH    goes on passing everything
//
// It prints "ready" once it owns the name (or listens at PATH), then
// "load PATH PLUGIN" and "unload PLUGIN" as the calls come.
#include <dbus/dbus.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct run_to_answer {
    std::string caller;
    std::string path;
    std::string interface;
    std::string method;
    std::string token;
};

// The quoted strings of the script, in order: caller, path, interface,
// method, then the run's own name.
bool read_script(const std::string& file, run_to_answer& run)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::string script = text.str();
    std::size_t call = script.find("callDBus(");
    std::vector<std::string> quoted;
    for (std::size_t at = script.find('"', call); call != std::string::npos && at != std::string::npos && quoted.size() < 5;
         at = script.find('"', at + 1)) {
        std::size_t end = script.find('"', at + 1);
        if (end == std::string::npos) {
            break;
        }
        quoted.push_back(script.substr(at + 1, end - at - 1));
        at = end;
    }
    if (quoted.size() < 5) {
        return false;
    }
    run = {quoted[0], quoted[1], quoted[2], quoted[3], quoted[4]};
    return true;
}

void call_back(DBusConnection* from, const run_to_answer& run, const std::string& token, const std::string& pid)
{
    DBusMessage* call = dbus_message_new_method_call(run.caller.c_str(), run.path.c_str(), run.interface.c_str(),
                                                     run.method.c_str());
    const char* token_text = token.c_str();
    const char* pid_text = pid.c_str();
    dbus_message_append_args(call, DBUS_TYPE_STRING, &token_text, DBUS_TYPE_STRING, &pid_text, DBUS_TYPE_INVALID);
    dbus_message_set_no_reply(call, TRUE);
    dbus_connection_send(from, call, nullptr);
    dbus_connection_flush(from);
    dbus_message_unref(call);
}

// The caller and the run that fgpid-watch's script names at its top.
bool read_watch_script(const std::string& file, run_to_answer& run)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::string script = text.str();
    auto quoted_after = [&](const std::string& what, std::string& into) {
        std::size_t at = script.find(what + " = \"");
        std::size_t end = at == std::string::npos ? at : script.find('"', at + what.size() + 4);
        if (end == std::string::npos) {
            return false;
        }
        into = script.substr(at + what.size() + 4, end - at - what.size() - 4);
        return true;
    };
    run.path = "/io/github/fgpid/KWin";
    run.interface = "io.github.fgpid.KWin";
    run.method = "Focused";
    return quoted_after("const caller", run.caller) && quoted_after("const run", run.token);
}

void watch_scenario(const std::string& mode, DBusConnection* kwin, DBusConnection* impostor, const run_to_answer& run)
{
    call_back(kwin, run, run.token, "4242");
    usleep(100000);
    if (mode == "kwin_watch_answers") {
        call_back(kwin, run, run.token, "5151");
    } else if (mode == "kwin_watch_impostor") {
        call_back(impostor, run, run.token, "5151");
    } else if (mode == "kwin_watch_wrong_run") {
        call_back(kwin, run, "fgpid-1-0000000000000000", "5151");
    } else if (mode == "kwin_watch_wrong_signature") {
        for (int variant = 0; variant < 2; ++variant) {
            DBusMessage* call = dbus_message_new_method_call(run.caller.c_str(), run.path.c_str(),
                                                             run.interface.c_str(), run.method.c_str());
            const char* token_text = run.token.c_str();
            dbus_uint32_t pid = 5151;
            dbus_message_append_args(call, DBUS_TYPE_STRING, &token_text, DBUS_TYPE_INVALID);
            if (variant == 1) {
                dbus_message_append_args(call, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID);
            }
            dbus_message_set_no_reply(call, TRUE);
            dbus_connection_send(kwin, call, nullptr);
            dbus_connection_flush(kwin);
            dbus_message_unref(call);
        }
    } else if (mode == "kwin_watch_bad_pid") {
        call_back(kwin, run, run.token, "42x");
        return;
    } else if (mode == "kwin_watch_passing_none") {
        call_back(kwin, run, run.token, "0");
        usleep(20000);
        call_back(kwin, run, run.token, "5151");
        call_back(kwin, run, run.token, "0");
        usleep(400000);
    } else if (mode == "kwin_watch_gone") {
        DBusError error;
        dbus_error_init(&error);
        dbus_bus_release_name(kwin, "org.kde.KWin", &error);
        return;
    }
    call_back(kwin, run, run.token, "7777");
}

void reply(DBusConnection* c, DBusMessage* to, int type = DBUS_TYPE_INVALID, const void* value = nullptr)
{
    DBusMessage* answer = dbus_message_new_method_return(to);
    if (type != DBUS_TYPE_INVALID) {
        dbus_message_append_args(answer, type, value, DBUS_TYPE_INVALID);
    }
    dbus_connection_send(c, answer, nullptr);
    dbus_connection_flush(c);
    dbus_message_unref(answer);
}

void fail(DBusConnection* c, DBusMessage* to)
{
    DBusMessage* answer = dbus_message_new_error(to, DBUS_ERROR_FAILED, "stand-in says no");
    dbus_connection_send(c, answer, nullptr);
    dbus_connection_flush(c);
    dbus_message_unref(answer);
}

constexpr const char* extension_path = "/io/github/fgpid/FocusedWindow";
constexpr const char* extension_interface = "io.github.fgpid.FocusedWindow";

void pid_changed(DBusConnection* from, const char* path, const char* interface, int type, const void* value,
                 int second_type = DBUS_TYPE_INVALID, const void* second = nullptr)
{
    DBusMessage* signal = dbus_message_new_signal(path, interface, "PidChanged");
    dbus_message_append_args(signal, type, value, DBUS_TYPE_INVALID);
    if (second_type != DBUS_TYPE_INVALID) {
        dbus_message_append_args(signal, second_type, second, DBUS_TYPE_INVALID);
    }
    dbus_connection_send(from, signal, nullptr);
    dbus_connection_flush(from);
    dbus_message_unref(signal);
}

void pid_changed(DBusConnection* from, dbus_uint32_t pid)
{
    pid_changed(from, extension_path, extension_interface, DBUS_TYPE_UINT32, &pid);
}

void reply_version(DBusConnection* c, DBusMessage* m, bool has_version)
{
    if (!has_version) {
        DBusMessage* answer = dbus_message_new_error(m, DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
        dbus_connection_send(c, answer, nullptr);
        dbus_connection_flush(c);
        dbus_message_unref(answer);
        return;
    }
    DBusMessage* answer = dbus_message_new_method_return(m);
    DBusMessageIter args;
    DBusMessageIter variant;
    dbus_uint32_t version = 2;
    dbus_message_iter_init_append(answer, &args);
    dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, "u", &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &version);
    dbus_message_iter_close_container(&args, &variant);
    dbus_connection_send(c, answer, nullptr);
    dbus_connection_flush(c);
    dbus_message_unref(answer);
}

// Answers the extension's calls on one connection until it has been asked
// for its Version and its Pid (or, without a Version, for as long as it runs).
void serve_extension(DBusConnection* c, const std::string& mode, dbus_uint32_t pid, bool has_version,
                     bool successor = false)
{
    int pid_calls = 0;
    bool version_answered = false;
    DBusMessage* late_version = nullptr;
    // What has arrived first: a blocking call just made (RequestName) may
    // have read the watch's calls into the queue already, and read_write()
    // waits for the socket whatever the queue holds.
    do {
        while (DBusMessage* m = dbus_connection_pop_message(c)) {
            if (dbus_message_is_method_call(m, extension_interface, "Pid") != 0) {
                ++pid_calls;
                if (mode == "watch_stale") {
                    pid_changed(c, 9999);
                }
                if (mode == "watch_slow_start" && pid_calls == 1) {
                    usleep(1600000);  // past what the watch waited before, within fgpid's own time
                } else if (mode == "watch_slow_successor" && successor && pid_calls == 1) {
                    sleep(3);  // past fgpid's own deadline
                }
                dbus_uint32_t answer = mode == "watch_old" && pid_calls > 2 ? 5151 : pid;
                reply(c, m, DBUS_TYPE_UINT32, &answer);
                if (late_version != nullptr) {
                    sleep(2);  // a Version answered long after the Pid
                    reply_version(c, late_version, has_version);
                    dbus_message_unref(late_version);
                    late_version = nullptr;
                    version_answered = true;
                }
            } else if (dbus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get") != 0) {
                if (mode == "watch_slow_version") {
                    late_version = dbus_message_ref(m);
                } else {
                    reply_version(c, m, has_version);
                    version_answered = has_version;
                }
            }
            dbus_message_unref(m);
            if (version_answered && pid_calls > 0) {
                return;
            }
        }
    } while (dbus_connection_read_write(c, -1) != 0);
}

int follow_stand_in(const std::string& mode, dbus_uint32_t pid)
{
    sigset_t go_on;
    sigemptyset(&go_on);
    sigaddset(&go_on, SIGUSR1);
    sigprocmask(SIG_BLOCK, &go_on, nullptr);
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* shell = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    DBusConnection* other = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    if (shell == nullptr || other == nullptr ||
        dbus_bus_request_name(shell, "org.gnome.Shell", DBUS_NAME_FLAG_DO_NOT_QUEUE | DBUS_NAME_FLAG_ALLOW_REPLACEMENT,
                              &error) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        std::fprintf(stderr, "gnome stand-in: no bus or no name\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    serve_extension(shell, mode, pid, mode != "watch_old");
    dbus_uint32_t wrong = 5151;
    dbus_int32_t wrong_signed = 5151;
    const char* wrong_text = "5151";
    DBusConnection* now = shell;
    if (mode == "watch_pushes" || mode == "watch_slow_version" || mode == "watch_slow_start") {
        pid_changed(shell, 5151);
    } else if (mode == "watch_impostor") {
        pid_changed(other, 5151);
    } else if (mode == "watch_wrong_type") {
        pid_changed(shell, extension_path, extension_interface, DBUS_TYPE_INT32, &wrong_signed);
        pid_changed(shell, extension_path, extension_interface, DBUS_TYPE_STRING, static_cast<const void*>(&wrong_text));
        pid_changed(shell, extension_path, extension_interface, DBUS_TYPE_UINT32, &wrong, DBUS_TYPE_UINT32, &wrong);
    } else if (mode == "watch_wrong_object") {
        pid_changed(shell, "/io/github/fgpid/Other", extension_interface, DBUS_TYPE_UINT32, &wrong);
        pid_changed(shell, extension_path, "io.github.fgpid.Other", DBUS_TYPE_UINT32, &wrong);
    } else if (mode == "watch_replaced" || mode == "watch_slow_successor") {
        // Once the test has seen the first line: a name taken over while
        // the watch starts is asked within the start's deadline.
        int signal = 0;
        sigwait(&go_on, &signal);
        dbus_bus_request_name(other, "org.gnome.Shell", DBUS_NAME_FLAG_REPLACE_EXISTING, &error);
        serve_extension(other, mode, 6161, true, true);
        pid_changed(shell, 5151);
        now = other;
    } else if (mode == "watch_gone") {
        dbus_bus_release_name(shell, "org.gnome.Shell", &error);
        std::printf("released\n");
        std::fflush(stdout);
        pause();
    } else if (mode == "watch_old") {
        serve_extension(shell, mode, pid, false);  // until it ends

    } else if (mode == "watch_passing_none") {
        pid_changed(shell, 0);
        usleep(20000);
        pid_changed(shell, 5151);
        pid_changed(shell, 0);
        usleep(400000);
    }
    pid_changed(now, 7777);
    std::printf("done\n");
    std::fflush(stdout);
    pause();
    return 0;
}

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

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "bus_in_front") {
        return argc == 5 ? bus_in_front(argv[2], argv[3], argv[4]) : 2;
    }
    const std::string pid = argc > 2 ? argv[2] : "0";
    if (mode.starts_with("watch_")) {
        return follow_stand_in(mode, static_cast<dbus_uint32_t>(std::stoul(pid)));
    }
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* kwin = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    DBusConnection* impostor = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    const bool gnome = mode.starts_with("gnome_");
    if (kwin == nullptr || impostor == nullptr ||
        dbus_bus_request_name(kwin, gnome ? "org.gnome.Shell" : "org.kde.KWin", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        std::fprintf(stderr, "kwin stand-in: no bus or no name\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::string script_path;
    while (dbus_connection_read_write(kwin, -1) != 0) {
        while (DBusMessage* m = dbus_connection_pop_message(kwin)) {
            if (dbus_message_is_method_call(m, "io.github.fgpid.FocusedWindow", "Pid") != 0) {
                auto unsigned_pid = static_cast<dbus_uint32_t>(std::stoull(pid));
                auto signed_pid = static_cast<dbus_int32_t>(std::stoll(pid));
                if (mode == "gnome_answers") {
                    reply(kwin, m, DBUS_TYPE_UINT32, &unsigned_pid);
                } else if (mode == "gnome_says_int") {
                    reply(kwin, m, DBUS_TYPE_INT32, &signed_pid);
                } else if (mode == "gnome_fails") {
                    fail(kwin, m);
                }
            } else if (dbus_message_is_method_call(m, "org.kde.kwin.Scripting", "loadScript") != 0) {
                const char* path = nullptr;
                const char* plugin = nullptr;
                dbus_message_get_args(m, &error, DBUS_TYPE_STRING, &path, DBUS_TYPE_STRING, &plugin, DBUS_TYPE_INVALID);
                std::printf("load %s %s\n", path != nullptr ? path : "", plugin != nullptr ? plugin : "");
                std::fflush(stdout);
                script_path = path != nullptr ? path : "";
                dbus_int32_t id = 3;
                const char* not_an_id = "3";
                if (mode == "load_fails") {
                    fail(kwin, m);
                } else if (mode == "load_says_string") {
                    // D-Bus takes a string by the address of its pointer.
                    reply(kwin, m, DBUS_TYPE_STRING, static_cast<const void*>(&not_an_id));
                } else if (mode != "silent") {
                    reply(kwin, m, DBUS_TYPE_INT32, &id);
                }
            } else if (dbus_message_is_method_call(m, "org.kde.kwin.Scripting", "start") != 0) {
                run_to_answer run;
                if (mode.starts_with("kwin_watch_") && read_watch_script(script_path, run)) {
                    reply(kwin, m);
                    watch_scenario(mode, kwin, impostor, run);
                } else if (mode == "start_fails" || !read_script(script_path, run)) {
                    fail(kwin, m);
                } else {
                    reply(kwin, m);
                    if (mode == "answers") {
                        call_back(kwin, run, run.token, pid);
                    } else if (mode == "impostor") {
                        call_back(impostor, run, run.token, pid);
                    } else if (mode == "impostor_first") {
                        call_back(impostor, run, run.token, "1");
                        usleep(100000);
                        call_back(kwin, run, run.token, pid);
                    } else if (mode == "wrong_run") {
                        call_back(kwin, run, "fgpid-1-0000000000000000", pid);
                    }
                }
            } else if (dbus_message_is_method_call(m, "org.kde.kwin.Scripting", "unloadScript") != 0) {
                const char* plugin = nullptr;
                dbus_message_get_args(m, &error, DBUS_TYPE_STRING, &plugin, DBUS_TYPE_INVALID);
                std::printf("unload %s\n", plugin != nullptr ? plugin : "");
                std::fflush(stdout);
                dbus_bool_t yes = TRUE;
                reply(kwin, m, DBUS_TYPE_BOOLEAN, &yes);
            }
            dbus_message_unref(m);
        }
    }
    return 0;
}
