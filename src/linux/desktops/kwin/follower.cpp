// Following KWin (kwin.cpp asks it once): a script KWin keeps running,
// which calls back on each change of the active window, and beside it the
// X server of $DISPLAY for the X windows.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "linux/desktops/desktops.hpp"
#include "linux/desktops/kwin/script.hpp"
#include "linux/wire/dbus.hpp"

namespace kwin {

namespace {

// The script the watch keeps loaded. KWin announces a switch between two
// windows as "no window" and then the new one, in one go: the script
// answers each announcement only once KWin's event loop has come round
// again, after a round trip to the bus, and then names the window active by
// then, once per window. That round trip asks whether the watch is still on
// the bus: a watch that was killed cannot unload its script, so the script
// unloads itself at the next change.
std::string watch_script_for(std::string_view caller, std::string_view plugin)
{
    std::string text = "const caller = " + quoted(caller) + ";\nconst run = " + quoted(plugin) + ";\n";
    text += "const activated = workspace.windowActivated !== undefined ? workspace.windowActivated"
            " : workspace.clientActivated;\n"
            "function active() {\n"
            "    return workspace.activeWindow !== undefined ? workspace.activeWindow : workspace.activeClient;\n"
            "}\n"
            "let told;\n"
            "function tell() {\n"
            "    callDBus(\"org.freedesktop.DBus\", \"/org/freedesktop/DBus\", \"org.freedesktop.DBus\","
            " \"NameHasOwner\", caller, function (watching) {\n"
            "        if (!watching) {\n"
            "            activated.disconnect(tell);\n"
            "            callDBus(\"org.kde.KWin\", \"/Scripting\", \"org.kde.kwin.Scripting\", \"unloadScript\", run);\n"
            "            return;\n"
            "        }\n"
            "        const window = active();\n"
            "        if (window === told) {\n"
            "            return;\n"
            "        }\n"
            "        told = window;\n"
            "        ";
    text += call_back("caller", "run");
    text += "    });\n"
            "}\n"
            "activated.connect(tell);\n"
            "tell();\n";
    return text;
}

// Following KWin: its script calls back on each change, and the X server
// is followed beside it, since the two move in either order in a switch to
// or from an X window: each change of either is judged with the last
// window KWin named.
class follower final : public desktop::follower {
public:
    follower(x11::server& x_server, dbus::session& bus, dbus::name_owner kwin, std::string plugin,
             const std::string& script)
        : x_server_(x_server), bus_(bus), kwin_(std::move(kwin)), plugin_(std::move(plugin)),
          script_(std::make_unique<memfd>(script))
    {
    }

    // Loads and starts the script, and waits for its first call.
    bool start(const desktop::sink& answers)
    {
        std::string path = script_->path();
        if (path.empty()) {
            return false;
        }
        auto give_up = std::min(deadline::clock::now() + patience, deadline::at() - kept_for_unload);
        unload_ = std::make_unique<loaded_script>(bus_, plugin_, false);
        if (!load_and_start(bus_, path, plugin_, give_up)) {
            return false;
        }
        while (!told_) {
            if (!handle_arrived(answers) || (!told_ && !bus_.wait(give_up))) {
                return false;
            }
        }
        script_.reset();  // KWin has read it
        return true;
    }

    // Follows the X server as well, where there is one.
    void follow_x_server() { x_followed_ = std::make_unique<x11::followed_beside>(x_server_, bus_.fd()); }

    [[nodiscard]] int fd() const override { return x_followed_ ? x_followed_->fd() : bus_.fd(); }

    bool read(const desktop::sink& answers) override
    {
        read_x_server(answers);
        if (!bus_.read_arrived() || !handle_arrived(answers)) {
            return false;
        }
        // The questions on the way let X events that came meanwhile wait in
        // libxcb, not on the socket the wait watches: looked at again.
        read_x_server(answers);
        return true;
    }

private:
    // Every message that has arrived: false once KWin is gone.
    bool handle_arrived(const desktop::sink& answers)
    {
        return bus_.handle_arrived([&](DBusMessage* m) { return handle(m, answers); });
    }

    bool handle(DBusMessage* m, const desktop::sink& answers)
    {
        if (kwin_.lost_in(m)) {
            return false;  // a KWin that takes over has none of this run's script
        }
        std::string_view text;
        if (!is_callback(bus_, m, kwin_.owner(), plugin_, text)) {
            return true;  // not this run's script
        }
        std::uint32_t pid = 0;
        if (!parse_pid(text, pid)) {
            return false;  // this run's own script makes no sense
        }
        told_ = true;
        said_ = pid;
        x11::active_window x = x_server_.active();
        x_window_named_ = x11::same_window(x, said_);
        answers(judged(x, said_, [this] { return kwin_pid(); }));
        return true;
    }

    // A change of the X server's alone. Once it has named the X window KWin
    // named, its naming none is a state of a switch (the focus moving on
    // before the hint, say), not a Wayland window: KWin has said nothing
    // new, and says so when the window in front changes.
    desktop::answer judged_again(const x11::active_window& x)
    {
        if (x.window == 0 && x_window_named_) {
            return desktop::nothing_focused_passing;
        }
        x_window_named_ = x_window_named_ || x11::same_window(x, said_);
        return judged(x, said_, [this] { return kwin_pid(); });
    }

    // What the X server's changes come to, once KWin has named a window.
    void read_x_server(const desktop::sink& answers)
    {
        if (x_followed_) {
            x_followed_->read([this, &answers](const x11::active_window& x) {
                if (told_) {
                    answers(judged_again(x));
                }
            });
        }
    }

    // KWin's own pid, asked once, when first needed.
    std::uint32_t kwin_pid()
    {
        if (!kwin_pid_) {
            kwin_pid_ = pid_of(bus_, kwin_.owner(), deadline::clock::now() + patience);
        }
        return *kwin_pid_;
    }

    x11::server& x_server_;
    dbus::session& bus_;
    dbus::name_owner kwin_;
    std::optional<std::uint32_t> kwin_pid_;
    std::string plugin_;
    std::unique_ptr<memfd> script_;
    std::unique_ptr<loaded_script> unload_;
    bool told_ = false;
    std::uint32_t said_ = 0;        // the pid of the window KWin named last
    bool x_window_named_ = false;   // the X server has named that window since
    std::unique_ptr<x11::followed_beside> x_followed_;
};

}  // namespace

desktop::followed follow_focus(x11::server& x_server, const desktop::sink& answers)
{
    dbus::session& bus = dbus::session::bus();
    if (!bus.connected()) {
        return desktop::not_here_to_follow();
    }
    auto give_up = std::min(deadline::clock::now() + patience, deadline::at() - kept_for_unload);
    // As for fgpid: a bus that did not answer is no first answer, not the
    // next desktop's turn.
    std::optional<std::string> owner = bus.owner_of(service, give_up);
    if (!owner) {
        answers(desktop::nothing_focused);
        return desktop::answered_only();
    }
    std::string kwin = std::move(*owner);
    if (kwin.empty()) {
        return desktop::not_here_to_follow();
    }
    std::string caller = bus.unique_name();
    std::string plugin = plugin_name();
    // KWin followed from here on, and asked again: its going away at any
    // time after this is seen.
    dbus::name_owner followed;
    if (!followed.follow(bus, service, give_up) || followed.owner() != kwin || !is_unique_name(caller) ||
        plugin.empty()) {
        answers(desktop::nothing_focused);
        return desktop::answered_only();
    }
    auto following =
        std::make_unique<follower>(x_server, bus, std::move(followed), plugin, watch_script_for(caller, plugin));
    following->follow_x_server();  // before the script names a window: no change falls between
    if (!following->start(answers)) {
        answers(desktop::nothing_focused);
        return desktop::answered_only();
    }
    return desktop::following_by(std::move(following));
}

}  // namespace kwin
