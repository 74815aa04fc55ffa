// COSMIC's toplevel info (zcosmic_toplevel_info_v1, cosmic-protocols), the
// states COSMIC tells in place of a wlr list. At version 1 a list of its
// own: each handle with its title, app_id and state, closed by its done, as
// a wlr list's. From version 2 on, a handle asked for each toplevel of the
// ext list (get_cosmic_toplevel) tells that toplevel's state alone, closed
// by the ext handle's done; the ext handle names it, and says it closed.
//
// COSMIC sends a new handle's first state at its next refresh (up to
// 150 ms on), not as it answers the request: the question waits for the
// state of each toplevel, bounded by the run's deadline, or for the info's
// done after a round trip that followed the requests (COSMIC says done once
// a refresh has sent all there was: a toplevel it tells nothing of then,
// one it never tracked, stays untold: no answer).
#include <algorithm>
#include <cstdint>

#include "common/deadline.hpp"
#include "linux/desktops/toplevels/lists.hpp"
#include "linux/wire/wayland.hpp"

namespace toplevels {

namespace {

// The versions fgpid speaks: the newest cosmic-protocols publishes (3 adds
// the ext workspaces, which fgpid has no use for), and the first whose
// handles extend the ext list's.
constexpr std::uint32_t cosmic_version = 3;
constexpr std::uint32_t first_extending_ext = 2;
constexpr std::uint32_t ext_version = 1;

}  // namespace

bool compositor::start_cosmic(deadline::clock::time_point give_up)
{
    // Without the ext list, version 1's list of its own, which COSMIC
    // still serves to the clients that bind it.
    std::uint32_t version = ext_name_ != 0 ? std::min(cosmic_offered_, cosmic_version) : 1;
    cosmic_info_ = bind(cosmic_name_, wayland::cosmic_info_interface, version, wayland::request::cosmic_info_stop);
    if (!cosmic_info_ || !cosmic_info_.listen(&cosmic_info_listener, this)) {
        return false;
    }
    if (cosmic_extends_ext()) {
        ext_list_ = bind(ext_name_, wayland::ext_list_interface, ext_version, wayland::request::ext_list_destroy);
        if (!ext_list_ || !ext_list_.listen(&ext_list_listener, this)) {
            return false;
        }
    }
    // The lists come at once after the binds, each toplevel closed by done;
    // from version 2 on, each ext toplevel's handle is asked for as it comes.
    if (!round_trip(give_up)) {
        return false;
    }
    if (!states_untold()) {
        return true;
    }
    if (!round_trip(give_up)) {
        return false;
    }
    cosmic_done_ = false;
    return wayland_->dispatch_until([this] { return !states_untold() || cosmic_done_ || !sane_; }, give_up) &&
           sane_;
}

bool compositor::cosmic_extends_ext() const
{
    return cosmic_info_ && cosmic_info_.version() >= first_extending_ext;
}

bool compositor::states_untold() const
{
    return cosmic_extends_ext() && std::ranges::any_of(ext_, [](const auto& each) {
               return !each->closed && (!each->known || !each->now.state_told);
           });
}

void compositor::on_cosmic_toplevel(void* data, wl_proxy* /*info*/, wl_proxy* handle)
{
    auto* self = static_cast<compositor*>(data);
    if (self->cosmic_extends_ext()) {
        // Never sent from version 2 on: a handle of no toplevel of the ext
        // list, whose state is none's. It goes at once.
        (void)wayland::adopt(handle, wayland::request::cosmic_handle_destroy);
        return;
    }
    self->add(self->stated_, handle, wayland::request::cosmic_handle_destroy, &cosmic_toplevel_listener);
}

void compositor::on_cosmic_done(void* data, wl_proxy* /*info*/)
{
    static_cast<compositor*>(data)->cosmic_done_ = true;
}

}  // namespace toplevels
