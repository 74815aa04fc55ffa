// A desktop of the test's choosing in place of the real one.
//
// FGPID_FAKE_DESKTOP describes it: "none" (no foreground window), or
// "WINDOW PID THREAD": the foreground handle, the pid the owner query stores
// and the thread id it returns (0: the query fails and stores nothing).
// Each query is logged to FGPID_FAKE_LOG, one line per call.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/foreground_queries.hpp"

namespace {

struct fake {
    std::uintptr_t window = 0;
    DWORD pid = 0;
    DWORD thread = 0;
};

fake read_fake()
{
    fake f;
    const char* spec = std::getenv("FGPID_FAKE_DESKTOP");
    if (spec != nullptr) {
        // NOLINTNEXTLINE(cert-err34-c): a malformed spec leaves the fields at 0, which the tests never rely on.
        (void)std::sscanf(spec, "%" SCNxPTR " %" SCNu32 " %" SCNu32, &f.window, &f.pid, &f.thread);
    }
    return f;
}

void log_call(const char* line)
{
    const char* path = std::getenv("FGPID_FAKE_LOG");
    if (path == nullptr) {
        return;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> log(std::fopen(path, "a"), std::fclose);
    if (log) {
        (void)std::fputs(line, log.get());
    }
}

}  // namespace

HWND GetForegroundWindow()
{
    log_call("foreground\n");
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a handle is an opaque number here.
    return reinterpret_cast<HWND>(read_fake().window);
}

// cppcheck-suppress constParameterPointer ; USER32's signature, whose handle is not const
DWORD GetWindowThreadProcessId(HWND window, DWORD* process_id)
{
    char line[64];
    (void)std::snprintf(line, sizeof line, "owner %" PRIxPTR "\n", reinterpret_cast<std::uintptr_t>(window));
    log_call(line);
    fake f = read_fake();
    if (f.thread != 0) {
        *process_id = f.pid;
    }
    return f.thread;
}
