// What dbus.cpp (the connection and its calls) and dbus_messages.cpp (the
// messages and their arguments) share: the functions of libdbus-1, found at
// run time by dbus_library.cpp, and an error that frees itself.
#pragma once

#include <dbus/dbus.h>

namespace dbus {

// The functions of libdbus-1 this tool calls, found at run time.
struct library {
    decltype(&::dbus_error_init) error_init = nullptr;
    decltype(&::dbus_error_free) error_free = nullptr;
    decltype(&::dbus_connection_open_private) open_private = nullptr;
    decltype(&::dbus_connection_set_exit_on_disconnect) set_exit_on_disconnect = nullptr;
    decltype(&::dbus_bus_register) bus_register = nullptr;
    decltype(&::dbus_bus_get_unique_name) get_unique_name = nullptr;
    decltype(&::dbus_connection_close) close = nullptr;
    decltype(&::dbus_connection_unref) connection_unref = nullptr;
    decltype(&::dbus_message_new_method_call) new_method_call = nullptr;
    decltype(&::dbus_message_append_args) append_args = nullptr;
    decltype(&::dbus_message_set_auto_start) set_auto_start = nullptr;
    decltype(&::dbus_connection_send_with_reply_and_block) send_with_reply_and_block = nullptr;
    decltype(&::dbus_message_unref) message_unref = nullptr;
    decltype(&::dbus_message_has_signature) has_signature = nullptr;
    decltype(&::dbus_message_get_args) get_args = nullptr;
    decltype(&::dbus_connection_read_write) read_write = nullptr;
    decltype(&::dbus_connection_pop_message) pop_message = nullptr;
    decltype(&::dbus_message_get_type) get_type = nullptr;
    decltype(&::dbus_message_get_sender) get_sender = nullptr;
    decltype(&::dbus_message_is_method_call) is_method_call = nullptr;
    decltype(&::dbus_message_has_path) has_path = nullptr;
    decltype(&::dbus_message_new_method_return) new_method_return = nullptr;
    decltype(&::dbus_connection_send) send = nullptr;
    decltype(&::dbus_connection_flush) flush = nullptr;
    decltype(&::dbus_connection_get_unix_fd) get_unix_fd = nullptr;
    decltype(&::dbus_connection_get_is_connected) get_is_connected = nullptr;
    decltype(&::dbus_message_is_signal) is_signal = nullptr;
    decltype(&::dbus_message_get_serial) get_serial = nullptr;
    decltype(&::dbus_message_get_reply_serial) get_reply_serial = nullptr;
    decltype(&::dbus_message_iter_init) iter_init = nullptr;
    decltype(&::dbus_message_iter_get_arg_type) iter_get_arg_type = nullptr;
    decltype(&::dbus_message_iter_recurse) iter_recurse = nullptr;
    decltype(&::dbus_message_iter_get_basic) iter_get_basic = nullptr;
    decltype(&::dbus_message_iter_next) iter_next = nullptr;
};

// Loaded once, never unloaded (the run is short); null when it cannot be.
// Only the session asks first, and only in a Wayland session: every other
// caller holds a connection or a message, so the library is there.
const library* load();

struct error {
    DBusError value{};
    explicit error(const library& lib) : lib_(lib) { lib_.error_init(&value); }
    ~error() { lib_.error_free(&value); }
    error(const error&) = delete;
    error& operator=(const error&) = delete;
    error(error&&) = delete;
    error& operator=(error&&) = delete;

private:
    const library& lib_;
};

}  // namespace dbus
