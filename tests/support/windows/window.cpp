// Test fixture: a window that asks to be in the foreground.
//
// It prints its own process id once the window is shown and has been made
// the foreground window, then pumps messages until it is ended.
//
// With --wait-until-none it waits until no window has been in the
// foreground for a second, as a freshly started Wine session's own start-up
// windows come and go, prints "none" then and stays until its standard
// input ends (exit 0), so that the session's desktop process stays too (it
// prints which window held the foreground and exits 1 if none never came);
// it opens a window only to take the foreground from the desktop window.
//
// With --commands N it opens N windows (1 to 8), brings the first to the
// foreground, prints its process id, and then moves the focus as told on
// standard input, one command a line, each answered with one line once the
// window manager agrees ("failed" if it did not within 5 seconds):
//   front K   window K to the foreground              -> "front"
//   hide K    window K hidden                         -> "hidden"
//   close K   window K destroyed                      -> "closed"
//   handle K  window K's handle, in decimal           -> "65636"
//   child K   a child of class --child-class made in window K -> "child"
//   attach K H  window K made a child of the window with handle H, another
//             program's, and shown                    -> "attached"
// and exits at the end of its input. The focus is moved by the window's own
// process, as a user's click would: Wine moves it unreliably from outside.
//
// With --churn it keeps making and destroying a window (a child, shown as it
// is made, of a hidden window of its own) without pause, prints its process
// id once it has begun, and exits at the end of its input.
//
// The windows are of class fgpid_test_window, or of the class --class NAME
// names (ApplicationFrameWindow for a stand-in frame host, Ghost, the
// Windows.UI.Core.CoreWindow of a stand-in hosted app). With --parent H
// they are made as children of the window with handle H, another program's,
// and none is brought to the foreground; with --hidden they are made hidden,
// for attach, and none is brought to the foreground either.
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

// How the windows of this program are made (see the top).
struct window_options {
    const char* class_name = "fgpid_test_window";
    const char* child_class = "fgpid_test_child";
    HWND parent = nullptr;
    bool hidden = false;
};

bool register_class(const char* name)
{
    WNDCLASSA window_class{};
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = GetModuleHandleA(nullptr);
    window_class.lpszClassName = name;
    return RegisterClassA(&window_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HWND open_window(int x, const window_options& options = {})
{
    if (!register_class(options.class_name)) {
        return nullptr;
    }
    if (options.parent != nullptr) {
        return CreateWindowExA(0, options.class_name, "fgpid test child", WS_CHILD | WS_VISIBLE, 0, 0, 100, 100,
                               options.parent, nullptr, GetModuleHandleA(nullptr), nullptr);
    }
    DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | (options.hidden ? 0 : WS_VISIBLE);
    HWND window = CreateWindowExA(0, options.class_name, "fgpid test window", style, x, 100, 320, 200, nullptr, nullptr,
                                  GetModuleHandleA(nullptr), nullptr);
    if (window != nullptr && !options.hidden) {
        ShowWindow(window, SW_SHOW);
        UpdateWindow(window);
    }
    return window;
}

// A child of the given class in window.
HWND open_child(HWND window, const char* class_name)
{
    if (!register_class(class_name)) {
        return nullptr;
    }
    return CreateWindowExA(0, class_name, "fgpid test child", WS_CHILD | WS_VISIBLE, 0, 0, 100, 100, window, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
}

// Window made a child of parent, another program's window, and shown there.
bool attach(HWND window, HWND parent)
{
    // A top-level window turns child before it moves, as SetParent asks.
    auto style = static_cast<DWORD>(GetWindowLongA(window, GWL_STYLE));
    SetWindowLongA(window, GWL_STYLE, static_cast<LONG>((style & ~(WS_POPUP | WS_OVERLAPPEDWINDOW)) | WS_CHILD));
    if (SetParent(window, parent) == nullptr) {
        return false;
    }
    SetWindowPos(window, nullptr, 0, 0, 100, 100, SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED | SWP_SHOWWINDOW);
    return GetAncestor(window, GA_PARENT) == parent;
}

HWND handle_from(unsigned long value)
{
    return reinterpret_cast<HWND>(static_cast<UINT_PTR>(value));  // NOLINT(performance-no-int-to-ptr)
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

// The commands as the reader thread hands them to the window thread: the
// command and the window's index in wParam, a handle argument in lParam.
enum command_code : WPARAM { front = 1, hide, close, handle, child, attach_to };
constexpr UINT command_message = WM_APP + 1;
constexpr UINT end_message = WM_APP + 2;
struct named_command {
    const char* name;
    command_code code;
};
constexpr std::array<named_command, 6> commands{{{"front", front},
                                                 {"hide", hide},
                                                 {"close", close},
                                                 {"handle", handle},
                                                 {"child", child},
                                                 {"attach", attach_to}}};

DWORD WINAPI read_commands(void* window_thread)
{
    DWORD thread = *static_cast<DWORD*>(window_thread);
    std::array<char, 64> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), stdin) != nullptr) {
        char name[16] = {};
        int index = -1;
        unsigned long argument = 0;
        if (std::sscanf(line.data(), "%15s %d %lu", name, &index, &argument) < 2 || index < 0 || index > 255) {
            continue;
        }
        for (const auto& [known, code] : commands) {
            if (std::strcmp(name, known) == 0) {
                PostThreadMessageA(thread, command_message, (code << 8) | static_cast<WPARAM>(index),
                                   static_cast<LPARAM>(argument));
            }
        }
    }
    PostThreadMessageA(thread, end_message, 0, 0);
    return 0;
}

int follow_commands(int count, const window_options& options)
{
    std::array<HWND, 8> windows{};
    if (count < 1 || count > static_cast<int>(windows.size())) {
        return 2;
    }
    for (int i = 0; i < count; ++i) {
        windows[i] = open_window(100 + 40 * i, options);
        if (windows[i] == nullptr) {
            return 3;
        }
        // Only the end of the input ends this mode, not a closed window.
        SetPropA(windows[i], "fgpid_keep_running", windows[i]);
    }
    if (options.parent == nullptr && !options.hidden && !bring_to_front(windows[0])) {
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
        WPARAM code = message.wParam >> 8;
        auto index = static_cast<int>(message.wParam & 0xff);
        HWND window = index < count ? windows[index] : nullptr;
        if (window == nullptr) {
            answer("failed");
        } else if (code == front) {
            answer(bring_to_front(window) ? "front" : "failed");
        } else if (code == hide) {
            ShowWindow(window, SW_HIDE);
            answer(pump_until([&] { return GetForegroundWindow() != window; }) ? "hidden" : "failed");
        } else if (code == close) {
            DestroyWindow(window);
            windows[index] = nullptr;
            answer(pump_until([&] { return GetForegroundWindow() != window; }) ? "closed" : "failed");
        } else if (code == handle) {
            std::printf("%lu\n", static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(window)));
            std::fflush(stdout);
        } else if (code == child) {
            answer(open_child(window, options.child_class) != nullptr ? "child" : "failed");
        } else if (code == attach_to) {
            answer(attach(window, handle_from(static_cast<unsigned long>(message.lParam))) ? "attached" : "failed");
        }
    }
    WaitForSingleObject(reader, 1000);
    CloseHandle(reader);
    return 0;
}

// The thread of --churn: windows made and destroyed without pause, the
// event it is handed set once the first has been made.
DWORD WINAPI churn_windows(void* begun)
{
    HWND holder = open_window(100, {.hidden = true});
    if (holder == nullptr || DestroyWindow(open_child(holder, "fgpid_test_churned")) == FALSE) {
        return 1;
    }
    SetEvent(begun);
    for (;;) {
        DestroyWindow(open_child(holder, "fgpid_test_churned"));
        pump_messages();
    }
}

int churn()
{
    HANDLE begun = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = begun != nullptr ? CreateThread(nullptr, 0, churn_windows, begun, 0, nullptr) : nullptr;
    if (thread == nullptr || WaitForSingleObject(begun, 5000) != WAIT_OBJECT_0) {
        return 3;
    }
    std::printf("%lu\n", GetCurrentProcessId());
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    CloseHandle(thread);
    CloseHandle(begun);
    return 0;
}

}  // namespace

int wait_until_none()
{
    // Bounded in time, not in tries, and well inside the test's own minute:
    // on a loaded machine each try takes longer than its 10 ms.
    constexpr ULONGLONG give_up_after_ms = 40000;
    const ULONGLONG started = GetTickCount64();
    int quiet_ticks = 0;
    HWND last = nullptr;
    // Asked first, it has Wine start its desktop process now, which hands
    // the foreground to the desktop window (see below), and not in the
    // middle of a test.
    const HWND desktop = GetDesktopWindow();
    bool cleared = false;
    while (quiet_ticks < 100 && GetTickCount64() - started < give_up_after_ms) {
        last = GetForegroundWindow();
        quiet_ticks = last == nullptr ? quiet_ticks + 1 : 0;
        // Wine hands the foreground to the desktop window when its desktop
        // process starts, and leaves it there until a window in front goes:
        // wineboot's own ("the configuration is being updated") does that,
        // unless the desktop starts after it, as on a busy machine. A window
        // of ours brought to the front and closed does the same.
        if (last != nullptr && last == desktop && !cleared) {
            HWND passing = open_window(100);
            if (passing != nullptr) {
                (void)bring_to_front(passing);
                DestroyWindow(passing);
            }
            cleared = true;
        }
        Sleep(10);
    }
    if (quiet_ticks >= 100) {
        // Wine ends the desktop process (explorer.exe /desktop) a few
        // seconds after its last program has gone, and the next program
        // with a window starts it again, which hands the foreground to the
        // desktop window: under load after that program's own window came
        // to the front. Staying here keeps the one desktop process for the
        // whole session, as a user's session always has one.
        answer("none");
        while (std::fgetc(stdin) != EOF) {
        }
        return 0;
    }
    // Which window held the foreground, for the test's failure message.
    std::array<char, 256> class_name{};
    DWORD owner = 0;
    if (last != nullptr) {
        (void)GetClassNameA(last, class_name.data(), static_cast<int>(class_name.size()));
        (void)GetWindowThreadProcessId(last, &owner);
    }
    std::printf("the foreground held by a window of class \"%s\" of process %lu\n", class_name.data(), owner);
    return 1;
}

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--wait-until-none") == 0) {
        return wait_until_none();
    }
    if (argc > 1 && std::strcmp(argv[1], "--churn") == 0) {
        return churn();
    }

    if (argc > 2 && std::strcmp(argv[1], "--commands") == 0) {
        window_options options;
        for (int i = 3; i < argc; ++i) {
            bool has_value = i + 1 < argc;
            if (std::strcmp(argv[i], "--class") == 0 && has_value) {
                options.class_name = argv[++i];
            } else if (std::strcmp(argv[i], "--child-class") == 0 && has_value) {
                options.child_class = argv[++i];
            } else if (std::strcmp(argv[i], "--parent") == 0 && has_value) {
                options.parent = handle_from(std::strtoul(argv[++i], nullptr, 10));
            } else if (std::strcmp(argv[i], "--hidden") == 0) {
                options.hidden = true;
            } else {
                return 2;
            }
        }
        return follow_commands(std::atoi(argv[2]), options);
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
