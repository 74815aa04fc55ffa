// Windows: the window whose owner is the program the user sees in a
// top-level window, where another process draws that window for it.
//
// - A Store app's window (class Windows.UI.Core.CoreWindow, the app's own)
//   is a child of a frame (class ApplicationFrameWindow) that the one shared
//   frame host, ApplicationFrameHost.exe, owns for every such app: the
//   program is the owner of the frame's CoreWindow child of another process
//   than the frame's (a CoreWindow of the frame host's own is no app), and
//   the frame's own owner while it holds none (an app starting or closing,
//   or suspended: Windows takes its window out of the frame then).
// - A hung window's ghost (class Ghost), which dwm.exe owns and shows in its
//   place: the program is the hung window's owner, as USER32's
//   HungWindowFromGhostWindow names it.
// - Any other window is its own.
//
// Nothing here looks at a title or a process name. fgpid.exe and
// fgpid-watch.exe both ask through here, so that a line of the stream is
// what fgpid.exe would print.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace shown_program {

// What a top-level window is to the rule above, told by its class name.
enum class window_kind { own, frame, ghost };

// One GetClassName. A null or vanished window is its own.
window_kind kind_of(HWND window);

// The window a ghost stands for, or null for none.
using hung_window_query = HWND (*)(HWND ghost);

// USER32's HungWindowFromGhostWindow (exported by name from Windows Vista on,
// undocumented), looked up the first time a ghost is asked about; null where
// USER32 has none (Wine).
HWND user32_hung_window(HWND ghost);

// The window whose owner is the program the user sees in window, of the
// given kind: for a frame its CoreWindow child of another process if it
// holds one, for a ghost the window hung_window names if it names one, else
// window itself. A window of its own kind costs nothing, a frame the owners
// of itself and of its CoreWindow children; hung_window is asked for ghosts
// alone (a test hands a stand-in).
HWND shown_window(HWND window, window_kind kind, hung_window_query hung_window = user32_hung_window);

}  // namespace shown_program
