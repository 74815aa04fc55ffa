#include "common/deadline.hpp"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>

namespace deadline {

namespace {

clock::time_point end_of_run;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
volatile sig_atomic_t say_no_active_window = 1;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// Runs in a signal handler: write(2) and the exit system call are safe
// there, and nothing has gone to standard output yet (the watchdog is
// stopped before the line). The system call itself, not _exit(): a runtime
// that hooks _exit (a sanitizer's leak check, say) would run its own code
// here, in the middle of whatever the run was doing.
extern "C" void run_out_of_time(int /*signal*/)
{
    constexpr char message[] = "No active window\n";
    if (say_no_active_window != 0) {
        [[maybe_unused]] ssize_t written = write(STDOUT_FILENO, message, sizeof message - 1);
    }
    syscall(SYS_exit_group, 1);
}

}  // namespace

void start(last_words words, std::chrono::milliseconds round)
{
    end_of_run = clock::now() + round;
    say_no_active_window = words == last_words::no_active_window ? 1 : 0;

    struct sigaction action {};
    action.sa_handler = run_out_of_time;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    // A blocked signal is inherited across exec: the caller's mask must not
    // switch the watchdog off.
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);

    using std::chrono::microseconds;
    auto usec = std::chrono::duration_cast<microseconds>(round).count();
    itimerval timer{};
    timer.it_value.tv_sec = static_cast<time_t>(usec / 1'000'000);
    timer.it_value.tv_usec = static_cast<suseconds_t>(usec % 1'000'000);
    setitimer(ITIMER_REAL, &timer, nullptr);
}

void stop()
{
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
}

clock::time_point at()
{
    return end_of_run;
}

}  // namespace deadline
