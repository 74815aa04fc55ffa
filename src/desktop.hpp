// The two window-manager queries the report makes, under their Windows names.
//
// On Windows they are USER32's own. Elsewhere the desktop layer provides them
// with the same meaning: a null handle when no window is in the foreground,
// and an owner query that returns 0 when it cannot name the owning process.
#pragma once

#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#else

#include <cstdint>

struct desktop_window;
using HWND = desktop_window*;
using DWORD = std::uint32_t;

HWND GetForegroundWindow();
DWORD GetWindowThreadProcessId(HWND window, DWORD* process_id);

#endif
