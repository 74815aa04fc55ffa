// One JSON reader for the desktops that answer in JSON (sway, Hyprland, niri).
//
// A SAX reader: the reply streams past a handler, nothing is built. It checks
// the whole text as JSON (UTF-8 included, nothing after the value) and stops
// at a nesting depth no real reply comes near.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace json {

constexpr std::size_t max_depth = 256;

struct scalar {
    enum class kind : std::uint8_t { null, boolean, string, unsigned_integer, other_number };
    kind what = kind::null;
    bool boolean = false;
    std::uint64_t unsigned_integer = 0;  // a non-negative integer, as written
    std::string_view string;
};

// A process id as the compositors send it: a whole number from 1 to
// 2^32-1; 0 for anything else (negative, fractional, a string, null, ...).
constexpr std::uint32_t pid_of(const scalar& v)
{
    return v.what == scalar::kind::unsigned_integer && v.unsigned_integer <= UINT32_MAX
               ? static_cast<std::uint32_t>(v.unsigned_integer)
               : 0;
}

// What the reader sees, in order. Depth counts the objects and arrays that
// are open: for start and end, the one starting or ending included; for a
// key or a value, the ones it is in (0 for a value that is the whole text).
// Returning false stops the reader.
class handler {
public:
    handler() = default;
    handler(const handler&) = delete;
    handler& operator=(const handler&) = delete;
    handler(handler&&) = delete;
    handler& operator=(handler&&) = delete;
    virtual ~handler() = default;

    virtual bool start(bool object, std::size_t depth) = 0;
    virtual bool end(bool object, std::size_t depth) = 0;
    virtual bool key(std::string_view name, std::size_t depth) = 0;
    virtual bool value(const scalar& v, std::size_t depth) = 0;
};

// Reads text: the reply followed by one NUL, changed in place (strings are
// decoded where they stand). Whether the reply is one well-formed JSON value
// that the handler read to its end.
bool read(std::span<char> text, handler& events);

}  // namespace json
