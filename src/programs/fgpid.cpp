// fgpid: print the process id of the window in the foreground.
//
// This file is the whole report: one foreground query, the window in it that
// shows the program the user sees (on Windows a class name, and for a Store
// app's frame its app's window), at most one owner query, one line on
// standard output and the exit status. The queries go by their Windows names;
// on Linux the desktop layer answers to the same names.

#include "common/foreground_queries.hpp"
#include "common/lines.hpp"

#ifdef _WIN32
// mingw-w64's start-up code would otherwise expand wildcards in the command
// line: wasted work, and it may read directories. Arguments are ignored anyway.
extern "C" {
int _dowildcard = 0;  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
}
#endif

namespace {

int no_active_window()
{
    (void)lines::write_no_active_window();
    return 1;
}

}  // namespace

int main()
{
    HWND foreground = GetForegroundWindow();
    if (foreground == nullptr) {
        return no_active_window();
    }

    // The window of the program the user sees: on Windows a Store app's, not
    // that of the frame host drawing its frame; a hung program's, not that of
    // dwm.exe showing its ghost.
    HWND shown = shown_window(foreground);

    // A thread id of 0 means the owner query failed, for instance because the
    // window went away after the first query: there is no owner to report, and
    // printing the untouched 0 would name a process that does not own it.
    DWORD owner_pid = 0;
    if (GetWindowThreadProcessId(shown, &owner_pid) == 0) {
        return no_active_window();
    }

    // Scripts act on this number: a line that did not reach standard output in
    // full must not pass for an answer.
    return lines::write_owner(owner_pid) ? 0 : 1;
}
