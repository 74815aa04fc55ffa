// The session bus, for the desktops that answer only there (KWin, GNOME Shell).
//
// libdbus-1 is loaded at run time, on first use, and only in a Wayland
// session: linked in, it and the libraries it pulls would load on every run,
// X11 and sway included, and cost more than an X11 run itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "deadline.hpp"

struct DBusMessage;
struct DBusConnection;

namespace dbus {

struct unref_message {
    void operator()(DBusMessage* message) const;
};
using message = std::unique_ptr<DBusMessage, unref_message>;

// One private connection to the session bus for the whole run.
class session {
public:
    // The session of this run; not connected() outside a Wayland session,
    // without libdbus-1, or without a bus that answers.
    static session& bus();

    [[nodiscard]] bool connected() const { return connection_ != nullptr; }
    [[nodiscard]] std::string unique_name() const;
    // The unique name that owns a well-known name now; empty when none does.
    std::string owner_of(const char* name);

    // A method call with string arguments; the reply, or null after an error
    // reply, a timeout or a broken connection. give_up bounds the wait.
    message call(const char* destination, const char* path, const char* interface, const char* method,
                 std::initializer_list<const char*> arguments, deadline::clock::time_point give_up)
    {
        bool unused = false;
        return call(destination, path, interface, method, arguments, give_up, unused);
    }
    // The same, telling whether the destination has no owner on the bus.
    message call(const char* destination, const char* path, const char* interface, const char* method,
                 std::initializer_list<const char*> arguments, deadline::clock::time_point give_up,
                 bool& no_such_destination);

    // The next method call addressed to this connection, or null once the
    // time is up.
    message next_call(deadline::clock::time_point give_up);
    void reply_empty(DBusMessage* call);

    // Following a desktop: one loop waits on fd() (the connection's socket)
    // and then calls read_arrived(), which reads what the socket holds without
    // waiting, and next_arrived() until it says null. A blocking call() may
    // queue messages too: they wait for next_arrived() as well. read_arrived()
    // is false once the bus has gone away.
    [[nodiscard]] int fd() const;
    bool read_arrived();
    // The same, waiting until something arrives or give_up.
    bool wait(deadline::clock::time_point give_up);
    message next_arrived();
    // Asks the bus for the signals that match rule.
    bool add_match(const std::string& rule, deadline::clock::time_point give_up);

    // Reading a reply or call: whether its signature is exactly this, and its
    // arguments.
    static bool signature_is(DBusMessage* m, const char* signature);
    static bool read_uint32(DBusMessage* m, std::uint32_t& value);
    static bool read_int32(DBusMessage* m, std::int32_t& value);
    static bool read_two_strings(DBusMessage* m, std::string_view& first, std::string_view& second);
    static bool read_three_strings(DBusMessage* m, std::string_view& first, std::string_view& second,
                                   std::string_view& third);
    // A property's value as Properties.Get replies: a variant holding a uint32.
    static bool read_variant_uint32(DBusMessage* m, std::uint32_t& value);
    static std::string_view sender(DBusMessage* m);
    static bool is_call(DBusMessage* m, const char* path, const char* interface, const char* method);
    static bool is_signal(DBusMessage* m, const char* path, const char* interface, const char* member);
    // The number the sending connection gave the message: each connection
    // numbers what it sends in order.
    static std::uint32_t serial(DBusMessage* m);

    session(const session&) = delete;
    session& operator=(const session&) = delete;
    session(session&&) = delete;
    session& operator=(session&&) = delete;
    ~session();

private:
    session();
    DBusConnection* connection_ = nullptr;
};

}  // namespace dbus
