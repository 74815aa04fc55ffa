// What fgpid costs on a compositor without an IPC of its own, against what
// the compositor's own answer costs: real headless labwc and phoc (the
// tests' sessions) with a native window in front, fgpid side by side with a
// bare client that binds the same globals and waits for their first done,
// and where the compositor hands out pidfds asks for one as fgpid does
// (bench/floors/toplevels_floor.cpp), run alternately as the session's user.
//
//   fgpid_bench_toplevels [--quick]     (in script/wayfire's root: script/wayfire bench)
//
// Prints markdown table rows: | desktop | command | median (ms) | ratio |.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/toplevels/toplevel_session.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

using clock_type = std::chrono::steady_clock;

// The wall time of one run, in ms, its output thrown away; a negative time
// if it did not exit with status want.
double time_run(const test::command& cmd, int want)
{
    std::vector<std::string> argv = cmd.argv;
    std::vector<std::string> env = test::environment_with(cmd.env);
    std::vector<char*> argv_pointers = test::exec_pointers(argv);
    std::vector<char*> env_pointers = test::exec_pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    auto started = clock_type::now();
    int failed = posix_spawnp(&pid, argv_pointers[0], &actions, nullptr, argv_pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (failed != 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    double ms = std::chrono::duration<double, std::milli>(clock_type::now() - started).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == want ? ms : -1;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

bool measure(test::toplevel_compositor which, int samples)
{
    test::toplevel_session session(which);
    if (!session.ready()) {
        std::fprintf(stderr, "bench: %s did not start: %s\n", test::toplevel_session::name(which),
                     session.problem().c_str());
        return false;
    }
    test::toplevel_window terminal = session.open_wayland_window();
    if (!session.becomes_active(terminal)) {
        std::fprintf(stderr, "bench: %s never activated the terminal\n", test::toplevel_session::name(which));
        return false;
    }
    // fgpid names the terminal where the compositor tells its pid (phoc), and
    // no window where it does not (labwc): either way it asks all it asks.
    bool tells_pid = which == test::toplevel_compositor::phoc;
    const test::command fgpid{test::toplevel_session::as_user({session.runnable(FGPID)}), session.env()};
    const test::command floor{test::toplevel_session::as_user({session.runnable(TOPLEVELS_FLOOR)}), session.env()};
    std::vector<double> own;
    std::vector<double> bare;
    for (int i = 0; i < samples; ++i) {
        double a = time_run(fgpid, tells_pid ? 0 : 1);
        double b = time_run(floor, 0);
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "bench: a run on %s failed\n", test::toplevel_session::name(which));
            return false;
        }
        own.push_back(a);
        bare.push_back(b);
    }
    const char* name = test::toplevel_session::name(which);
    std::printf("| %s | fgpid (a native window in front%s) | %.2f | |\n", name, tells_pid ? ", its pidfd" : "",
                median(own));
    std::printf("| %s | the same globals bound, their first done awaited%s (bare client) | %.2f | fgpid at %.2fx |\n",
                name, tells_pid ? ", a pidfd asked" : "", median(bare), median(own) / median(bare));
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    int samples = quick ? 20 : 300;
    bool all = true;
    for (auto which : {test::toplevel_compositor::labwc, test::toplevel_compositor::phoc}) {
        all = measure(which, samples) && all;
    }
    return all ? 0 : 1;
}
