// The Wayland side of the compositors that have no IPC of their own: a
// client connection through libwayland-client, loaded at run time (an X11
// session never loads it), with every wait bounded, and the protocol
// objects fgpid makes on it (wayland_protocols.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/deadline.hpp"
#include "linux/wire/wayland_protocols.hpp"

struct wl_display;
struct wl_proxy;

namespace wayland {

// A protocol object of this connection, destroyed with its destructor
// request (if it has one) when its owner goes.
class object {
public:
    object() = default;
    object(wl_proxy* proxy, int destructor) : proxy_(proxy), destructor_(destructor) {}
    ~object() { reset(); }
    object(object&& other) noexcept;
    object& operator=(object&& other) noexcept;
    object(const object&) = delete;
    object& operator=(const object&) = delete;

    [[nodiscard]] wl_proxy* get() const { return proxy_; }
    explicit operator bool() const { return proxy_ != nullptr; }
    void reset();

    // Events go to listener (a table of functions in the interface's event
    // order), called with data.
    bool listen(const void* listener, void* data) const;
    // A request without a new object.
    void send(std::uint32_t opcode, wl_argument* arguments) const;
    // A request that makes a new object of the interface, at this object's
    // version or the one given.
    [[nodiscard]] object make(std::uint32_t opcode, wl_argument* arguments, const wl_interface& interface,
                              int destructor, std::uint32_t version = 0) const;
    [[nodiscard]] std::uint32_t version() const;

private:
    wl_proxy* proxy_ = nullptr;
    int destructor_ = -1;  // its destructor request's opcode, -1 for none
};

// Takes ownership of a proxy libwayland made for an event's new object.
object adopt(wl_proxy* proxy, int destructor);
// The registry's bind: the global of that name, as an object of the interface.
object bind(const object& registry, std::uint32_t name, const wl_interface& interface, std::uint32_t version,
            int destructor);
// A request of parent's that makes a new object about another: its
// signature "on" (the other object, then the new one), or "no".
enum class new_object : std::uint8_t { last, first };
object make_about(const object& parent, std::uint32_t opcode, const object& about, const wl_interface& interface,
                  int destructor, new_object at = new_object::last);

class connection {
public:
    // The compositor of $WAYLAND_DISPLAY (or wayland-0, where DISPLAY is
    // not set either) in the runtime folder, if its socket is this user's
    // and accepts; null when not. The library is loaded only once a socket
    // accepts.
    static std::unique_ptr<connection> to_compositor();
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    connection(connection&&) = delete;
    connection& operator=(connection&&) = delete;

    [[nodiscard]] int fd() const;
    // The pid of the compositor's process (SO_PEERCRED): 0 if not told.
    [[nodiscard]] std::uint32_t compositor_pid() const;
    // The registry, asked for once.
    object registry();
    // A callback whose done event comes once the compositor has handled
    // everything sent before it.
    object sync();
    // Sends what is queued and handles what arrives until done() says so,
    // the time is up, or the connection fails: whether done() said so.
    template <typename Done>
    bool dispatch_until(Done done, deadline::clock::time_point give_up)
    {
        while (!done()) {
            if (!dispatch_once(give_up)) {
                return done();
            }
        }
        return true;
    }
    // Handles what has arrived, without waiting: false once the
    // connection failed (the compositor gone, or a protocol error).
    bool dispatch_arrived();

private:
    explicit connection(wl_display* display) : display_(display) {}
    [[nodiscard]] wl_proxy* display_object() const;
    bool dispatch_once(deadline::clock::time_point give_up);
    bool flush(deadline::clock::time_point give_up);

    wl_display* display_;
};

// Whether text is UTF-8, as every Wayland string must be.
bool is_utf8(std::string_view text);

}  // namespace wayland
