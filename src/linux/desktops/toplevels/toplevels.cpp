// The focused window on a Wayland compositor that has no IPC of its own
// (labwc, phoc, river and the like), from the toplevel protocols it offers
// every client.
//
// zwlr_foreign_toplevel_manager_v1 lists each toplevel with its title,
// app_id and state, each change closed by a done event; the one whose state
// holds "activated" is the one in front. COSMIC offers no such list: its
// zcosmic_toplevel_info_v1 tells the same states of the ext list's
// toplevels (cosmic.cpp). Neither names a client. So:
// - An X window in front (Xwayland's): the compositor lists it with app_id
//   its WM_CLASS class and title its name. It is that X window when the X
//   server of $DISPLAY names an active window with that class and name, and
//   no other toplevel has the same pair: then the X server's record of its
//   client is the answer, as on X11.
// - A native window in front: its client's pid where the compositor hands
//   out a pidfd for an ext_foreign_toplevel_handle_v1 (phoc's
//   phoc_foreign_toplevel_pidfd_manager_v1), for the one ext toplevel of
//   the same app_id and title, where no other wlr toplevel has both
//   either (the lists are matched by the pair alone). A pidfd of Xwayland itself, or a toplevel
//   the X server has a window of, is an X window the X server has not
//   named active yet (its pidfd may come from its own _NET_WM_PID claim):
//   no answer.
//   Where the compositor hands out pidfds, this is asked first: a
//   native window's answer needs no question about the X server's active
//   window (no X window has its names, where the X window in front has
//   them, Xwayland's windows being the root's children).
// - Anything else is "No active window": never the X server's answer about
//   a window that is not the one in front, never a guess by name alone.
// A compositor that lists no toplevels with their state says nothing that
// can be checked: "No active window", except where it is known to keep
// Xwayland's focus off the X windows while a native window has it (mutter
// without GNOME Shell on the bus, which answers itself, extension or not;
// told by its gtk_shell1 global and its process's name, lists.cpp):
// there the X server answers, but for a window of the compositor's own.
//
// Followed, the same lists push their changes, and for X windows the X
// server's own changes are followed too: the two move in either order. A
// switch passes through no toplevel or two being activated, and through
// the two disagreeing: answers the watch holds (settling.hpp).
#include <cstdint>
#include <memory>

#include "common/deadline.hpp"
#include "linux/desktops/desktops.hpp"
#include "linux/desktops/toplevels/lists.hpp"

namespace toplevels {

namespace {

// What the compositor's lists come to, for the question and the watch's start.
desktop::answer first_answer(compositor* lists, deadline::clock::time_point give_up)
{
    if (!lists->start(give_up)) {
        return desktop::nothing_focused;  // it answered badly, or not in time
    }
    switch (lists->offered()) {
    case compositor::lists::wlr:
    case compositor::lists::cosmic:
        return lists->answer(give_up);
    case compositor::lists::honest_xwayland:
        return x_server_answer(lists->x_server().active(), lists->compositor_pid());
    case compositor::lists::none:
        break;
    }
    return desktop::nothing_focused;
}

}  // namespace

desktop::answer x_server_answer(const x11::active_window& x, std::uint32_t compositor_pid)
{
    if (x.window == 0 || x.owner.pid == 0 || x.owner.pid == compositor_pid) {
        return desktop::nothing_focused;
    }
    return x.owner;
}

desktop::answer focused_window(x11::server& x_server)
{
    std::unique_ptr<compositor> lists = compositor::connect(x_server);
    if (!lists) {
        return desktop::not_here;
    }
    return first_answer(lists.get(), deadline::at());
}

}  // namespace toplevels
