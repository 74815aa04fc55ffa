// Following a compositor without an IPC of its own (toplevels.cpp asks it
// once): the same lists push their changes, and for X windows the X
// server's own changes are followed too, the two moving in either order.
// Each change is answered as the question answers.
#include <memory>
#include <utility>

#include "common/deadline.hpp"
#include "linux/desktops/desktops.hpp"
#include "linux/desktops/toplevels/lists.hpp"

namespace toplevels {

namespace {

class focus_follower final : public desktop::follower {
public:
    explicit focus_follower(std::unique_ptr<compositor> lists) : lists_(std::move(lists)) {}

    // Follows the X server as well, where there is one.
    void follow_x_server() { x_server_ = std::make_unique<x11::followed_beside>(lists_->x_server(), lists_->fd()); }

    [[nodiscard]] int fd() const override { return x_server_ ? x_server_->fd() : lists_->fd(); }

    bool read(const desktop::sink& answers) override
    {
        bool changed = false;
        if (!lists_->read(changed)) {
            return false;
        }
        return settle(changed, answers);
    }

    // The first answer, and what changed while it was asked: false once
    // the lists cannot be followed.
    bool start(const desktop::sink& answers)
    {
        (void)lists_->take_changed();  // the lists as they came: the answer's own
        answers(first());
        return settle(lists_->take_changed(), answers);
    }

private:
    // Answers again while something changed, the lists or the X server,
    // since the last answer.
    bool settle(bool changed, const desktop::sink& answers)
    {
        while (true) {
            bool x_moved = false;
            if (x_server_) {
                x_server_->read([&x_moved](const x11::active_window&) { x_moved = true; });
            }
            if (!changed && !x_moved) {
                return lists_->sane();
            }
            answers(first());
            // The questions on the way let X events that came meanwhile wait
            // in libxcb, not on the socket the wait watches, and handled
            // what the lists sent meanwhile: both are looked at again.
            changed = lists_->take_changed();
        }
    }

    // The answer now.
    desktop::answer first() { return lists_->answer(deadline::at()); }

    std::unique_ptr<compositor> lists_;
    std::unique_ptr<x11::followed_beside> x_server_;
};

// Where the compositor lists no toplevels but keeps Xwayland's focus off the
// X windows while a native window has it (mutter): the X server followed in
// its place, each answer as the question gives it.
class x_server_follower final : public desktop::follower {
public:
    x_server_follower(std::unique_ptr<x11::follower> x_server, std::uint32_t compositor_pid)
        : x_server_(std::move(x_server)), compositor_pid_(compositor_pid)
    {
    }

    [[nodiscard]] int fd() const override { return x_server_->fd(); }

    bool read(const desktop::sink& answers) override
    {
        return x_server_->read_windows(
            [this, &answers](const x11::active_window& x) { answers(x_server_answer(x, compositor_pid_)); });
    }

private:
    std::unique_ptr<x11::follower> x_server_;
    std::uint32_t compositor_pid_;
};

desktop::followed follow_x_server_of(const compositor& lists, const desktop::sink& answers)
{
    x11::server& x_server = lists.x_server();
    // Watched before the first question, so that no change falls between.
    std::unique_ptr<x11::follower> x_followed = x_server.follow();
    if (!x_followed) {
        answers(desktop::nothing_focused);  // no X server answers: nothing can be checked
        return desktop::answered_only();
    }
    answers(x_server_answer(x_server.active(), lists.compositor_pid()));
    auto following = std::make_unique<x_server_follower>(std::move(x_followed), lists.compositor_pid());
    if (!following->read(answers)) {
        return desktop::answered_only();
    }
    return desktop::following_by(std::move(following));
}

}  // namespace

desktop::followed follow_focus(x11::server& x_server, const desktop::sink& answers)
{
    std::unique_ptr<compositor> lists = compositor::connect(x_server);
    if (!lists) {
        return desktop::not_here_to_follow();
    }
    if (!lists->start(deadline::at()) || lists->offered() == compositor::lists::none) {
        answers(desktop::nothing_focused);
        return desktop::answered_only();
    }
    if (lists->offered() == compositor::lists::honest_xwayland) {
        return follow_x_server_of(*lists, answers);
    }
    // The X server is followed before the first answer: a change after it is
    // then an event, never lost between the two.
    auto following = std::make_unique<focus_follower>(std::move(lists));
    following->follow_x_server();
    if (!following->start(answers)) {
        return desktop::answered_only();
    }
    return desktop::following_by(std::move(following));
}

}  // namespace toplevels
