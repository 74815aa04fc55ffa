// The session bus, for the desktops that answer only there (KWin, GNOME Shell).
//
// libdbus-1 is loaded at run time, on first use, and only in a Wayland
// session: linked in, it and the libraries it pulls would load on every run,
// X11 and sway included, and cost more than an X11 run itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/deadline.hpp"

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
    // The unique name that owns a well-known name now; empty when none does
    // (the bus says so). Nothing when the bus did not answer by give_up,
    // answered nonsense or went away: a bus slow to answer has not said
    // that no one owns the name.
    std::optional<std::string> owner_of(const char* name, deadline::clock::time_point give_up);

    // A method call with string arguments; the reply, or null after an error
    // reply, a timeout or a broken connection. give_up bounds the wait.
    message call(const char* destination, const char* path, const char* interface, const char* method,
                 std::initializer_list<const char*> arguments, deadline::clock::time_point give_up)
    {
        bool unused = false;
        return call(destination, path, interface, method, arguments, give_up, unused);
    }
    // The same, telling whether the bus said that no one owns the
    // destination's name: not an error of the destination's own (it is
    // there), a wait that ran out or a broken connection.
    message call(const char* destination, const char* path, const char* interface, const char* method,
                 std::initializer_list<const char*> arguments, deadline::clock::time_point give_up,
                 bool& no_such_destination);

    // The same call sent without waiting for its reply, which arrives with
    // the other messages (is_reply_to); its serial, 0 when it cannot be sent.
    std::uint32_t send(const char* destination, const char* path, const char* interface, const char* method,
                       std::initializer_list<const char*> arguments);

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
    // Hands each message that has arrived to handle, in order, while it
    // says true; whether it said true to all.
    bool handle_arrived(const std::function<bool(DBusMessage*)>& handle);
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
    // An entry of a dictionary of variants (a reply that is exactly a{sv}):
    // the value under key, of this type. False when there is no such key, or
    // its value is of another type. A string is the message's: it lives as
    // long as m.
    static bool read_dict_double(DBusMessage* m, std::string_view key, double& value);
    static bool read_dict_bool(DBusMessage* m, std::string_view key, bool& value);
    static bool read_dict_string(DBusMessage* m, std::string_view key, std::string_view& value);
    static std::string_view sender(DBusMessage* m);
    static bool is_call(DBusMessage* m, const char* path, const char* interface, const char* method);
    static bool is_signal(DBusMessage* m, const char* path, const char* interface, const char* member);
    // The number the sending connection gave the message: each connection
    // numbers what it sends in order.
    static std::uint32_t serial(DBusMessage* m);
    // Whether m is the reply, or the error, to the question sent with this serial.
    static bool is_reply_to(DBusMessage* m, std::uint32_t question);
    static bool is_error(DBusMessage* m);

    session(const session&) = delete;
    session& operator=(const session&) = delete;
    session(session&&) = delete;
    session& operator=(session&&) = delete;
    ~session();

private:
    session();
    DBusConnection* connection_ = nullptr;
};

// The owner of a well-known name (a desktop's), followed: the bus's own
// NameOwnerChanged signals tell when it changes hands.
class name_owner {
public:
    // Asks the bus for the name's changes of owner, then for its owner,
    // so that no change falls between the two, each answered by give_up.
    // Whether the bus took the match and named the owner; owner() is then
    // the owner, empty when none.
    bool follow(session& bus, const char* name, deadline::clock::time_point give_up);
    // The unique name that owns it now, empty when none does.
    [[nodiscard]] const std::string& owner() const { return owner_; }
    // Whether m is the bus telling that the owner followed has let the name
    // go; owner() is then the next, empty when none took it.
    bool lost_in(DBusMessage* m);

private:
    std::string name_;
    std::string owner_;
};

}  // namespace dbus
