// What each Linux desktop says when asked about the focused window, and the
// one function each desktop file offers. linux.cpp decides whom to ask first.
#pragma once

#include <cstdint>

namespace desktop {

struct answer {
    enum class kind : std::uint8_t {
        not_here,         // nothing of this desktop answered: ask the next one
        nothing_focused,  // it answered: no window has the focus (or it answered badly)
        owner,            // value: the desktop's own record of the owning client's pid
        x_window,         // an XWayland window: the X server knows its owner (value: its id,
                          // 0 for the one the X server itself names active)
    };
    kind what = kind::not_here;
    std::uint32_t value = 0;
};

constexpr answer not_here{};
constexpr answer nothing_focused{answer::kind::nothing_focused, 0};
constexpr answer owner(std::uint32_t pid)
{
    return pid != 0 ? answer{answer::kind::owner, pid} : nothing_focused;
}

}  // namespace desktop

namespace sway {
desktop::answer focused_window();  // sway-ipc(7) at $SWAYSOCK
}

namespace hyprland {
desktop::answer focused_window();  // Hyprland's request socket for $HYPRLAND_INSTANCE_SIGNATURE
}

namespace niri {
desktop::answer focused_window();  // niri's IPC at $NIRI_SOCKET
}

namespace kwin {
desktop::answer focused_window();  // KWin's scripting, over the session bus
}

namespace gnome_shell {
desktop::answer focused_window();  // the fgpid extension of GNOME Shell, over the session bus
}

namespace x11 {
// The X server of $DISPLAY: its active window, as an x_window answer.
desktop::answer active_window();
// The pid of the process that created that window, 0 if it cannot be told.
// Only for the window active_window() just named.
std::uint32_t owner_pid(std::uint32_t window);
}  // namespace x11
