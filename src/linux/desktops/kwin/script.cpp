// The pieces of KWin's script that its question and its follower share.
#include "linux/desktops/kwin/script.hpp"

#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace kwin {

std::string call_back(std::string_view caller, std::string_view run)
{
    std::string text = "callDBus(";
    text += caller;
    text += ", \"";
    text += reply_path;
    text += "\", \"";
    text += reply_interface;
    text += "\", \"";
    text += reply_method;
    text += "\", ";
    text += run;
    text += ", window ? String(window.pid) : \"0\");\n";
    return text;
}

std::string quoted(std::string_view name)
{
    std::string text = "\"";
    text += name;
    text += '"';
    return text;
}

std::string plugin_name()
{
    std::array<unsigned char, 8> random{};
    if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
        return {};
    }
    std::string name = "fgpid-" + std::to_string(getpid()) + "-";
    constexpr std::string_view hex = "0123456789abcdef";
    for (unsigned char byte : random) {
        name += hex[byte >> 4U];
        name += hex[byte & 0xfU];
    }
    return name;
}

bool is_unique_name(std::string_view name)
{
    return name.size() > 1 && name[0] == ':' &&
           std::all_of(name.begin() + 1, name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

memfd::memfd(const std::string& text) : file_(memfd_create("fgpid-kwin-script", MFD_CLOEXEC))
{
    if (file_.valid() && write(file_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        file_.reset();
    }
}

std::string memfd::path() const
{
    return file_.valid() ? "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(file_.get())
                         : std::string();
}

loaded_script::loaded_script(dbus::session& bus, std::string plugin, bool within_run)
    : bus_(bus), plugin_(std::move(plugin)), within_run_(within_run)
{
}

loaded_script::~loaded_script()
{
    auto give_up = within_run_ ? deadline::at() : deadline::clock::now() + kept_for_unload;
    (void)bus_.call(service, "/Scripting", "org.kde.kwin.Scripting", "unloadScript", {plugin_.c_str()}, give_up);
}

bool load_and_start(dbus::session& bus, const std::string& path, const std::string& plugin,
                    deadline::clock::time_point give_up)
{
    dbus::message loaded = bus.call(service, "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                                    {path.c_str(), plugin.c_str()}, give_up);
    std::int32_t id = -1;
    return loaded && dbus::session::read_int32(loaded.get(), id) && id >= 0 &&
           static_cast<bool>(bus.call(service, "/Scripting", "org.kde.kwin.Scripting", "start", {}, give_up));
}

bool parse_pid(std::string_view text, std::uint32_t& pid)
{
    if (text.empty() || text.size() > 10 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    return error == std::errc() && end == text.data() + text.size();
}

bool is_callback(dbus::session& bus, DBusMessage* m, std::string_view kwin, std::string_view plugin,
                 std::string_view& text)
{
    std::string_view run;
    if (!dbus::session::is_call(m, reply_path, reply_interface, reply_method) || dbus::session::sender(m) != kwin ||
        !dbus::session::read_two_strings(m, run, text) || run != plugin) {
        return false;
    }
    bus.reply_empty(m);
    return true;
}

std::uint32_t pid_of(dbus::session& bus, const std::string& kwin, deadline::clock::time_point give_up)
{
    dbus::message reply = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetConnectionUnixProcessID", {kwin.c_str()}, give_up);
    std::uint32_t pid = 0;
    return reply && dbus::session::read_uint32(reply.get(), pid) ? pid : 0;
}

}  // namespace kwin
