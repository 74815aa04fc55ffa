// The two window-manager queries the report makes, under their Windows names,
// and the window between them whose owner is the program the user sees.
//
// On Windows the queries are USER32's own. Elsewhere the desktop layer
// provides them with the same meaning: a null handle when no window is in the
// foreground, and an owner query that returns 0 when it cannot name the
// owning process.
#pragma once

#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "windows/shown_program.hpp"

// A Store app's frame names the app, a hung window's ghost the hung window;
// any other window costs one class name.
inline HWND shown_window(HWND window)
{
    return shown_program::shown_window(window, shown_program::kind_of(window));
}

#else

#include <cstdint>

struct desktop_window;
using HWND = desktop_window*;
using DWORD = std::uint32_t;

HWND GetForegroundWindow();
DWORD GetWindowThreadProcessId(HWND window, DWORD* process_id);

// The desktop layer's foreground window is already the program the user sees
// (for an X window that xwayland-satellite hosts on niri, the X server's).
inline HWND shown_window(HWND window)
{
    return window;
}

#endif
