// RapidJSON's SAX reader, in place: several times faster than the replies
// take to arrive, header-only, and it allocates nothing for in-place strings.
#include "json.hpp"

#include <rapidjson/reader.h>

namespace json {

namespace {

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
    if (text.empty() || text.back() != '\0' || reply.find('\0') != std::string_view::npos) {
        return false;
    }
    rapidjson::InsituStringStream stream(text.data());
    bounded_events bounded(events);
    rapidjson::Reader reader;
    constexpr unsigned flags = rapidjson::kParseInsituFlag | rapidjson::kParseValidateEncodingFlag;
    return !reader.Parse<flags>(stream, bounded).IsError();
}

}  // namespace json
