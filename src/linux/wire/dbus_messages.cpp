// The messages and their arguments (dbus.hpp): a message's lifetime, and
// reading a reply, a call or a signal: its signature, its arguments, who
// sent it and what it answers. The arguments are the sender's: each is read
// only once the signature (and a variant's own type) says what it is.
#include "linux/wire/dbus.hpp"

#include <dbus/dbus.h>

#include <cstdint>
#include <string_view>

#include "linux/wire/dbus_library.hpp"

namespace dbus {

// Gives back the one reference that a dbus::message holds. unique_ptr skips the deleter when it
// holds null, so an empty message does not get here.
void unref_message::operator()(DBusMessage* message) const
{
    load()->message_unref(message);
}

// The whole signature must match, not just its start: "u" accepts one uint32 and refuses "uu" or
// "us".
bool session::signature_is(DBusMessage* m, const char* signature)
{
    return load()->has_signature(m, signature) != 0;
}

// On false, value keeps what the caller had in it; the readers below leave their outputs alone in
// the same way.
bool session::read_uint32(DBusMessage* m, std::uint32_t& value)
{
    // get_args fills this in when it fails, and its destructor frees it on each way out.
    error failure(*load());
    dbus_uint32_t read = 0;
    if (!signature_is(m, "u") || load()->get_args(m, &failure.value, DBUS_TYPE_UINT32, &read, DBUS_TYPE_INVALID) == 0) {
        return false;
    }
    value = read;
    return true;
}

// The signature keeps signed and unsigned apart: a uint32 argument ("u") is refused here, not
// reinterpreted.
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

// The views point into the message's own memory, with nothing copied: they hold only as long as
// the caller keeps m.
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

// The signature of such a reply is "v" whatever the variant holds, so the type inside needs a
// check of its own: a variant holding a string passes the first test and fails the second.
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
    // get_basic writes as many bytes as the value's own type takes, without knowing the
    // destination: only the type check above makes four bytes enough.
    lib.iter_get_basic(&inside, &read);
    value = read;
    return true;
}

namespace {

// The value of the entry under key in a reply that is exactly a
// dictionary of variants (a{sv}), in value: its type, DBUS_TYPE_INVALID
// when there is none. The signature says every entry is a string and a
// variant; the variant's own type is for the caller to check.
int dict_entry(DBusMessage* m, std::string_view key, DBusMessageIter& value)
{
    const library& lib = *load();
    DBusMessageIter top{};
    DBusMessageIter entries{};
    if (!session::signature_is(m, "a{sv}") || lib.iter_init(m, &top) == 0) {
        return DBUS_TYPE_INVALID;
    }
    lib.iter_recurse(&top, &entries);
    constexpr int most_entries = 1000;  // what an answer of GNOME Shell's holds is a few dozen
    for (int seen = 0; seen < most_entries && lib.iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY;
         ++seen, lib.iter_next(&entries)) {
        DBusMessageIter entry{};
        lib.iter_recurse(&entries, &entry);
        const char* name = nullptr;
        lib.iter_get_basic(&entry, static_cast<void*>(&name));
        if (name != nullptr && key == name && lib.iter_next(&entry) != 0) {
            lib.iter_recurse(&entry, &value);
            return lib.iter_get_arg_type(&value);
        }
    }
    return DBUS_TYPE_INVALID;
}

}  // namespace

bool session::read_dict_double(DBusMessage* m, std::string_view key, double& value)
{
    DBusMessageIter inside{};
    if (dict_entry(m, key, inside) != DBUS_TYPE_DOUBLE) {
        return false;
    }
    double read = 0;
    load()->iter_get_basic(&inside, &read);
    value = read;
    return true;
}

bool session::read_dict_bool(DBusMessage* m, std::string_view key, bool& value)
{
    DBusMessageIter inside{};
    if (dict_entry(m, key, inside) != DBUS_TYPE_BOOLEAN) {
        return false;
    }
    dbus_bool_t read = FALSE;
    load()->iter_get_basic(&inside, &read);
    value = read != FALSE;
    return true;
}

bool session::read_dict_string(DBusMessage* m, std::string_view key, std::string_view& value)
{
    DBusMessageIter inside{};
    if (dict_entry(m, key, inside) != DBUS_TYPE_STRING) {
        return false;
    }
    const char* read = nullptr;
    load()->iter_get_basic(&inside, static_cast<void*>(&read));
    if (read == nullptr) {
        return false;
    }
    value = read;
    return true;
}

// Empty when the message carries no sender; otherwise a view into m, good only while m lives.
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
    // Zero is ruled out first, since send() returns it for a question that never left and libdbus
    // gives it as the reply serial of a message that answers nothing: the two would match. An
    // error counts as an answer too; is_error tells it apart.
    return question != 0 && (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) &&
           load()->get_reply_serial(m) == question;
}

bool session::is_error(DBusMessage* m)
{
    return load()->get_type(m) == DBUS_MESSAGE_TYPE_ERROR;
}

}  // namespace dbus
