// RapidJSON's SAX reader, in place: header-only, and it allocates nothing
// for in-place strings.
//
// The text is checked as UTF-8 in a pass of its own before RapidJSON reads
// it: RapidJSON's own check goes through every byte of every string one at a
// time, which took half the read of a large sway tree; replies are ASCII but
// for the odd title, and the pass skips ASCII eight bytes at a time and hands
// every other sequence to RapidJSON's validator.
#include "linux/wire/json.hpp"

#include <rapidjson/reader.h>

#include <cstring>

namespace json {

namespace {

// Whether text is UTF-8 throughout (no overlong forms, no surrogates,
// nothing beyond U+10FFFF). text is followed by a NUL, which ends a sequence
// cut short.
bool utf8(std::string_view text)
{
    constexpr std::uint64_t high_bits = 0x8080808080808080U;
    struct discard {
        void Put(char /*c*/) {}
    } sink;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        std::uint64_t word = 0;
        if (end - p >= static_cast<std::ptrdiff_t>(sizeof word)) {
            std::memcpy(&word, p, sizeof word);
            if ((word & high_bits) == 0) {
                p += sizeof word;
                continue;
            }
        }
        if (static_cast<unsigned char>(*p) < 0x80U) {
            ++p;
            continue;
        }
        rapidjson::StringStream sequence(p);
        if (!rapidjson::UTF8<char>::Validate(sequence, sink)) {
            return false;
        }
        p = sequence.src_;
    }
    return true;
}

// RapidJSON's handler interface on top of ours, with the depth bound.
class bounded_events {
public:
    using Ch = char;
    using size_type = rapidjson::SizeType;

    explicit bounded_events(handler& events) : events_(events) {}

    bool Null() { return value({}); }
    bool Bool(bool b)
    {
        scalar v;
        v.what = scalar::kind::boolean;
        v.boolean = b;
        return value(v);
    }
    bool Int(int i) { return i >= 0 ? Uint64(static_cast<std::uint64_t>(i)) : other_number(); }
    bool Uint(unsigned u) { return Uint64(u); }
    bool Int64(std::int64_t i) { return i >= 0 ? Uint64(static_cast<std::uint64_t>(i)) : other_number(); }
    bool Uint64(std::uint64_t u)
    {
        scalar v;
        v.what = scalar::kind::unsigned_integer;
        v.unsigned_integer = u;
        return value(v);
    }
    bool Double(double /*d*/) { return other_number(); }
    bool RawNumber(const Ch* /*text*/, size_type /*length*/, bool /*copy*/) { return other_number(); }
    bool String(const Ch* text, size_type length, bool /*copy*/)
    {
        scalar v;
        v.what = scalar::kind::string;
        v.string = std::string_view(text, length);
        return value(v);
    }
    bool Key(const Ch* text, size_type length, bool /*copy*/)
    {
        return events_.key(std::string_view(text, length), depth_);
    }
    bool StartObject() { return open(true); }
    bool EndObject(size_type /*members*/) { return events_.end(true, depth_--); }
    bool StartArray() { return open(false); }
    bool EndArray(size_type /*elements*/) { return events_.end(false, depth_--); }

private:
    bool value(const scalar& v) { return events_.value(v, depth_); }
    bool other_number()
    {
        scalar v;
        v.what = scalar::kind::other_number;
        return value(v);
    }
    bool open(bool object)
    {
        if (depth_ == max_depth) {
            return false;  // deeper than any real reply
        }
        return events_.start(object, ++depth_);
    }

    handler& events_;
    std::size_t depth_ = 0;
};

}  // namespace

bool read(std::span<char> text, handler& events)
{
    // The in-place stream reads up to a NUL: the text must end in one, and
    // one inside the reply would pass for its end.
    std::string_view reply(text.data(), text.empty() ? 0 : text.size() - 1);
    if (text.empty() || text.back() != '\0' || reply.find('\0') != std::string_view::npos || !utf8(reply)) {
        return false;
    }
    rapidjson::InsituStringStream stream(text.data());
    bounded_events bounded(events);
    rapidjson::Reader reader;
    return !reader.Parse<rapidjson::kParseInsituFlag>(stream, bounded).IsError();
}

}  // namespace json
