#include "linux/wire/dbus.hpp"

#include <dbus/dbus.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace dbus {

namespace {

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
};

template <typename Function>
bool find(void* handle, const char* name, Function*& into)
{
    into = reinterpret_cast<Function*>(dlsym(handle, name));
    return into != nullptr;
}

// Loaded once, never unloaded (the run is short); null when it cannot be.
const library* load()
{
    static library lib;
    static bool loaded = [] {
        // Lazy binding: of all the library and its own dependencies export, a
        // run calls a few functions.
        void* handle = dlopen("libdbus-1.so.3", RTLD_LAZY | RTLD_LOCAL);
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
               find(handle, "dbus_message_iter_get_basic", lib.iter_get_basic);
    }();
    return loaded ? &lib : nullptr;
}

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

// The session bus's address: the one the session names, or the user bus
// where systemd keeps it. Never "autolaunch:", which would start a bus.
std::string session_address()
{
    const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (named != nullptr) {
        return std::strncmp(named, "autolaunch:", 11) == 0 ? std::string() : std::string(named);
    }
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (runtime_dir == nullptr || *runtime_dir != '/') {
        return {};
    }
    std::string path = std::string(runtime_dir) + "/bus";
    struct stat socket_file {};
    if (stat(path.c_str(), &socket_file) != 0 || !S_ISSOCK(socket_file.st_mode)) {
        return {};
    }
    return "unix:path=" + path;
}

int milliseconds_until(deadline::clock::time_point give_up)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - deadline::clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

void unref_message::operator()(DBusMessage* message) const
{
    load()->message_unref(message);
}

session& session::bus()
{
    static session the_bus;
    return the_bus;
}

session::session()
{
    // An X11 session has nothing to ask on the bus; a Wayland one may.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland == nullptr || *wayland == '\0') {
        return;
    }
    std::string address = session_address();
    const library* lib = address.empty() ? nullptr : load();
    if (lib == nullptr) {
        return;
    }
    error failure(*lib);
    DBusConnection* connection = lib->open_private(address.c_str(), &failure.value);
    if (connection == nullptr) {
        return;
    }
    // libdbus would otherwise end the whole process when the bus goes away.
    lib->set_exit_on_disconnect(connection, 0);
    if (lib->bus_register(connection, &failure.value) == 0) {
        lib->close(connection);
        lib->connection_unref(connection);
        return;
    }
    connection_ = connection;
}

session::~session()
{
    if (connection_ != nullptr) {
        load()->close(connection_);
        load()->connection_unref(connection_);
    }
}

std::string session::unique_name() const
{
    const char* name = connection_ != nullptr ? load()->get_unique_name(connection_) : nullptr;
    return name != nullptr ? name : "";
}

namespace {

// A method call with string arguments that never starts its destination;
// null when it cannot be made.
message method_call(const library& lib, const char* destination, const char* path, const char* interface,
                    const char* method, std::initializer_list<const char*> arguments)
{
    message request(lib.new_method_call(destination, path, interface, method));
    if (!request) {
        return nullptr;
    }
    // Asking must never start a desktop that is not running: a session bus
    // may know how to start GNOME Shell or KWin in a session of the other.
    lib.set_auto_start(request.get(), 0);
    for (const char* argument : arguments) {
        if (lib.append_args(request.get(), DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID) == 0) {
            return nullptr;
        }
    }
    return request;
}

}  // namespace

message session::call(const char* destination, const char* path, const char* interface, const char* method,
                      std::initializer_list<const char*> arguments, deadline::clock::time_point give_up,
                      bool& refused)
{
    refused = false;
    int timeout = milliseconds_until(give_up);
    if (connection_ == nullptr || timeout == 0) {
        return nullptr;
    }
    const library& lib = *load();
    message request = method_call(lib, destination, path, interface, method, arguments);
    if (!request) {
        return nullptr;
    }
    error failure(lib);
    message reply(lib.send_with_reply_and_block(connection_, request.get(), timeout, &failure.value));
    // libdbus names a wait that ran out NoReply, and a connection lost Disconnected.
    refused = !reply && failure.value.name != nullptr && std::strcmp(failure.value.name, DBUS_ERROR_NO_REPLY) != 0 &&
              std::strcmp(failure.value.name, DBUS_ERROR_DISCONNECTED) != 0;
    return reply;
}

std::uint32_t session::send(const char* destination, const char* path, const char* interface, const char* method,
                            std::initializer_list<const char*> arguments)
{
    if (connection_ == nullptr) {
        return 0;
    }
    const library& lib = *load();
    message request = method_call(lib, destination, path, interface, method, arguments);
    dbus_uint32_t sent_as = 0;
    if (!request || lib.send(connection_, request.get(), &sent_as) == 0) {
        return 0;
    }
    lib.flush(connection_);
    return sent_as;
}

std::optional<std::string> session::owner_of(const char* name, deadline::clock::time_point give_up)
{
    // The bus answers a name no one owns with an error (NameHasNoOwner).
    bool no_owner = false;
    message reply = call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner", {name}, give_up,
                         no_owner);
    if (no_owner) {
        return std::string();
    }
    if (!reply || !signature_is(reply.get(), "s")) {
        return std::nullopt;
    }
    const char* text = nullptr;
    error failure(*load());
    if (load()->get_args(reply.get(), &failure.value, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) == 0 ||
        text == nullptr) {
        return std::nullopt;
    }
    return std::string(text);
}

message session::next_call(deadline::clock::time_point give_up)
{
    if (connection_ == nullptr) {
        return nullptr;
    }
    const library& lib = *load();
    while (true) {
        message next(lib.pop_message(connection_));
        if (next) {
            if (lib.get_type(next.get()) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
                return next;
            }
            continue;  // signals (NameAcquired, ...) and stray replies
        }
        int timeout = milliseconds_until(give_up);
        if (timeout == 0 || lib.read_write(connection_, timeout) == 0) {
            return nullptr;
        }
    }
}

int session::fd() const
{
    int fd = -1;
    if (connection_ == nullptr || load()->get_unix_fd(connection_, &fd) == 0) {
        return -1;
    }
    return fd;
}

bool session::add_match(const std::string& rule, deadline::clock::time_point give_up)
{
    return static_cast<bool>(
        call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "AddMatch", {rule.c_str()}, give_up));
}

bool session::read_arrived()
{
    if (connection_ == nullptr) {
        return false;
    }
    const library& lib = *load();
    return lib.read_write(connection_, 0) != 0 && lib.get_is_connected(connection_) != 0;
}

bool session::wait(deadline::clock::time_point give_up)
{
    int timeout = milliseconds_until(give_up);
    return connection_ != nullptr && timeout > 0 && load()->read_write(connection_, timeout) != 0 &&
           load()->get_is_connected(connection_) != 0;
}

message session::next_arrived()
{
    return connection_ != nullptr ? message(load()->pop_message(connection_)) : nullptr;
}

bool session::handle_arrived(const std::function<bool(DBusMessage*)>& handle)
{
    while (message m = next_arrived()) {
        if (!handle(m.get())) {
            return false;
        }
    }
    return true;
}

void session::reply_empty(DBusMessage* call)
{
    const library& lib = *load();
    message reply(lib.new_method_return(call));
    if (reply && lib.send(connection_, reply.get(), nullptr) != 0) {
        lib.flush(connection_);
    }
}

bool session::signature_is(DBusMessage* m, const char* signature)
{
    return load()->has_signature(m, signature) != 0;
}

bool session::read_uint32(DBusMessage* m, std::uint32_t& value)
{
    error failure(*load());
    dbus_uint32_t read = 0;
    if (!signature_is(m, "u") || load()->get_args(m, &failure.value, DBUS_TYPE_UINT32, &read, DBUS_TYPE_INVALID) == 0) {
        return false;
    }
    value = read;
    return true;
}

bool session::read_int32(DBusMessage* m, std::int32_t& value)
{
    error failure(*load());
    dbus_int32_t read = 0;
    if (!signature_is(m, "i") || load()->get_args(m, &failure.value, DBUS_TYPE_INT32, &read, DBUS_TYPE_INVALID) == 0) {
        return false;
    }
    value = read;
    return true;
}

bool session::read_two_strings(DBusMessage* m, std::string_view& first, std::string_view& second)
{
    error failure(*load());
    const char* a = nullptr;
    const char* b = nullptr;
    if (!signature_is(m, "ss") ||
        load()->get_args(m, &failure.value, DBUS_TYPE_STRING, &a, DBUS_TYPE_STRING, &b, DBUS_TYPE_INVALID) == 0 ||
        a == nullptr || b == nullptr) {
        return false;
    }
    first = a;
    second = b;
    return true;
}

bool session::read_three_strings(DBusMessage* m, std::string_view& first, std::string_view& second,
                                 std::string_view& third)
{
    error failure(*load());
    const char* a = nullptr;
    const char* b = nullptr;
    const char* c = nullptr;
    if (!signature_is(m, "sss") ||
        load()->get_args(m, &failure.value, DBUS_TYPE_STRING, &a, DBUS_TYPE_STRING, &b, DBUS_TYPE_STRING, &c,
                         DBUS_TYPE_INVALID) == 0 ||
        a == nullptr || b == nullptr || c == nullptr) {
        return false;
    }
    first = a;
    second = b;
    third = c;
    return true;
}

bool session::read_variant_uint32(DBusMessage* m, std::uint32_t& value)
{
    const library& lib = *load();
    DBusMessageIter top{};
    DBusMessageIter inside{};
    if (!signature_is(m, "v") || lib.iter_init(m, &top) == 0) {
        return false;
    }
    lib.iter_recurse(&top, &inside);
    if (lib.iter_get_arg_type(&inside) != DBUS_TYPE_UINT32) {
        return false;
    }
    dbus_uint32_t read = 0;
    lib.iter_get_basic(&inside, &read);
    value = read;
    return true;
}

std::string_view session::sender(DBusMessage* m)
{
    const char* name = load()->get_sender(m);
    return name != nullptr ? name : "";
}

bool session::is_call(DBusMessage* m, const char* path, const char* interface, const char* method)
{
    return load()->is_method_call(m, interface, method) != 0 && load()->has_path(m, path) != 0;
}

bool session::is_signal(DBusMessage* m, const char* path, const char* interface, const char* member)
{
    return load()->is_signal(m, interface, member) != 0 && load()->has_path(m, path) != 0;
}

std::uint32_t session::serial(DBusMessage* m)
{
    return load()->get_serial(m);
}

bool session::is_reply_to(DBusMessage* m, std::uint32_t question)
{
    int type = load()->get_type(m);
    return question != 0 && (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) &&
           load()->get_reply_serial(m) == question;
}

bool session::is_error(DBusMessage* m)
{
    return load()->get_type(m) == DBUS_MESSAGE_TYPE_ERROR;
}

bool name_owner::follow(session& bus, const char* name, deadline::clock::time_point give_up)
{
    name_ = name;
    owner_.clear();
    // DBUS_SERVICE_DBUS and DBUS_INTERFACE_DBUS, spelt out: both are
    // org.freedesktop.DBus.
    if (!bus.add_match("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                       "member='NameOwnerChanged',arg0='" + name_ + "'",
                       give_up)) {
        return false;
    }
    std::optional<std::string> named = bus.owner_of(name, give_up);
    if (!named) {
        return false;
    }
    owner_ = std::move(*named);
    return true;
}

bool name_owner::lost_in(DBusMessage* m)
{
    std::string_view name;
    std::string_view old_owner;
    std::string_view new_owner;
    if (!session::is_signal(m, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "NameOwnerChanged") ||
        session::sender(m) != DBUS_SERVICE_DBUS || !session::read_three_strings(m, name, old_owner, new_owner) ||
        name != name_ || old_owner != owner_) {
        return false;
    }
    owner_ = new_owner;
    return true;
}

}  // namespace dbus
