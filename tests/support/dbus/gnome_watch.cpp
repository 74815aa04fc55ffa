// The D-Bus stand-in as GNOME Shell with fgpid's extension, followed by
// fgpid-watch: it answers the extension's Pid and Version, then sends
// PidChanged as its mode says (the modes are in stand_in.cpp's opening).
#include <dbus/dbus.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "support/dbus/dbus_stand_in.hpp"

namespace {

using dbus_stand_in::reply;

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

// GNOME Shell's record of fgpid's extension, as GetExtensionInfo answers
// (a{sv}, every number a double) for a watch_refused_ mode: the state, or
// nothing for an extension it has not loaded.
void reply_extension_info(DBusConnection* c, DBusMessage* m, const std::string& mode)
{
    DBusMessage* answer = dbus_message_new_method_return(m);
    DBusMessageIter args;
    DBusMessageIter entries;
    dbus_message_iter_init_append(answer, &args);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &entries);
    auto entry = [&](const char* key, int type, const char* signature, const void* value) {
        DBusMessageIter pair;
        DBusMessageIter variant;
        dbus_message_iter_open_container(&entries, DBUS_TYPE_DICT_ENTRY, nullptr, &pair);
        dbus_message_iter_append_basic(&pair, DBUS_TYPE_STRING, static_cast<const void*>(&key));
        dbus_message_iter_open_container(&pair, DBUS_TYPE_VARIANT, signature, &variant);
        dbus_message_iter_append_basic(&variant, type, value);
        dbus_message_iter_close_container(&pair, &variant);
        dbus_message_iter_close_container(&entries, &pair);
    };
    const char* uuid = "fgpid@fgpid.github.io";
    const char* error = mode == "watch_refused_error" ? "SyntaxError: unexpected token" : "";
    const char* state_text = "4";
    double type = 1;  // a system-wide extension
    double state = mode == "watch_refused_disabled"      ? 2
                   : mode == "watch_refused_error"       ? 3
                   : mode == "watch_refused_out_of_date" ? 4
                   : mode == "watch_refused_initialized" ? 6
                   : mode == "watch_refused_half_state"  ? 4.5
                                                         : 1;
    if (mode != "watch_refused_unloaded") {
        entry("uuid", DBUS_TYPE_STRING, "s", static_cast<const void*>(&uuid));
        entry("type", DBUS_TYPE_DOUBLE, "d", &type);
        if (mode == "watch_refused_state_string") {
            entry("state", DBUS_TYPE_STRING, "s", static_cast<const void*>(&state_text));
        } else {
            entry("state", DBUS_TYPE_DOUBLE, "d", &state);
        }
        entry("error", DBUS_TYPE_STRING, "s", static_cast<const void*>(&error));
    }
    dbus_message_iter_close_container(&args, &entries);
    dbus_connection_send(c, answer, nullptr);
    dbus_connection_flush(c);
    dbus_message_unref(answer);
}

// GNOME Shell without a running fgpid extension: nothing on the
// extension's path (as GNOME Shell answers for an object no one exports),
// and its record of the extension as mode says; for as long as it runs.
void serve_refused(DBusConnection* c, const std::string& mode)
{
    do {
        while (DBusMessage* m = dbus_connection_pop_message(c)) {
            if (dbus_message_is_method_call(m, "org.gnome.Shell.Extensions", "GetExtensionInfo") != 0 &&
                dbus_message_has_path(m, "/org/gnome/Shell") != 0) {
                reply_extension_info(c, m, mode);
                std::printf("record told\n");
                std::fflush(stdout);
            } else if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_CALL &&
                       dbus_message_has_path(m, extension_path) != 0) {
                DBusMessage* answer = dbus_message_new_error(m, DBUS_ERROR_UNKNOWN_METHOD, "no such object");
                dbus_connection_send(c, answer, nullptr);
                dbus_connection_flush(c);
                dbus_message_unref(answer);
            }
            dbus_message_unref(m);
        }
    } while (dbus_connection_read_write(c, -1) != 0);
}

}  // namespace

namespace dbus_stand_in {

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
    if (mode.starts_with("watch_refused_")) {
        serve_refused(shell, mode);
        return 0;
    }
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

}  // namespace dbus_stand_in
