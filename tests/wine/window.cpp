// Test fixture: a window that asks to be in the foreground.
//
// It prints its own process id once the window is shown and has been made
// the foreground window, then pumps messages until it is ended.
//
// With --wait-until-none it opens no window: it waits until no window has
// been in the foreground for a second, as a freshly started Wine session's
// own start-up windows come and go, and exits 0 then (1 if that never came).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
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
    HWND window = CreateWindowExA(0, window_class.lpszClassName, "fgpid test window", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                  100, 100, 320, 200, nullptr, nullptr, window_class.hInstance, nullptr);
    if (window == nullptr) {
        return 3;
    }
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
    SetForegroundWindow(window);

    // Wait until the window manager agrees, so the test asks only then.
    for (int tries = 0; tries < 500 && GetForegroundWindow() != window; ++tries) {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageA(&message);
        }
        Sleep(10);
        SetForegroundWindow(window);
    }
    if (GetForegroundWindow() != window) {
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
