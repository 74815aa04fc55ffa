// Windows: the window whose owner is the program the user sees (see
// shown_program.hpp for the rule).
#include "windows/shown_program.hpp"

#include <array>
#include <string_view>

namespace shown_program {

namespace {

// The frame host's frames, dwm.exe's ghosts, and a hosted app's own window.
constexpr std::wstring_view frame_class = L"ApplicationFrameWindow";
constexpr std::wstring_view ghost_class = L"Ghost";
constexpr const wchar_t* hosted_app_class = L"Windows.UI.Core.CoreWindow";

// A frame holds a few windows (its title bar, the app's); one whose children
// keep moving cannot keep the answer waiting on them.
constexpr int most_children_asked = 64;

// The app's window in frame: its first direct child of the app's class that
// another process than the frame's owns, or null for none. On Windows the
// app's window is a direct child of its frame, which FindWindowEx looks
// through alone; a CoreWindow of the frame host's own would name the frame
// host, whatever stands beside it.
HWND hosted_app_window(HWND frame)
{
    DWORD frame_owner = 0;
    if (GetWindowThreadProcessId(frame, &frame_owner) == 0) {
        return nullptr;
    }
    HWND child = nullptr;
    for (int asked = 0; asked < most_children_asked; ++asked) {
        child = FindWindowExW(frame, child, hosted_app_class, nullptr);
        if (child == nullptr) {
            return nullptr;
        }
        // A child gone meanwhile has no owner, and nothing is found after
        // it: no app for this instant.
        DWORD child_owner = 0;
        if (GetWindowThreadProcessId(child, &child_owner) != 0 && child_owner != frame_owner) {
            return child;
        }
    }
    return nullptr;
}

}  // namespace

window_kind kind_of(HWND window)
{
    if (window == nullptr) {
        return window_kind::own;
    }
    // Room for the longer name and more: a longer class name comes back cut
    // to the buffer, never as long as either name, so it matches neither.
    std::array<wchar_t, frame_class.size() + 2> name{};
    int length = GetClassNameW(window, name.data(), static_cast<int>(name.size()));
    if (length <= 0 || static_cast<std::size_t>(length) >= name.size()) {
        return window_kind::own;
    }
    const std::wstring_view class_name(name.data(), static_cast<std::size_t>(length));
    if (class_name == frame_class) {
        return window_kind::frame;
    }
    if (class_name == ghost_class) {
        return window_kind::ghost;
    }
    return window_kind::own;
}

HWND user32_hung_window(HWND ghost)
{
    using hung_window_from_ghost_window = HWND(WINAPI*)(HWND);
    // Looked up once, by the one thread that asks the window manager in
    // either program: plain statics, where a guarded one would link in the
    // C++ runtime's locking (and treble the size of fgpid.exe).
    static bool looked_up = false;
    static hung_window_from_ghost_window exported = nullptr;
    if (!looked_up) {
        looked_up = true;
        // Both programs import USER32, so it is loaded; a null module would
        // make GetProcAddress search the program itself.
        HMODULE user32 = GetModuleHandleW(L"user32.dll");
        FARPROC address = user32 != nullptr ? GetProcAddress(user32, "HungWindowFromGhostWindow") : nullptr;
        // GetProcAddress hands every export as one function type; this one
        // takes the ghost and returns the hung window. The cast goes through
        // void (*)(), which GCC knows as a cast between function types.
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
        exported = reinterpret_cast<hung_window_from_ghost_window>(reinterpret_cast<void (*)()>(address));
    }
    return exported != nullptr ? exported(ghost) : nullptr;
}

HWND shown_window(HWND window, window_kind kind, hung_window_query hung_window)
{
    HWND shown = nullptr;
    switch (kind) {
    case window_kind::frame:
        shown = hosted_app_window(window);
        break;
    case window_kind::ghost:
        shown = hung_window != nullptr ? hung_window(window) : nullptr;
        break;
    case window_kind::own:
        break;
    }
    return shown != nullptr ? shown : window;
}

}  // namespace shown_program
