// Following the X server's focus: it says when something the question reads
// may have changed, and the question is asked again, on the one connection.
//
// What it reads, and what announces a change of it:
// - the root's _NET_ACTIVE_WINDOW and _NET_SUPPORTING_WM_CHECK: PropertyNotify
//   on the root (PropertyChangeMask);
// - the input focus: FocusIn and FocusOut. The server sends them to the
//   windows between the old focus and the new one, not past their common
//   ancestor: focus moving from one top-level window to another never reaches
//   the root. So the top-levels are watched too (FocusChangeMask on each),
//   learnt from the root's CreateNotify and ReparentNotify
//   (SubstructureNotifyMask), which also tell of top-levels mapped, unmapped
//   and destroyed;
// - with the focus on PointerRoot, the top-level under the pointer:
//   EnterNotify on the root and the top-levels (EnterWindowMask), the
//   crossings inside one top-level excepted. The pointer moving within a
//   window sends nothing (no PointerMotionMask), and while the focus is
//   elsewhere the crossings are taken and dropped: the focus going to
//   PointerRoot is a FocusIn, whose question learns that the pointer decides.
// Events come in bursts (FocusOut, FocusIn, PropertyNotify): each burst is
// one question. A window gone before the question reaches it is no error;
// the selection on it fails quietly and its events stop.
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "linux/desktops/desktops.hpp"
#include "linux/desktops/x11/session.hpp"
#include "linux/wire/x_protocol.hpp"

namespace x11 {

namespace {

constexpr std::uint32_t root_events = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY |
                                      XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_ENTER_WINDOW;
constexpr std::uint32_t top_level_events = XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_ENTER_WINDOW;

class focus_follower final : public follower {
public:
    // On the server's connection: its questions tell whether the pointer decides.
    focus_follower(server& x_server, const session& kept)
        : x_server_(x_server), kept_(kept), c_(kept.connection.get()), root_(kept.screen->root)
    {
        xcb_connection_t* c = c_;
        xcb_window_t root = root_;
        // Made if need be: a window manager that starts later sets them.
        auto active_cookie = atom_made(c, "_NET_ACTIVE_WINDOW");
        auto wm_check_cookie = atom_made(c, "_NET_SUPPORTING_WM_CHECK");
        xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &root_events);
        // The top-levels there already; one created meanwhile is announced.
        auto tree_cookie = xcb_query_tree(c, root);
        active_atom_ = atom_of(c, active_cookie);
        wm_check_atom_ = atom_of(c, wm_check_cookie);
        auto tree = wait_for(c, xcb_query_tree_reply, tree_cookie);
        if (tree) {
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
                watch_top_level(children[i]);
            }
        }
    }

    [[nodiscard]] int fd() const override { return xcb_get_file_descriptor(c_); }

    bool read_windows(const window_sink& windows) override
    {
        // Events that arrive while a question waits for its reply are kept
        // by libxcb, not left on the socket: they are taken here before
        // the wait goes back to the socket.
        while (take_events()) {
            windows(x_server_.active());
        }
        return xcb_connection_has_error(c_) == 0;
    }

private:
    void watch_top_level(xcb_window_t window) const
    {
        xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &top_level_events);
    }

    // Takes every event there is; whether any may have changed the answer.
    [[nodiscard]] bool take_events() const
    {
        bool changed = false;
        while (reply_ptr<xcb_generic_event_t> event{xcb_poll_for_event(c_)}) {
            changed = changes_answer(event.get()) || changed;
        }
        return changed && xcb_connection_has_error(c_) == 0;
    }

    [[nodiscard]] bool changes_answer(const xcb_generic_event_t* event) const
    {
        switch (event->response_type & 0x7FU) {
        case XCB_PROPERTY_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            return e->window == root_ && (e->atom == active_atom_ || e->atom == wm_check_atom_);
        }
        case XCB_CREATE_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_create_notify_event_t*>(event);
            if (e->parent == root_) {
                watch_top_level(e->window);
            }
            return false;  // not mapped yet
        }
        case XCB_REPARENT_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_reparent_notify_event_t*>(event);
            if (e->parent == root_) {
                watch_top_level(e->window);
            }
            return true;
        }
        case XCB_ENTER_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_enter_notify_event_t*>(event);
            return kept_.pointer_decides && (e->event == root_ || e->detail != XCB_NOTIFY_DETAIL_INFERIOR);
        }
        case XCB_FOCUS_IN:
        case XCB_FOCUS_OUT:
        case XCB_MAP_NOTIFY:
        case XCB_UNMAP_NOTIFY:
        case XCB_DESTROY_NOTIFY:
            return true;
        default:
            return false;  // errors about windows gone meanwhile among them
        }
    }

    server& x_server_;
    const session& kept_;
    xcb_connection_t* c_;
    xcb_window_t root_;
    xcb_atom_t active_atom_ = XCB_ATOM_NONE;
    xcb_atom_t wm_check_atom_ = XCB_ATOM_NONE;
};

}  // namespace

std::unique_ptr<follower> server::follow()
{
    if (session_->kept() == nullptr) {
        return nullptr;  // no X server answers
    }
    session_->followed = true;
    return std::make_unique<focus_follower>(*this, *session_);
}

std::unique_ptr<follower> follow_beside(server& x_server)
{
    // Watched before the first question, so that no change falls between.
    std::unique_ptr<follower> followed = x_server.follow();
    if (followed) {
        (void)x_server.active();  // what it learns tells how to read the pointer's crossings
        if (!followed->read_windows([](const active_window&) {})) {
            followed.reset();
        }
    }
    return followed;
}

followed_beside::followed_beside(server& x_server, int compositor_fd)
    : x_(follow_beside(x_server)), compositor_fd_(compositor_fd)
{
    if (x_) {
        x_fd_ = x_->fd();  // asked now: libxcb tells none once the connection broke
        both_ = std::make_unique<either_fd>(compositor_fd_, x_fd_);
        if (both_->fd() < 0) {
            both_.reset();
            x_.reset();
        }
    }
}

followed_beside::~followed_beside() = default;

int followed_beside::fd() const
{
    return both_ ? both_->fd() : compositor_fd_;
}

void followed_beside::read(const window_sink& windows)
{
    if (x_ && !x_->read_windows(windows)) {
        both_->forget(x_fd_);
        x_.reset();
    }
}

desktop::followed follow_focus(server& x_server, const desktop::sink& answers)
{
    // Watched before the first question, so that no change falls between.
    std::unique_ptr<follower> followed = x_server.follow();
    if (!followed) {
        return desktop::not_here_to_follow();  // no X server answers
    }
    answers(x_server.active().owner);
    if (!followed->read(answers)) {
        return desktop::answered_only();
    }
    return desktop::following_by(std::move(followed));
}

}  // namespace x11
