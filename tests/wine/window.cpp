// Test fixture: a window that asks to be in the foreground.
//
// It prints its own process id once the window is shown and has been made
// the foreground window, then pumps messages until it is ended.
//
// With --wait-until-none it opens no window: it waits until no window has
// been in the foreground for a second, as a freshly started Wine session's
// own start-up windows come and go, and exits 0 then (1 if that never came).
//
// With --commands N it opens N windows (1 to 8), brings the first to the
// foreground, prints its process id, and then moves the focus as told on
// standard input, one command a line, each answered with one line once the
// window manager agrees ("failed" if it did not within 5 seconds):
//   front K   window K to the foreground              -> "front"
//   hide K    window K hidden                         -> "hidden"
//   close K   window K destroyed                      -> "closed"
// and exits at the end of its input. The focus is moved by the window's own
// process, as a user's click would: Wine moves it unreliably from outside.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_DESTROY && GetPropA(window, "fgpid_keep_running") == nullptr) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

void pump_messages()
{
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

// Pumps messages until done() holds, for 5 seconds at most; whether it came.
template <typename Condition>
bool pump_until(Condition done)
{
    for (int tries = 0; tries < 5000; ++tries) {
        pump_messages();
        if (done()) {
            return true;
        }
        Sleep(1);
    }
    return false;
}

HWND open_window(int x)
{
    HWND window = CreateWindowExA(0, "fgpid_test_window", "fgpid test window", WS_OVERLAPPEDWINDOW | WS_VISIBLE, x, 100,
                                  320, 200, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    if (window != nullptr) {
        ShowWindow(window, SW_SHOW);
        UpdateWindow(window);
    }
    return window;
}

// Brings window to the foreground and waits until the window manager agrees.
bool bring_to_front(HWND window)
{
    SetForegroundWindow(window);
    for (int tries = 0; tries < 500 && GetForegroundWindow() != window; ++tries) {
        pump_messages();
        Sleep(10);
        SetForegroundWindow(window);
    }
    return GetForegroundWindow() == window;
}

void answer(const char* line)
{
    std::puts(line);
    std::fflush(stdout);
}

// The commands as the reader thread hands them to the window thread.
enum command_code : WPARAM { front = 1, hide, close };
constexpr UINT command_message = WM_APP + 1;
constexpr UINT end_message = WM_APP + 2;
struct named_command {
    const char* name;
    command_code code;
};
constexpr std::array<named_command, 3> commands{{{"front", front}, {"hide", hide}, {"close", close}}};

DWORD WINAPI read_commands(void* window_thread)
{
    DWORD thread = *static_cast<DWORD*>(window_thread);
    std::array<char, 64> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), stdin) != nullptr) {
        char name[16] = {};
        int index = -1;
        if (std::sscanf(line.data(), "%15s %d", name, &index) != 2 || index < 0) {
            continue;
        }
        for (const auto& [known, code] : commands) {
            if (std::strcmp(name, known) == 0) {
                PostThreadMessageA(thread, command_message, code, index);
            }
        }
    }
    PostThreadMessageA(thread, end_message, 0, 0);
    return 0;
}

int follow_commands(int count)
{
    std::array<HWND, 8> windows{};
    if (count < 1 || count > static_cast<int>(windows.size())) {
        return 2;
    }
    for (int i = 0; i < count; ++i) {
        windows[i] = open_window(100 + 40 * i);
        if (windows[i] == nullptr) {
            return 3;
        }
        // Only the end of the input ends this mode, not a closed window.
        SetPropA(windows[i], "fgpid_keep_running", windows[i]);
    }
    if (!bring_to_front(windows[0])) {
        return 4;
    }

    // The reader thread must find the message queue there.
    pump_messages();
    DWORD window_thread = GetCurrentThreadId();
    HANDLE reader = CreateThread(nullptr, 0, read_commands, &window_thread, 0, nullptr);
    if (reader == nullptr) {
        return 5;
    }
    std::printf("%lu\n", GetCurrentProcessId());
    std::fflush(stdout);

    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0 && message.message != end_message) {
        if (message.message != command_message) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
            continue;
        }
        auto index = static_cast<int>(message.lParam);
        HWND window = index < count ? windows[index] : nullptr;
        if (window == nullptr) {
            answer("failed");
        } else if (message.wParam == front) {
            answer(bring_to_front(window) ? "front" : "failed");
        } else if (message.wParam == hide) {
            ShowWindow(window, SW_HIDE);
            answer(pump_until([&] { return GetForegroundWindow() != window; }) ? "hidden" : "failed");
        } else if (message.wParam == close) {
            DestroyWindow(window);
            windows[index] = nullptr;
            answer(pump_until([&] { return GetForegroundWindow() != window; }) ? "closed" : "failed");
        }
    }
    WaitForSingleObject(reader, 1000);
    CloseHandle(reader);
    return 0;
}

}  // namespace

int wait_until_none()
{
    int quiet_ticks = 0;
    for (int tries = 0; tries < 6000 && quiet_ticks < 100; ++tries) {
        quiet_ticks = GetForegroundWindow() == nullptr ? quiet_ticks + 1 : 0;
        Sleep(10);
    }
    return quiet_ticks >= 100 ? 0 : 1;
}

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--wait-until-none") == 0) {
        return wait_until_none();
    }

    WNDCLASSA window_class{};
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = GetModuleHandleA(nullptr);
    window_class.lpszClassName = "fgpid_test_window";
    if (RegisterClassA(&window_class) == 0) {
        return 2;
    }
    if (argc > 2 && std::strcmp(argv[1], "--commands") == 0) {
        return follow_commands(std::atoi(argv[2]));
    }

    HWND window = open_window(100);
    if (window == nullptr) {
        return 3;
    }
    // Wait until the window manager agrees, so the test asks only then.
    if (!bring_to_front(window)) {
        return 4;
    }
    std::printf("%lu\n", GetCurrentProcessId());
    std::fflush(stdout);

    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return 0;
}
