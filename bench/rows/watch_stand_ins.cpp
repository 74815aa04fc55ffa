// What following Hyprland and niri costs fgpid-watch, on the tests'
// stand-ins of their sockets: from the moment the stand-in announces a
// focus change to the moment the line is readable (median and 99th
// percentile), the CPU time fgpid-watch spends per change, and what it
// spends and how often it wakes while nothing changes. Beside it, what a
// 1-second poll with fgpid costs: one run a second, whether or not anything
// changed.
//
//   fgpid_watch_bench FGPID_WATCH FGPID CHANGES IDLE_SECONDS
//
// Prints rows of a Markdown table (the header is bench/run's).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/event_stand_in.hpp"
#include "support/process.hpp"
#include "support/stream.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using strings = std::vector<std::string>;

// The CPU time a process has had so far, in nanoseconds: the scheduler's
// own count, finer than the clock ticks of /proc/PID/stat.
long long cpu_ns(pid_t pid)
{
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = 0;
    schedstat >> ns;
    return ns;
}

// How many times the process has been switched to: each a wake-up.
long long switches(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    long long all = 0;
    while (status >> word) {
        if (word == "voluntary_ctxt_switches:" || word == "nonvoluntary_ctxt_switches:") {
            long long n = 0;
            status >> n;
            all += n;
        }
    }
    return all;
}

struct figures {
    double median_ms = 0;
    double p99_ms = 0;
    double cpu_per_change_us = 0;
    double idle_cpu_ms = 0;
    long long idle_wakeups = 0;
    bool ok = false;
};

// Moves the focus changes times between two programs (each change makes a
// line), timing each from just before the stand-in announces it to the
// line; then sits idle.
figures measure(test::stream& watch, const std::function<bool(int)>& announce, int changes, int idle_seconds)
{
    figures f;
    // A few changes first, unmeasured: the first of anything pays for pages
    // and caches that the rest find warm.
    constexpr int warm_up = 20;
    std::vector<double> latencies;
    long long cpu_before = 0;
    for (int i = 0; i < warm_up + changes; ++i) {
        if (i == warm_up) {
            cpu_before = cpu_ns(watch.pid());
        }
        auto announced = clock_type::now();
        if (!announce(i)) {
            return f;
        }
        std::optional<std::string> line = watch.next_line(std::chrono::seconds(5));
        auto readable = clock_type::now();
        if (!line || *line != (i % 2 == 0 ? "200" : "100")) {
            (void)std::fprintf(stderr, "bench: change %d: got %s\n", i, line ? line->c_str() : "nothing");
            return f;
        }
        if (i >= warm_up) {
            latencies.push_back(std::chrono::duration<double, std::milli>(readable - announced).count());
        }
    }
    long long cpu_after = cpu_ns(watch.pid());
    // The last change's own way back to sleep is no idle wake-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    long long idle_cpu_before = cpu_ns(watch.pid());
    long long wakeups_before = switches(watch.pid());
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    f.idle_cpu_ms = static_cast<double>(cpu_ns(watch.pid()) - idle_cpu_before) / 1e6;
    f.idle_wakeups = switches(watch.pid()) - wakeups_before;
    std::sort(latencies.begin(), latencies.end());
    f.median_ms = latencies[latencies.size() / 2];
    f.p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    f.cpu_per_change_us = static_cast<double>(cpu_after - cpu_before) / 1e3 / changes;
    f.ok = true;
    return f;
}

// The mean CPU time (user and system) of one fgpid run in the environment.
double fgpid_run_cpu_us(const std::string& fgpid, const strings& env, int runs)
{
    strings environment = test::environment_with(env);
    std::vector<char*> envp;
    for (auto& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string program = fgpid;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    double total_us = 0;
    for (int i = 0; i < runs; ++i) {
        pid_t pid = 0;
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
            return 0;
        }
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        total_us += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    }
    posix_spawn_file_actions_destroy(&actions);
    return total_us / runs;
}

const char* verdict(bool met)
{
    return met ? "met" : "missed";
}

void print_rows(const char* desktop, const figures& f, double fgpid_us, int idle_seconds)
{
    if (!f.ok) {
        std::printf("| %s | fgpid-watch | failed | | | |\n", desktop);
        return;
    }
    double ratio = f.cpu_per_change_us / fgpid_us;
    std::printf("| %s | fgpid-watch | %.3f | %.3f (target 2 ms: %s) | %.1f, %.3fx one fgpid run (target below 1x: %s) "
                "| %.2f ms, %lld wake-ups (target none: %s) |\n",
                desktop, f.median_ms, f.p99_ms, verdict(f.p99_ms <= 2.0), f.cpu_per_change_us, ratio,
                verdict(ratio < 1.0), f.idle_cpu_ms, f.idle_wakeups, verdict(f.idle_wakeups == 0));
    std::printf("| %s | fgpid once a second | 500 (0 to 1000) | 990 | %.1f, one run | %.1f ms, %d runs |\n", desktop,
                fgpid_us, fgpid_us * idle_seconds / 1e3, idle_seconds);
}

// --- Hyprland ----------------------------------------------------------------

std::string hyprland_window(const std::string& address, int pid)
{
    return R"({"address":"0x)" + address + R"(","mapped":true,"hidden":false,"at":[10,10],"size":[1004,748],)"
           R"("workspace":{"id":1,"name":"1"},"floating":false,"monitor":0,"class":"foot","title":"~","pid":)" +
           std::to_string(pid) + R"(,"xwayland":false,"pinned":false,"fullscreen":0,"grouped":[],"tags":[]})";
}

void hyprland(const std::string& fgpid_watch, const std::string& fgpid, int changes, int idle_seconds)
{
    test::temp_dir runtime{"fgpid-bench-hypr"};
    const std::string folder = runtime.path() + "/hypr/bench";
    std::filesystem::create_directories(folder);
    const std::string first = "55d0c1c5e2a0";
    const std::string second = "55d0c1e11f40";
    test::request_socket requests(folder + "/.socket.sock", 14, hyprland_window(first, 100));
    test::event_socket events(folder + "/.socket2.sock");
    const strings env = {"SWAYSOCK", "NIRI_SOCKET", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR=" + runtime.path(),
                         "HYPRLAND_INSTANCE_SIGNATURE=bench"};
    figures f;
    {
        test::stream watch({{fgpid_watch}, env});
        if (events.accept() && watch.next_line() == std::optional<std::string>("100")) {
            f = measure(
                watch,
                [&](int i) {
                    const std::string& address = i % 2 == 0 ? second : first;
                    requests.answer_with(hyprland_window(address, i % 2 == 0 ? 200 : 100));
                    return events.push("activewindow>>foot,~\nactivewindowv2>>" + address + "\n");
                },
                changes, idle_seconds);
        }
    }
    print_rows("Hyprland stand-in", f, fgpid_run_cpu_us(fgpid, env, std::min(changes, 200)), idle_seconds);
}

// --- niri --------------------------------------------------------------------

std::string niri_window(int id, int pid, bool focused)
{
    return R"({"id":)" + std::to_string(id) + R"(,"title":"~","app_id":"foot","pid":)" + std::to_string(pid) +
           R"(,"workspace_id":1,"is_focused":)" + (focused ? "true" : "false") +
           R"(,"is_floating":false,"is_urgent":false,"layout":{"pos_in_scrolling_layout":[1,1],)"
           R"("tile_size":[1000.0,700.0],"window_size":[1000,700],"tile_pos_in_workspace_view":null,)"
           R"("window_offset_in_tile":[0.0,0.0]},"focus_timestamp":null})";
}

void niri(const std::string& fgpid_watch, const std::string& fgpid, int changes, int idle_seconds)
{
    test::temp_dir dir{"fgpid-bench-niri"};
    const std::string socket = dir.path() + "/niri.sock";
    const strings env = {"SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE", "DISPLAY", "WAYLAND_DISPLAY", "NIRI_SOCKET=" + socket};
    figures f;
    {
        test::event_socket stream(socket);
        test::stream watch({{fgpid_watch}, env});
        std::string state = "{\"Ok\":\"Handled\"}\n{\"WindowsChanged\":{\"windows\":[" + niri_window(1, 100, true) + "," +
                            niri_window(2, 200, false) + "]}}\n{\"ConfigLoaded\":{\"failed\":false}}\n";
        if (stream.accept() && !stream.request(14).empty() && stream.push(state) &&
            watch.next_line() == std::optional<std::string>("100")) {
            f = measure(
                watch,
                [&](int i) {
                    return stream.push("{\"WindowFocusChanged\":{\"id\":" + std::to_string(i % 2 == 0 ? 2 : 1) + "}}\n");
                },
                changes, idle_seconds);
        }
    }
    // fgpid asks niri one question on a connection of its own: a stand-in
    // that answers it, for the poll's row.
    std::string focused = "{\"Ok\":{\"FocusedWindow\":" + niri_window(1, 100, true) + "}}\n";
    double fgpid_us = 0;
    {
        // One connection a run: a stand-in per run, held open as niri does.
        int runs = std::min(changes, 200);
        double total = 0;
        for (int i = 0; i < runs; ++i) {
            test::event_socket answer(socket);
            std::thread serve([&answer, &focused] {
                if (answer.accept() && !answer.request(16).empty()) {
                    (void)answer.push(focused);
                }
                (void)answer.client_gone(std::chrono::seconds(5));
            });
            total += fgpid_run_cpu_us(fgpid, env, 1);
            serve.join();
        }
        fgpid_us = total / runs;
    }
    print_rows("niri stand-in", f, fgpid_us, idle_seconds);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        (void)std::fprintf(stderr, "usage: fgpid_watch_bench FGPID_WATCH FGPID CHANGES IDLE_SECONDS\n");
        return 2;
    }
    const std::string fgpid_watch = argv[1];
    const std::string fgpid = argv[2];
    int changes = std::max(2, static_cast<int>(std::strtol(argv[3], nullptr, 10)));
    int idle_seconds = std::max(1, static_cast<int>(std::strtol(argv[4], nullptr, 10)));
    hyprland(fgpid_watch, fgpid, changes, idle_seconds);
    niri(fgpid_watch, fgpid, changes, idle_seconds);
    return 0;
}
