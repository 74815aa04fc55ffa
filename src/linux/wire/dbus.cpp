// The session bus's connection and the calls on it (dbus.hpp), and the owner
// of a name followed. Loading libdbus-1 is dbus_library.cpp's; reading the
// messages that come back, dbus_messages.cpp's.
#include "linux/wire/dbus.hpp"

#include <dbus/dbus.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "linux/wire/dbus_library.hpp"

namespace dbus {

namespace {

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
                      bool& no_such_destination)
{
    no_such_destination = false;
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
    // A name no one owns: the bus answers ServiceUnknown, as it will not
    // start one (or NameHasNoOwner).
    no_such_destination = !reply && failure.value.name != nullptr &&
                          (std::strcmp(failure.value.name, DBUS_ERROR_SERVICE_UNKNOWN) == 0 ||
                           std::strcmp(failure.value.name, DBUS_ERROR_NAME_HAS_NO_OWNER) == 0);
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
