// Loading libdbus-1 at run time (dbus.hpp says why): the library opened
// once, and each function this tool calls found in it by name.
#include "linux/wire/dbus_library.hpp"

#include <dlfcn.h>

namespace dbus {

namespace {

// Finds one exported function by name and stores it in the caller's slot. Function is deduced from
// that slot, so the symbol takes whatever signature the field declares; neither dlsym nor the cast
// checks it against the library.
template <typename Function>
bool find(void* handle, const char* name, Function*& into)
{
    // A missing symbol writes null into the slot.
    into = reinterpret_cast<Function*>(dlsym(handle, name));
    return into != nullptr;
}

}  // namespace

// The first call opens the library and fills the table; later calls return the same result,
// failure included, so a failed load is not tried again. The session's methods use the result
// unchecked once they have a connection, since one is opened only after load() succeeded.
const library* load()
{
    // Static, so the lambda below can fill it without a capture and the returned pointer outlives
    // the call.
    static library lib;
    // The initializer runs once, even if threads make the first call together: the others wait for
    // it.
    static bool loaded = [] {
        // Lazy binding: of all the library and its own dependencies export, a
        // run calls a few functions.
        void* handle = dlopen("libdbus-1.so.3", RTLD_LAZY | RTLD_LOCAL);
        // The null test must come first, as dlsym may take a null handle to mean the default
        // search scope. The chain stops at the first missing name. The handle is not closed, which
        // keeps the stored pointers valid.
        return handle != nullptr && find(handle, "dbus_error_init", lib.error_init) &&
               find(handle, "dbus_error_free", lib.error_free) &&
               find(handle, "dbus_connection_open_private", lib.open_private) &&
               find(handle, "dbus_connection_set_exit_on_disconnect", lib.set_exit_on_disconnect) &&
               find(handle, "dbus_bus_register", lib.bus_register) &&
               find(handle, "dbus_bus_get_unique_name", lib.get_unique_name) &&
               find(handle, "dbus_connection_close", lib.close) &&
               find(handle, "dbus_connection_unref", lib.connection_unref) &&
               find(handle, "dbus_message_new_method_call", lib.new_method_call) &&
               find(handle, "dbus_message_append_args", lib.append_args) &&
               find(handle, "dbus_message_set_auto_start", lib.set_auto_start) &&
               find(handle, "dbus_connection_send_with_reply_and_block", lib.send_with_reply_and_block) &&
               find(handle, "dbus_message_unref", lib.message_unref) &&
               find(handle, "dbus_message_has_signature", lib.has_signature) &&
               find(handle, "dbus_message_get_args", lib.get_args) &&
               find(handle, "dbus_connection_read_write", lib.read_write) &&
               find(handle, "dbus_connection_pop_message", lib.pop_message) &&
               find(handle, "dbus_message_get_type", lib.get_type) &&
               find(handle, "dbus_message_get_sender", lib.get_sender) &&
               find(handle, "dbus_message_is_method_call", lib.is_method_call) &&
               find(handle, "dbus_message_has_path", lib.has_path) &&
               find(handle, "dbus_message_new_method_return", lib.new_method_return) &&
               find(handle, "dbus_connection_send", lib.send) && find(handle, "dbus_connection_flush", lib.flush) &&
               find(handle, "dbus_connection_get_unix_fd", lib.get_unix_fd) &&
               find(handle, "dbus_connection_get_is_connected", lib.get_is_connected) &&
               find(handle, "dbus_message_is_signal", lib.is_signal) &&
               find(handle, "dbus_message_get_serial", lib.get_serial) &&
               find(handle, "dbus_message_get_reply_serial", lib.get_reply_serial) &&
               find(handle, "dbus_message_iter_init", lib.iter_init) &&
               find(handle, "dbus_message_iter_get_arg_type", lib.iter_get_arg_type) &&
               find(handle, "dbus_message_iter_recurse", lib.iter_recurse) &&
               find(handle, "dbus_message_iter_get_basic", lib.iter_get_basic) &&
               find(handle, "dbus_message_iter_next", lib.iter_next);
    }();
    // All or nothing: if only dbus_message_iter_next is missing, the earlier slots are filled, yet
    // callers get null.
    return loaded ? &lib : nullptr;
}

}  // namespace dbus
