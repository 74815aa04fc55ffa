// What following KDE Plasma and GNOME costs: fgpid-watch against a real
// headless KWin and GNOME Shell (the tests' sessions), side by side with
// polling fgpid once a second.
//
//   fgpid_bench_watch_dbus [--quick]
//
// Per desktop: the latency from a focus change to the watch's line (median
// and 99th percentile), the CPU time per change of the watch and of the
// compositor, their CPU time over idle seconds, and the compositor's CPU
// time per hour of watching, by the watch and by a 1-second poll. Prints
// markdown table rows: | desktop | measure | value | note |.
//
// The focus is moved the cheapest way each desktop offers a test: on KWin,
// between two XWayland windows, by the request a pager sends (the watch
// then asks the X server too, as for every X window); on GNOME, between two
// native windows, by the tests' helper extension over the bus. The change
// counts from just before the request.
#include <dbus/dbus.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/dbus/desktop_session.hpp"
#include "support/process.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// The CPU time of a process so far, all its threads, in ms: the
// scheduler's own count, in ns (the clock ticks of /proc/PID/stat are too
// coarse for a change that costs a fraction of a millisecond).
double cpu_ms(pid_t pid)
{
    double ns = 0;
    std::error_code failed;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", failed)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double on_cpu = 0;
        if (schedstat >> on_cpu) {
            ns += on_cpu;
        }
    }
    return ns / 1e6;
}

std::string fixed(double value, int digits = 2)
{
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(digits);
    text << value;
    return text.str();
}

void row(const std::string& desktop, const std::string& what, const std::string& value, const std::string& note = "")
{
    std::printf("| %s | %s | %s | %s |\n", desktop.c_str(), what.c_str(), value.c_str(), note.c_str());
    std::fflush(stdout);
}

struct measured {
    std::vector<double> latency_ms;
    double watch_cpu_per_change = 0;
    double compositor_cpu_per_change = 0;
    double compositor_cpu_per_unwatched_change = 0;
    double watch_idle_cpu = 0;
    double compositor_idle_cpu = 0;
    double compositor_cpu_per_poll = 0;
    int wrong_lines = 0;
};

// Moves the focus to one of two targets; the line that says so.
using mover = std::function<bool(int target)>;

measured measure(test::bus_session& session, pid_t compositor, const mover& move, const std::string expected[2],
                 int changes, std::chrono::seconds idle, int polls)
{
    measured m;
    // What the compositor spends on its own, idle, is taken off the figures
    // below (a headless GNOME Shell keeps repainting).
    double compositor_start = cpu_ms(compositor);
    test::sleep_for(idle);
    m.compositor_idle_cpu = cpu_ms(compositor) - compositor_start;
    const double idle_per_s = m.compositor_idle_cpu / static_cast<double>(idle.count());

    test::background watch({{FGPID_WATCH}, session.env()});
    if (watch.read_line(std::chrono::seconds(5)).empty()) {
        m.wrong_lines = -1;
        return m;
    }
    // Idle, watched: the watch's own CPU time.
    double watch_before = cpu_ms(watch.pid());
    test::sleep_for(idle);
    m.watch_idle_cpu = cpu_ms(watch.pid()) - watch_before;

    watch_before = cpu_ms(watch.pid());
    double compositor_before = cpu_ms(compositor);
    auto changes_start = clock_type::now();
    for (int change = 0; change < changes; ++change) {
        int target = change % 2;
        auto start = clock_type::now();
        if (!move(target)) {
            ++m.wrong_lines;
            continue;
        }
        std::string line = watch.read_line(std::chrono::seconds(5));
        auto took = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
        if (line != expected[target]) {
            ++m.wrong_lines;
        }
        m.latency_ms.push_back(took);
    }
    double changed_for = std::chrono::duration<double>(clock_type::now() - changes_start).count();
    m.watch_cpu_per_change = (cpu_ms(watch.pid()) - watch_before) / changes;
    m.compositor_cpu_per_change = (cpu_ms(compositor) - compositor_before - idle_per_s * changed_for) / changes;
    watch.stop();

    // The same changes at the same pace with no watch to tell (its script
    // gone with it): what the change itself costs the compositor.
    test::sleep_for(std::chrono::seconds(1));
    compositor_before = cpu_ms(compositor);
    auto unwatched_start = clock_type::now();
    for (std::size_t change = 0; change < m.latency_ms.size(); ++change) {
        auto start = clock_type::now();
        (void)move(static_cast<int>(change % 2));
        std::this_thread::sleep_until(start + std::chrono::duration<double, std::milli>(m.latency_ms[change]));
    }
    double unwatched_for = std::chrono::duration<double>(clock_type::now() - unwatched_start).count();
    m.compositor_cpu_per_unwatched_change =
        (cpu_ms(compositor) - compositor_before - idle_per_s * unwatched_for) / static_cast<double>(changes);

    // fgpid's cost to the compositor, one run at a time; what the
    // compositor spends idle over as long is taken off.
    auto poll_start = clock_type::now();
    compositor_before = cpu_ms(compositor);
    for (int poll = 0; poll < polls; ++poll) {
        (void)test::run({{FGPID}, session.env()});
    }
    double polled_for = std::chrono::duration<double>(clock_type::now() - poll_start).count();
    m.compositor_cpu_per_poll = std::max(0.0, cpu_ms(compositor) - compositor_before - idle_per_s * polled_for) / polls;
    return m;
}

void report(const std::string& desktop, const std::string& how, measured m, std::chrono::seconds idle)
{
    if (m.wrong_lines < 0 || m.latency_ms.empty()) {
        row(desktop, "fgpid-watch", "did not start");
        return;
    }
    std::sort(m.latency_ms.begin(), m.latency_ms.end());
    double median = m.latency_ms[m.latency_ms.size() / 2];
    double p99 = m.latency_ms[std::min(m.latency_ms.size() - 1, m.latency_ms.size() * 99 / 100)];
    row(desktop, "fgpid-watch: focus change to line, median / 99th percentile (ms)",
        fixed(median) + " / " + fixed(p99),
        std::to_string(m.latency_ms.size()) + " changes, " + how + "; wrong lines: " + std::to_string(m.wrong_lines));
    row(desktop, "CPU per change: watch / compositor watched / compositor unwatched (ms)",
        fixed(m.watch_cpu_per_change, 3) + " / " + fixed(m.compositor_cpu_per_change, 3) + " / " +
            fixed(m.compositor_cpu_per_unwatched_change, 3),
        "compositor: " + fixed(m.compositor_cpu_per_poll, 3) + " ms per fgpid run; beyond its idle");
    row(desktop, "CPU over " + std::to_string(idle.count()) + " idle seconds: watch / compositor (ms)",
        fixed(m.watch_idle_cpu, 3) + " / " + fixed(m.compositor_idle_cpu), "");
    // An hour of watching: the poll runs fgpid 3,600 times; the watch costs the
    // compositor its changes alone (here: one a minute).
    double poll_hour_s = m.compositor_cpu_per_poll * 3600 / 1000;
    double watch_hour_s =
        std::max(0.0, m.compositor_cpu_per_change - m.compositor_cpu_per_unwatched_change) * 60 / 1000;
    row(desktop, "compositor's CPU per hour: fgpid every second / fgpid-watch, a change a minute (s)",
        fixed(poll_hour_s, 3) + " / " + fixed(watch_hour_s, 3),
        watch_hour_s > 0 ? "poll at " + fixed(poll_hour_s / watch_hour_s, 0) + "x"
                         : "the watch's share is below what this run can tell");
}

// The X server of the session, for the pager's request.
class x_connection {
public:
    explicit x_connection(const test::strings& env)
    {
        for (const std::string& setting : env) {
            if (setting.rfind("DISPLAY=", 0) == 0) {
                connection_ = xcb_connect(setting.substr(8).c_str(), nullptr);
            }
        }
        if (connection_ != nullptr && xcb_connection_has_error(connection_) == 0) {
            root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
            auto cookie = xcb_intern_atom(connection_, 0, 18, "_NET_ACTIVE_WINDOW");
            xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection_, cookie, nullptr);
            active_ = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
            free(reply);
        }
    }
    ~x_connection()
    {
        if (connection_ != nullptr) {
            xcb_disconnect(connection_);
        }
    }
    x_connection(const x_connection&) = delete;
    x_connection& operator=(const x_connection&) = delete;
    x_connection(x_connection&&) = delete;
    x_connection& operator=(x_connection&&) = delete;

    bool ask_active(xcb_window_t window)
    {
        if (active_ == XCB_ATOM_NONE) {
            return false;
        }
        xcb_client_message_event_t request{};
        request.response_type = XCB_CLIENT_MESSAGE;
        request.format = 32;
        request.window = window;
        request.type = active_;
        request.data.data32[0] = 2;
        xcb_send_event(connection_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&request));
        return xcb_flush(connection_) > 0;
    }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    xcb_atom_t active_ = XCB_ATOM_NONE;
};

// The session bus of the GNOME session, for the tests' helper extension.
class bus_connection {
public:
    explicit bus_connection(const test::strings& env)
    {
        for (const std::string& setting : env) {
            if (setting.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) {
                connection_ = dbus_connection_open_private(setting.substr(25).c_str(), nullptr);
            }
        }
        if (connection_ != nullptr && dbus_bus_register(connection_, nullptr) == 0) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
            connection_ = nullptr;
        }
    }
    ~bus_connection()
    {
        if (connection_ != nullptr) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
        }
    }
    bus_connection(const bus_connection&) = delete;
    bus_connection& operator=(const bus_connection&) = delete;
    bus_connection(bus_connection&&) = delete;
    bus_connection& operator=(bus_connection&&) = delete;

    bool focus(const std::string& pid)
    {
        if (connection_ == nullptr) {
            return false;
        }
        DBusMessage* call = dbus_message_new_method_call("org.gnome.Shell", "/io/github/fgpid/Tests",
                                                         "io.github.fgpid.Tests", "Focus");
        const char* text = pid.c_str();
        dbus_message_append_args(call, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection_, call, 5000, nullptr);
        dbus_message_unref(call);
        if (reply == nullptr) {
            return false;
        }
        dbus_message_unref(reply);
        return true;
    }

private:
    DBusConnection* connection_ = nullptr;
};

}  // namespace

int main(int argc, char** argv)
{
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    const int changes = quick ? 50 : 1000;
    const int polls = quick ? 20 : 200;
    const auto idle = std::chrono::seconds(quick ? 2 : 10);

    {
        test::kwin_session kde;
        if (!kde.ready()) {
            row("KDE Plasma", "fgpid-watch", "KWin did not start");
        } else {
            std::string windows[2];
            std::string pids[2];
            for (int i = 0; i < 2; ++i) {
                pids[i] = kde.open_x_window(X11_CLIENT, {"--pid", "self", "--machine", "self"}, &windows[i]);
            }
            (void)kde.fgpid_once_it_says(FGPID, pids[1] + "\n");
            x_connection x(kde.env());
            mover move = [&](int target) {
                return x.ask_active(static_cast<xcb_window_t>(std::stoul(windows[target])));
            };
            report("KDE Plasma", "XWayland windows", measure(kde, kde.compositor_pid(), move, pids, changes, idle, polls),
                   idle);
        }
    }
    {
        test::installed_gnome_extension extension;
        test::gnome_shell_session gnome(extension.data_dir(), true);
        if (!gnome.ready()) {
            row("GNOME", "fgpid-watch", "GNOME Shell did not start");
        } else {
            std::string pids[2];
            for (auto& pid : pids) {
                pid = gnome.open_wayland_window();
                (void)gnome.fgpid_once_it_says(FGPID, pid + "\n");
            }
            // GNOME Shell settles for a while after start-up: measured after.
            test::sleep_for(std::chrono::seconds(3));
            bus_connection bus(gnome.env());
            mover move = [&](int target) { return bus.focus(pids[target]); };
            report("GNOME", "native windows", measure(gnome, gnome.shell_pid(), move, pids, changes, idle, polls),
                   idle);
        }
    }
    return 0;
}
