// When fgpid-watch writes an answer. A desktop passes through states in a
// switch: an X window manager moves the focus and the active-window
// property in two steps, 0.5 to 59 ms apart (naming no window between, or
// the window under the pointer); KWin names no window for an instant; niri
// names xwayland-satellite before the X server has moved. An answer from
// such a state is true for that instant only, and a line of it would be a
// false interval in a log and a wrong action in a script. So:
// - an owner the desktop agrees on is the line at once;
// - "No active window", and an owner found while the desktop's own records
//   disagree, are held: once the last line has been untrue for hold_time,
//   the answer held then is the line. A settled answer meanwhile replaces
//   them, and a return to the last line's owner drops them. So no line
//   stands false for longer than hold_time, however the held answers change.
// The first answer is the line at once, whatever it is: fgpid would print
// it, and no switch is under way that the watch has seen.
//
// Plain C++ for every platform's loop: the loop hands in its answers and
// the time, and asks how long it may sleep.
#pragma once

#include <chrono>
#include <optional>

namespace lines {

class settling {
public:
    using clock = std::chrono::steady_clock;
    // Longer than every window manager measured takes between its two
    // steps (awesome's 59 ms the longest), with room for a loaded machine;
    // short enough that a window closed with none to follow is told soon.
    static constexpr std::chrono::milliseconds hold_time{150};

    // An answer the desktop gave at now: the owner's pid, 0 for none;
    // passing when it comes from a state where the desktop's own records
    // disagree. The line to write now, if any.
    std::optional<unsigned long> take(unsigned long pid, bool passing, clock::time_point now);
    // The line to write at now, if the last line has been untrue for
    // hold_time by then: the answer held now.
    std::optional<unsigned long> due(clock::time_point now);
    // How long from now until due() has a line: nothing while no answer is held.
    [[nodiscard]] std::optional<clock::duration> until_due(clock::time_point now) const;

private:
    std::optional<unsigned long> written(unsigned long pid);

    bool written_any_ = false;
    unsigned long last_ = 0;  // the last line's
    struct held_answer {
        unsigned long pid;
        clock::time_point since;  // when the last line stopped being true
    };
    std::optional<held_answer> held_;
};

}  // namespace lines
