#include "linux/wire/wayland.hpp"

#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <utility>

#include "linux/wire/ipc.hpp"

// What this file calls of libwayland-client, declared as the library
// declares it; found at run time, so that nothing of it is linked.
extern "C" {
using wl_log_func_t = void (*)(const char*, va_list);
wl_display* wl_display_connect_to_fd(int fd);
void wl_display_disconnect(wl_display* display);
int wl_display_get_fd(wl_display* display);
int wl_display_dispatch_pending(wl_display* display);
int wl_display_get_error(wl_display* display);
int wl_display_flush(wl_display* display);
int wl_display_prepare_read(wl_display* display);
void wl_display_cancel_read(wl_display* display);
int wl_display_read_events(wl_display* display);
void wl_proxy_marshal_array(wl_proxy* p, std::uint32_t opcode, wl_argument* args);
wl_proxy* wl_proxy_marshal_array_constructor_versioned(wl_proxy* proxy, std::uint32_t opcode, wl_argument* args,
                                                       const wl_interface* interface, std::uint32_t version);
void wl_proxy_destroy(wl_proxy* proxy);
int wl_proxy_add_listener(wl_proxy* proxy, void (**implementation)(), void* data);
std::uint32_t wl_proxy_get_version(wl_proxy* proxy);
void wl_log_set_handler_client(wl_log_func_t handler);
}

namespace wayland {

namespace {

// The field types come from the declarations above through decltype, which names a function
// without using it, so the linker needs no libwayland.
struct library {
    decltype(&::wl_display_connect_to_fd) connect_to_fd = nullptr;
    decltype(&::wl_display_disconnect) disconnect = nullptr;
    decltype(&::wl_display_get_fd) get_fd = nullptr;
    decltype(&::wl_display_dispatch_pending) dispatch_pending = nullptr;
    decltype(&::wl_display_get_error) get_error = nullptr;
    decltype(&::wl_display_flush) flush = nullptr;
    decltype(&::wl_display_prepare_read) prepare_read = nullptr;
    decltype(&::wl_display_cancel_read) cancel_read = nullptr;
    decltype(&::wl_display_read_events) read_events = nullptr;
    decltype(&::wl_proxy_marshal_array) marshal = nullptr;
    decltype(&::wl_proxy_marshal_array_constructor_versioned) marshal_constructor = nullptr;
    decltype(&::wl_proxy_destroy) destroy = nullptr;
    decltype(&::wl_proxy_add_listener) add_listener = nullptr;
    decltype(&::wl_proxy_get_version) get_version = nullptr;
};

// The pointer's type is deduced from the field it fills, so each call through it is checked
// against the declaration. The field is written even when the name is missing, with null.
template <typename Function>
bool find(void* handle, const char* name, Function*& into)
{
    into = reinterpret_cast<Function*>(dlsym(handle, name));
    return into != nullptr;
}

// libwayland tells of a protocol error on standard error, which fgpid
// never writes: the error is an answer, read from the display.
extern "C" void say_nothing(const char* /*format*/, va_list /*arguments*/) {}

// Loaded once, never unloaded (the run is short); null when it cannot be.
const library* load()
{
    static library lib;
    // A static's initialiser runs once, even with several threads, so a failure is remembered as
    // well and not tried again. A failed load may leave lib half filled, which no caller sees, as
    // load() then gives null.
    static bool loaded = [] {
        void* handle = dlopen("libwayland-client.so.0", RTLD_LAZY | RTLD_LOCAL);
        decltype(&::wl_log_set_handler_client) set_log_handler = nullptr;
        // The chain stops at the first name not found: a library without one of these functions
        // counts as no library.
        bool found = handle != nullptr && find(handle, "wl_display_connect_to_fd", lib.connect_to_fd) &&
                     find(handle, "wl_display_disconnect", lib.disconnect) &&
                     find(handle, "wl_display_get_fd", lib.get_fd) &&
                     find(handle, "wl_display_dispatch_pending", lib.dispatch_pending) &&
                     find(handle, "wl_display_get_error", lib.get_error) &&
                     find(handle, "wl_display_flush", lib.flush) &&
                     find(handle, "wl_display_prepare_read", lib.prepare_read) &&
                     find(handle, "wl_display_cancel_read", lib.cancel_read) &&
                     find(handle, "wl_display_read_events", lib.read_events) &&
                     find(handle, "wl_proxy_marshal_array", lib.marshal) &&
                     find(handle, "wl_proxy_marshal_array_constructor_versioned", lib.marshal_constructor) &&
                     find(handle, "wl_proxy_destroy", lib.destroy) &&
                     find(handle, "wl_proxy_add_listener", lib.add_listener) &&
                     find(handle, "wl_proxy_get_version", lib.get_version) &&
                     find(handle, "wl_log_set_handler_client", set_log_handler);
        if (found) {
            // Set here, before a display exists, because the handler belongs to the whole library
            // and not to one connection.
            set_log_handler(say_nothing);
        }
        return found;
    }();
    return loaded ? &lib : nullptr;
}

// Rounds up, so 0.3 ms left gives 1 and the callers may take 0 as time up. A moment already past
// gives 0 and not a negative number, with which poll would wait without end.
int milliseconds_until(deadline::clock::time_point give_up)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - deadline::clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool is_set(const char* variable)
{
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

// Where the compositor's socket is, as libwayland finds it: $WAYLAND_DISPLAY
// (a name in the runtime folder, or a path), else wayland-0. Empty when no
// runtime folder says where, and in an X11 session (DISPLAY set, no
// WAYLAND_DISPLAY): its desktop is the X server, and a wayland-0 there is
// another session's of the same user (one runtime folder per user, not per
// session: a Wayland login on another seat or VT, a nested compositor).
std::string socket_path()
{
    if (!is_set("WAYLAND_DISPLAY") && is_set("DISPLAY")) {
        return {};
    }
    const char* named = std::getenv("WAYLAND_DISPLAY");
    std::string display = named != nullptr && *named != '\0' ? named : "wayland-0";
    if (display.front() == '/') {
        return display;
    }
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (runtime_dir == nullptr || *runtime_dir != '/' || display == "." || display == ".." ||
        display.find('/') != std::string::npos) {
        return {};
    }
    return std::string(runtime_dir) + "/" + display;
}

// libwayland traces every message of a connection to standard error, which
// fgpid never writes, when WAYLAND_DEBUG asks for the client's ("1",
// "client") as the connection is made: the variable someone debugging the
// desktop set is not for fgpid's own connection. It is put back after, as
// it was.
wl_display* untraced_connection(const library& lib, int socket)
{
    const char* asked = std::getenv("WAYLAND_DEBUG");
    if (asked == nullptr) {
        return lib.connect_to_fd(socket);
    }
    std::string kept(asked);
    (void)unsetenv("WAYLAND_DEBUG");
    wl_display* display = lib.connect_to_fd(socket);
    (void)setenv("WAYLAND_DEBUG", kept.c_str(), 1);
    return display;
}

}  // namespace

// The source is left with a null proxy, for which reset() does nothing, so the proxy is destroyed
// once.
object::object(object&& other) noexcept
    : proxy_(std::exchange(other.proxy_, nullptr)), destructor_(other.destructor_)
{
}

object& object::operator=(object&& other) noexcept
{
    if (this != &other) {
        // Whatever this object held is destroyed first, or its proxy would leak. Moving onto
        // itself is left out above because this line would destroy the very proxy to be kept.
        reset();
        proxy_ = std::exchange(other.proxy_, nullptr);
        destructor_ = other.destructor_;
    }
    return *this;
}

void object::reset()
{
    if (proxy_ == nullptr) {
        return;
    }
    // A proxy that is not null was made by the library, so load() cannot give null here.
    const library* lib = load();
    // The request tells the compositor to drop its side, and destroy() frees only ours, so the
    // request goes first, while the proxy still exists. It carries no arguments, hence the null.
    if (destructor_ >= 0) {
        lib->marshal(proxy_, static_cast<std::uint32_t>(destructor_), nullptr);
    }
    lib->destroy(proxy_);
    proxy_ = nullptr;
}

bool object::listen(const void* listener, void* data) const
{
    // libwayland takes the table as an array of functions, each called with
    // the arguments of its event.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast,cppcoreguidelines-pro-type-reinterpret-cast)
    auto* table = reinterpret_cast<void (**)()>(const_cast<void*>(listener));
    // libwayland keeps the two pointers and copies nothing: the table and data must outlive the
    // proxy. A proxy takes one listener, and a second call fails.
    return load()->add_listener(proxy_, table, data) == 0;
}

void object::send(std::uint32_t opcode, wl_argument* arguments) const
{
    load()->marshal(proxy_, opcode, arguments);
}

namespace {

// A request of parent's that makes a new object, at parent's version or the one given.
object made_by(wl_proxy* parent, std::uint32_t opcode, wl_argument* arguments, const wl_interface& interface,
               int destructor, std::uint32_t version)
{
    const library* lib = load();
    // Version 0 stands for the parent's own, as an object made by another normally shares its
    // version. The proxy remembers it, and version() reads it back.
    std::uint32_t at = version != 0 ? version : lib->get_version(parent);
    return {lib->marshal_constructor(parent, opcode, arguments, &interface, at), destructor};
}

}  // namespace

object object::make(std::uint32_t opcode, wl_argument* arguments, const wl_interface& interface, int destructor,
                    std::uint32_t version) const
{
    return made_by(proxy_, opcode, arguments, interface, destructor, version);
}

std::uint32_t object::version() const
{
    return load()->get_version(proxy_);
}

// wl_argument is libwayland's union of every argument type: each request
// below fills in the members its signature names.
object bind(const object& registry, std::uint32_t name, const wl_interface& interface, std::uint32_t version,
            int destructor)
{
    // The signature is "usun": global name, interface name, version, new object. The fourth place
    // stays zero for libwayland to fill. The version goes both to the compositor and into the
    // proxy, so that the two sides agree.
    std::array<wl_argument, 4> arguments{};
    arguments[0].u = name;            // NOLINT(cppcoreguidelines-pro-type-union-access)
    arguments[1].s = interface.name;  // NOLINT(cppcoreguidelines-pro-type-union-access)
    arguments[2].u = version;         // NOLINT(cppcoreguidelines-pro-type-union-access)
    return registry.make(request::registry_bind, arguments.data(), interface, destructor, version);
}

object make_about(const object& parent, std::uint32_t opcode, const object& about, const wl_interface& interface,
                  int destructor, new_object at)
{
    std::array<wl_argument, 2> arguments{};
    // A proxy is libwayland's object with more after it; the new object's
    // place, beside it, libwayland fills in.
    std::size_t about_at = at == new_object::last ? 0 : 1;
    arguments.at(about_at).o = reinterpret_cast<wl_object*>(about.get());  // NOLINT(cppcoreguidelines-pro-type-union-access,cppcoreguidelines-pro-type-reinterpret-cast)
    return parent.make(opcode, arguments.data(), interface, destructor);
}

// The wrapper is what later sends the destructor request and frees the proxy; a proxy must be
// adopted once only.
object adopt(wl_proxy* proxy, int destructor)
{
    return {proxy, destructor};
}

std::unique_ptr<connection> connection::to_compositor()
{
    std::string path = socket_path();
    if (path.empty()) {
        return nullptr;
    }
    ipc::connection compositor(path);
    if (!compositor.open() || !ipc::peer_is_this_user(compositor.fd())) {
        return nullptr;
    }
    const library* lib = load();
    if (lib == nullptr) {
        return nullptr;
    }
    int socket = compositor.release();
    wl_display* display = untraced_connection(*lib, socket);
    if (display == nullptr) {
        (void)::close(socket);
        return nullptr;
    }
    return std::unique_ptr<connection>(new connection(display));  // NOLINT(cppcoreguidelines-owning-memory): private constructor
}

connection::~connection()
{
    load()->disconnect(display_);
}

int connection::fd() const
{
    return load()->get_fd(display_);
}

// The display is the connection's first object, wl_display.
wl_proxy* connection::display_object() const
{
    // In libwayland the display structure begins with its proxy, so one address serves for both.
    return reinterpret_cast<wl_proxy*>(display_);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

std::uint32_t connection::compositor_pid() const
{
    return ipc::peer_pid(fd());
}

object connection::registry()
{
    // The single zeroed argument is the new object's place. Neither the registry nor the callback
    // below has a destructor request, hence -1.
    std::array<wl_argument, 1> arguments{};
    return made_by(display_object(), request::display_get_registry, arguments.data(), registry_interface, -1, 1);
}

// The caller must set the listener before the next dispatch: a done event that finds none is
// dropped.
object connection::sync()
{
    std::array<wl_argument, 1> arguments{};
    return made_by(display_object(), request::display_sync, arguments.data(), callback_interface, -1, 1);
}

bool connection::flush(deadline::clock::time_point give_up)
{
    const library* lib = load();
    while (lib->flush(display_) < 0) {
        // EAGAIN means that the socket's buffer is full. What did not fit stays queued, and the
        // loop tries again once there is room.
        if (errno != EAGAIN) {
            return false;
        }
        pollfd writable{fd(), POLLOUT, 0};
        // Worked out anew each round, so that several waits together still keep to the one
        // deadline.
        int timeout = milliseconds_until(give_up);
        if (timeout == 0 || poll(&writable, 1, timeout) <= 0) {
            return false;
        }
    }
    return true;
}

bool connection::dispatch_once(deadline::clock::time_point give_up)
{
    const library* lib = load();
    // Fails while events already read are still queued. They are handled first, or poll would wait
    // for bytes that have long arrived. Once it succeeds, a read is announced, and each way out
    // must either read or cancel.
    while (lib->prepare_read(display_) != 0) {
        if (lib->dispatch_pending(display_) < 0) {
            return false;
        }
    }
    // Sent before the wait, since the awaited answer may be to a request that is still queued.
    if (!flush(give_up)) {
        lib->cancel_read(display_);
        return false;
    }
    pollfd readable{fd(), POLLIN, 0};
    int timeout = milliseconds_until(give_up);
    if (timeout == 0 || poll(&readable, 1, timeout) <= 0) {
        lib->cancel_read(display_);
        return false;
    }
    // read_events only queues the events and ends the announced read, even when it fails;
    // dispatch_pending then calls the listeners. A message that came in part calls none, and
    // dispatch_until goes round again.
    return lib->read_events(display_) == 0 && lib->dispatch_pending(display_) >= 0 && lib->get_error(display_) == 0;
}

bool connection::dispatch_arrived()
{
    const library* lib = load();
    while (lib->prepare_read(display_) != 0) {
        if (lib->dispatch_pending(display_) < 0) {
            return false;
        }
    }
    // What is in the socket now, without waiting: libwayland reads it
    // without blocking.
    // Requests the events already queued made (COSMIC's handle for a new
    // toplevel) go out too.
    pollfd readable{fd(), POLLIN, 0};
    if (poll(&readable, 1, 0) <= 0) {
        lib->cancel_read(display_);
        return lib->get_error(display_) == 0 && (readable.revents & (POLLHUP | POLLERR)) == 0 &&
               flush(deadline::at());
    }
    return lib->read_events(display_) == 0 && lib->dispatch_pending(display_) >= 0 &&
           flush(deadline::at()) && lib->get_error(display_) == 0;
}

bool is_utf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        // The first byte's leading ones give the length: 110 two, 1110 three, 11110 four. A
        // continuation byte or anything from 0xF8 up gives 0 and is refused.
        std::size_t length = byte < 0x80U ? 1 : (byte >> 5U) == 0x6U ? 2 : (byte >> 4U) == 0xEU ? 3 : (byte >> 3U) == 0x1EU ? 4 : 0;
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        // The mask keeps the first byte's payload, 0x0F for three bytes. E2 82 AC gives 0x2, then
        // 0x82, then 0x20AC.
        std::uint32_t code = length == 1 ? byte : byte & (0x7FU >> length);
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0U) != 0x80U) {
                return false;
            }
            code = (code << 6U) | (next & 0x3FU);
        }
        // The shortest form alone, no surrogates, nothing past U+10FFFF.
        std::uint32_t shortest = length == 1 ? 0 : length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        // C0 80 decodes to 0, below 0x80, and is refused as overlong; ED A0 80 decodes to 0xD800,
        // a surrogate.
        if (code < shortest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace wayland
