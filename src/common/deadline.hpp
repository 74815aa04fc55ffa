// One deadline for the whole run, shared by every desktop.
//
// A hotkey or a script that calls fgpid must be able to rely on it ending,
// whatever the desktop does: a library looping over a cookie file, a host
// name lookup that never returns, a compositor that trickles its reply. When
// the deadline passes, the run ends there with "No active window" and exit
// status 1, wherever it is.
#pragma once

#include <chrono>

namespace deadline {

using clock = std::chrono::steady_clock;

// A real desktop answers in milliseconds; one silent this long will not answer.
constexpr std::chrono::milliseconds whole_run{2500};
// fgpid-watch starts within fgpid's deadline; its later rounds, which no
// hotkey waits on, may last longer: a desktop that has just taken over on a
// busy machine (a GNOME Shell restarted) may take seconds to answer, and a
// watch that gave up then would end where the desktop was only slow.
constexpr std::chrono::milliseconds watch_round{10000};

// What the watchdog writes before it ends the run. fgpid says "No active
// window"; fgpid-watch says it too, unless that is already its last line.
enum class last_words : unsigned char { no_active_window, none };

// Arms the watchdog for a round of this length: before the first desktop
// is asked, and in fgpid-watch again for each round of questions while it
// follows one.
void start(last_words words = last_words::no_active_window, std::chrono::milliseconds round = whole_run);

// The desktop has been asked all there is to ask: what is left is writing
// the line, which the watchdog must never interrupt or add to.
void stop();

// When the run's time is up; a layer with less patience of its own uses the
// earlier of the two.
clock::time_point at();

}  // namespace deadline
