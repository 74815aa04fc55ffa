// A stand-in for KWin's scripting, or for GNOME Shell with fgpid's extension,
// on the test's own session bus, for what the real ones will not do: answer
// badly, hang, or have another connection call the run back. As KWin it owns
// org.kde.KWin, reads the script it is given when the scripts are started
// (as KWin does), and calls back as its mode says.
//
//   dbus_stand_in MODE [PID]   (PID "self": the stand-in's own)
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
//   as GNOME Shell running no fgpid extension (its path has no object), with
//   GNOME Shell's record of it (GetExtensionInfo) saying:
//     watch_refused_disabled     state 2, disabled
//     watch_refused_error        state 3, an error
//     watch_refused_out_of_date  state 4, out of date
//     watch_refused_initialized  state 6, loaded and never enabled
//     watch_refused_unloaded     nothing: an extension it has not loaded
//     watch_refused_active       state 1, enabled (and yet no object)
//     watch_refused_half_state   state 4.5, no state of GNOME Shell's
//     watch_refused_state_string state "4", a string
//   and prints "record told" each time it has answered GetExtensionInfo.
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
//
// As GNOME Shell followed by fgpid-watch, it is gnome_watch.cpp; as the
// session bus, bus_in_front.cpp.
#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/dbus/dbus_stand_in.hpp"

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

}  // namespace

namespace dbus_stand_in {

void reply(DBusConnection* c, DBusMessage* to, int type, const void* value)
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

}  // namespace dbus_stand_in

using namespace dbus_stand_in;

int main(int argc, char** argv)
{
    if (argc < 2) {
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "bus_in_front") {
        return argc == 5 ? bus_in_front(argv[2], argv[3], argv[4]) : 2;
    }
    const std::string given = argc > 2 ? argv[2] : "0";
    const std::string pid = given == "self" ? std::to_string(getpid()) : given;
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

