// The foreground window and its owner, from the X server itself.
//
// The active window is the root window's _NET_ACTIVE_WINDOW (the EWMH hint
// the window manager keeps), but only while the input focus agrees with it;
// or the input focus itself where no EWMH window manager runs; or, while the
// keyboard follows the pointer (focus PointerRoot), the top-level under the
// pointer. Any client can write the property, so its value is checked for
// type, format, length, and that it names a viewable top-level.
//
// The owner is the pid the server recorded for the client that created the
// window (X-Resource 1.2 QueryClientIds): a client cannot forge it, it is
// known for programs that never set _NET_WM_PID, and for a program in its own
// pid namespace it is the host's pid. Only where the server cannot say does
// the window's own _NET_WM_PID claim count, and only from this host.
//
// An answer taken while the X server's records disagree (the keyboard on
// PointerRoot while an EWMH window manager's hint names no window under the
// pointer) is marked passing: a follower holds it (settling.hpp). The focus
// and the hint disagreeing otherwise is no active window already.
//
// Requests that do not depend on each other go out together: a run costs
// three round trips after the connection is set up. libxcb has no timeouts:
// a server that takes the connection and then says nothing is left to the
// run's deadline.
#include <fcntl.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktops.hpp"

namespace x11 {

namespace {

struct free_deleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using reply_ptr = std::unique_ptr<T, free_deleter>;

struct disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// What active_window() found and asked on the way, for owner_pid().
struct session {
    std::unique_ptr<xcb_connection_t, disconnect> connection;
    const xcb_screen_t* screen = nullptr;  // of the connection's setup
    int screen_number = 0;
    bool followed = false;                 // the connection is a follower's: it stays, broken or not
    bool pointer_decides = false;          // the last question found the keyboard following the pointer
    bool records_disagree = false;         // the last answer came with the hint naming another window
    xcb_window_t window = XCB_WINDOW_NONE;
    bool asked_server = false;
    xcb_res_query_client_ids_cookie_t client_ids{};
    bool asked_claim = false;
    xcb_get_property_cookie_t claimed_pid{};
    xcb_get_property_cookie_t client_machine{};
};

// The two queries are two calls: what the first learnt waits here for the second.
session the_session;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// The reply to a request, or null after an error or a broken connection.
template <typename Reply, typename Cookie>
reply_ptr<Reply> wait_for(Reply* (*get_reply)(xcb_connection_t*, Cookie, xcb_generic_error_t**), Cookie cookie)
{
    xcb_generic_error_t* error = nullptr;
    reply_ptr<Reply> reply(get_reply(the_session.connection.get(), cookie, &error));
    std::free(error);
    return reply;
}

xcb_intern_atom_cookie_t existing_atom(std::string_view name)
{
    return xcb_intern_atom(the_session.connection.get(), 1, static_cast<std::uint16_t>(name.size()), name.data());
}

xcb_atom_t atom_of(xcb_intern_atom_cookie_t cookie)
{
    auto reply = wait_for(xcb_intern_atom_reply, cookie);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The first 32-bit item of a property reply of the given type, if it has one.
bool first_item(const xcb_get_property_reply_t* reply, xcb_atom_t type, std::uint32_t& item)
{
    if (reply == nullptr || reply->type != type || reply->format != 32 ||
        xcb_get_property_value_length(reply) < static_cast<int>(sizeof item)) {
        return false;
    }
    std::memcpy(&item, xcb_get_property_value(reply), sizeof item);
    return true;
}

// libxcb writes the reason of a refused connection ("Authorization required,
// ...") to standard error, which the tool never writes: the connection is set
// up with standard error pointing at /dev/null.
xcb_connection_t* connect_quietly(int& screen_number)
{
    int saved_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_stderr < 0 || null < 0) {
        if (saved_stderr >= 0) {
            close(saved_stderr);
        }
        if (null >= 0) {
            close(null);
        }
        return nullptr;
    }
    dup2(null, STDERR_FILENO);
    close(null);
    xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    return connection;
}

xcb_screen_t* default_screen(xcb_connection_t* connection, int screen_number)
{
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection)); it.rem > 0; xcb_screen_next(&it)) {
        if (screen_number-- == 0) {
            return it.data;
        }
    }
    return nullptr;
}

// The pid the server recorded for a client, 0 if it has none.
std::uint32_t recorded_pid(xcb_res_query_client_ids_cookie_t cookie)
{
    auto reply = wait_for(xcb_res_query_client_ids_reply, cookie);
    if (!reply) {
        return 0;
    }
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0;
         xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
            xcb_res_client_id_value_value_length(it.data) == 1) {
            return *xcb_res_client_id_value_value(it.data);
        }
    }
    return 0;
}

// Asks the server for the pid it recorded for the client that made window.
xcb_res_query_client_ids_cookie_t ask_recorded_pid(xcb_connection_t* c, xcb_window_t window)
{
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    return xcb_res_query_client_ids(c, 1, &spec);
}

// Whether WM_CLIENT_MACHINE names this host, as the client's own gethostname() would.
bool from_this_host(const xcb_get_property_reply_t* reply)
{
    if (reply == nullptr || reply->type != XCB_ATOM_STRING || reply->format != 8 || reply->bytes_after != 0) {
        return false;
    }
    std::string_view machine(static_cast<const char*>(xcb_get_property_value(reply)),
                             static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    while (!machine.empty() && machine.back() == '\0') {
        machine.remove_suffix(1);
    }
    char host[HOST_NAME_MAX + 1] = {};
    if (machine.empty() || gethostname(host, sizeof host - 1) != 0) {
        return false;
    }
    return machine == std::string_view(host);
}

// The window's own _NET_WM_PID claim, when the window says it runs on this host.
std::uint32_t claimed_pid()
{
    auto pid_reply = wait_for(xcb_get_property_reply, the_session.claimed_pid);
    auto machine_reply = wait_for(xcb_get_property_reply, the_session.client_machine);
    std::uint32_t pid = 0;
    if (!first_item(pid_reply.get(), XCB_ATOM_CARDINAL, pid) || !from_this_host(machine_reply.get())) {
        return 0;
    }
    return pid;
}

// What the server said, in the first two round trips, about who has the keyboard.
struct focus_state {
    xcb_window_t root = XCB_WINDOW_NONE;
    std::uint32_t resource_id_mask = 0;
    xcb_window_t focus = XCB_WINDOW_NONE;
    xcb_window_t wm_check = XCB_WINDOW_NONE;  // an EWMH window manager's own window
};

// Whether the server made both windows for the same client: the bits above
// the resource id mask are the client's own, and a client can create
// windows only with its own (BadIDChoice otherwise).
bool same_client(const focus_state& state, xcb_window_t a, xcb_window_t b)
{
    return a != XCB_WINDOW_NONE && b != XCB_WINDOW_NONE && ((a ^ b) & ~state.resource_id_mask) == 0;
}

// The window the keyboard goes to, as far as the first two round trips tell.
struct candidate {
    xcb_window_t window = XCB_WINDOW_NONE;
    bool hinted = false;  // named by the hint: counts only if confirmed()
};

bool has_property_of_type(const xcb_get_property_reply_t* reply, xcb_atom_t type)
{
    return reply != nullptr && type != XCB_ATOM_NONE && reply->type == type;
}

// While the keyboard follows the pointer, the client window under it: the
// top-level there (the root's child), or, when that is not marked as a
// client (WM_STATE) and the pointer is over a child of it, that child (the
// client in a window manager's frame). Nothing, over the root or over what
// an EWMH window manager made for itself.
candidate under_pointer(const focus_state& state, xcb_window_t top, const xcb_query_pointer_reply_t* inside,
                        const xcb_get_property_reply_t* top_wm_state, xcb_atom_t wm_state_atom)
{
    if (top == XCB_WINDOW_NONE) {
        return {};
    }
    xcb_window_t window = top;
    if (!has_property_of_type(top_wm_state, wm_state_atom) && inside != nullptr && inside->child != XCB_WINDOW_NONE) {
        window = inside->child;
    }
    if (same_client(state, window, state.wm_check)) {
        return {};
    }
    return {window, false};
}

// The candidate, from the hint, the focus and the pointer. Sends, on the
// way, what the owner query will need of the atoms and the X-Resource
// extension.
candidate named_window(xcb_connection_t* c, const xcb_screen_t* screen, focus_state& state,
                       xcb_intern_atom_cookie_t& pid_atom_cookie, xcb_atom_t& wm_state_atom)
{
    auto active_atom_cookie = existing_atom("_NET_ACTIVE_WINDOW");
    auto wm_check_atom_cookie = existing_atom("_NET_SUPPORTING_WM_CHECK");
    pid_atom_cookie = existing_atom("_NET_WM_PID");
    auto wm_state_atom_cookie = existing_atom("WM_STATE");
    auto focus_cookie = xcb_get_input_focus(c);
    // Needed only when the keyboard follows the pointer, but asked at once,
    // which costs no round trip of its own.
    auto pointer_cookie = xcb_query_pointer(c, screen->root);
    xcb_prefetch_extension_data(c, &xcb_res_id);

    xcb_atom_t active_atom = atom_of(active_atom_cookie);
    xcb_atom_t wm_check_atom = atom_of(wm_check_atom_cookie);
    wm_state_atom = atom_of(wm_state_atom_cookie);
    auto focus = wait_for(xcb_get_input_focus_reply, focus_cookie);
    auto pointer = wait_for(xcb_query_pointer_reply, pointer_cookie);
    if (!focus) {
        return {};
    }
    state.root = screen->root;
    state.resource_id_mask = xcb_get_setup(c)->resource_id_mask;
    state.focus = focus->focus;
    // Focus on the root sends keys where PointerRoot does: to the window
    // under the pointer, every window being inside the root.
    bool follows_pointer = state.focus == XCB_INPUT_FOCUS_POINTER_ROOT || state.focus == screen->root;
    the_session.pointer_decides = follows_pointer;
    xcb_window_t top = XCB_WINDOW_NONE;
    if (follows_pointer && pointer && pointer->same_screen != 0) {
        top = pointer->child;
    }

    auto root_property = [&](xcb_atom_t name) {
        return xcb_get_property(c, 0, screen->root, name, XCB_ATOM_WINDOW, 0, 1);
    };
    // An atom that does not exist yet is on no window.
    auto active_cookie = active_atom != XCB_ATOM_NONE ? std::optional(root_property(active_atom)) : std::nullopt;
    auto wm_check_cookie = wm_check_atom != XCB_ATOM_NONE ? std::optional(root_property(wm_check_atom)) : std::nullopt;
    std::optional<xcb_query_pointer_cookie_t> inside_cookie;
    std::optional<xcb_get_property_cookie_t> top_wm_state_cookie;
    if (top != XCB_WINDOW_NONE) {
        inside_cookie = xcb_query_pointer(c, top);
        if (wm_state_atom != XCB_ATOM_NONE) {
            top_wm_state_cookie = xcb_get_property(c, 0, top, wm_state_atom, wm_state_atom, 0, 0);
        }
    }
    auto active = active_cookie ? wait_for(xcb_get_property_reply, *active_cookie) : nullptr;
    auto wm_check = wm_check_cookie ? wait_for(xcb_get_property_reply, *wm_check_cookie) : nullptr;
    auto inside = inside_cookie ? wait_for(xcb_query_pointer_reply, *inside_cookie) : nullptr;
    auto top_wm_state = top_wm_state_cookie ? wait_for(xcb_get_property_reply, *top_wm_state_cookie) : nullptr;

    bool ewmh_wm = wm_check && wm_check->type != XCB_ATOM_NONE;
    if (ewmh_wm) {
        first_item(wm_check.get(), XCB_ATOM_WINDOW, state.wm_check);
    }
    if (follows_pointer) {
        // A window manager that names its active window gives the keyboard
        // to the pointer for an instant between two windows (fluxbox and
        // openbox, as the focused window closes): the window there counts,
        // but a hint that does not name it says that the window manager is
        // not done.
        candidate pointed = under_pointer(state, top, inside.get(), top_wm_state.get(), wm_state_atom);
        xcb_window_t hint = XCB_WINDOW_NONE;
        bool hinted = first_item(active.get(), XCB_ATOM_WINDOW, hint) && hint != XCB_WINDOW_NONE;
        the_session.records_disagree = (ewmh_wm || hinted) && hint != pointed.window;
        return pointed;
    }
    if (active && active->type != XCB_ATOM_NONE) {
        // The window manager keeps the hint: it decides, if the focus agrees,
        // and a value that is not a window means that no window is active.
        xcb_window_t hint = XCB_WINDOW_NONE;
        first_item(active.get(), XCB_ATOM_WINDOW, hint);
        return {hint, true};
    }
    if (ewmh_wm) {
        // An EWMH window manager that names no active window yet: the focus
        // is then on a window of its own (openbox's, say), not an application's.
        return {};
    }
    // No window manager, or one without EWMH: the focus is all there is.
    return {state.focus, false};
}

// Sends the owner queries about window, to be answered in owner_pid().
void ask_about_owner(xcb_connection_t* c, xcb_window_t window, xcb_intern_atom_cookie_t pid_atom_cookie)
{
    const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
    the_session.asked_server = res != nullptr && res->present != 0;
    if (the_session.asked_server) {
        the_session.client_ids = ask_recorded_pid(c, window);
    }
    xcb_atom_t pid_atom = atom_of(pid_atom_cookie);
    the_session.asked_claim = pid_atom != XCB_ATOM_NONE;
    if (the_session.asked_claim) {
        the_session.claimed_pid = xcb_get_property(c, 0, window, pid_atom, XCB_ATOM_CARDINAL, 0, 1);
        the_session.client_machine =
            xcb_get_property(c, 0, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 0, (HOST_NAME_MAX + 4) / 4);
    }
}

// The hint goes stale: some window managers leave it naming a window after
// it closed, and the server hands the closed window's id to the next client
// that makes a window (unmapped, say, or a tooltip). So the hinted window
// counts only while it is a viewable top-level (a child of the root, or a
// client the window manager marked with WM_STATE inside its frame) and the
// input focus agrees: it is on that window, on another window of the same
// client (one inside it), or on its parent, the window manager's frame.
bool confirmed(const focus_state& state, xcb_window_t window, const xcb_get_window_attributes_reply_t& attributes,
               const xcb_query_tree_reply_t* tree, const xcb_get_property_reply_t* wm_state, xcb_atom_t wm_state_atom)
{
    if (attributes.map_state != XCB_MAP_STATE_VIEWABLE || tree == nullptr) {
        return false;
    }
    if (tree->parent != state.root && !has_property_of_type(wm_state, wm_state_atom)) {
        return false;
    }
    return state.focus == window || same_client(state, state.focus, window) ||
           (tree->parent == state.focus && tree->parent != state.root);
}

// The questions of the last round that owner_pid() did not collect: on a
// connection that stays, their replies would pile up in libxcb.
void forget_unasked_questions()
{
    xcb_connection_t* c = the_session.connection.get();
    if (the_session.asked_server) {
        xcb_discard_reply(c, the_session.client_ids.sequence);
        the_session.asked_server = false;
    }
    if (the_session.asked_claim) {
        xcb_discard_reply(c, the_session.claimed_pid.sequence);
        xcb_discard_reply(c, the_session.client_machine.sequence);
        the_session.asked_claim = false;
    }
    the_session.window = XCB_WINDOW_NONE;
}

// The connection the questions go on: the one kept open (a follower's, or
// the last one while it works), else a new one. Null when none works.
xcb_connection_t* kept_connection()
{
    xcb_connection_t* c = the_session.connection.get();
    if (c != nullptr && (the_session.followed || xcb_connection_has_error(c) == 0)) {
        forget_unasked_questions();
    } else {
        the_session = {};
        int screen_number = 0;
        the_session.connection.reset(connect_quietly(screen_number));
        c = the_session.connection.get();
        if (c != nullptr && xcb_connection_has_error(c) == 0) {
            the_session.screen = default_screen(c, screen_number);
            the_session.screen_number = screen_number;
        }
    }
    return c != nullptr && xcb_connection_has_error(c) == 0 && the_session.screen != nullptr ? c : nullptr;
}

std::uint32_t find_active_window()
{
    xcb_connection_t* c = kept_connection();
    if (c == nullptr) {
        return 0;
    }
    const xcb_screen_t* screen = the_session.screen;
    focus_state state;
    xcb_intern_atom_cookie_t pid_atom_cookie{};
    xcb_atom_t wm_state_atom = XCB_ATOM_NONE;
    candidate named = named_window(c, screen, state, pid_atom_cookie, wm_state_atom);
    xcb_window_t window = named.window;
    if (window == XCB_WINDOW_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT || window == screen->root) {
        // Unasked, its reply would stay in libxcb for as long as the connection.
        xcb_discard_reply(c, pid_atom_cookie.sequence);
        return 0;
    }

    // Whether the window exists, and for a hinted one where it stands, is
    // asked together with everything the owner query needs; the answers are
    // used only if it counts. A window id of 0 would ask about every client
    // at once, which the check above rules out.
    auto attributes_cookie = xcb_get_window_attributes(c, window);
    std::optional<xcb_query_tree_cookie_t> tree_cookie;
    std::optional<xcb_get_property_cookie_t> wm_state_cookie;
    if (named.hinted) {
        tree_cookie = xcb_query_tree(c, window);
        if (wm_state_atom != XCB_ATOM_NONE) {
            wm_state_cookie = xcb_get_property(c, 0, window, wm_state_atom, wm_state_atom, 0, 0);
        }
    }
    ask_about_owner(c, window, pid_atom_cookie);
    // Every reply is taken before any is judged: on a connection that stays,
    // one left unread would stay in libxcb with it.
    auto attributes = wait_for(xcb_get_window_attributes_reply, attributes_cookie);
    auto tree = tree_cookie ? wait_for(xcb_query_tree_reply, *tree_cookie) : nullptr;
    auto wm_state = wm_state_cookie ? wait_for(xcb_get_property_reply, *wm_state_cookie) : nullptr;
    if (!attributes) {
        return 0;
    }
    if (named.hinted && !confirmed(state, window, *attributes, tree.get(), wm_state.get(), wm_state_atom)) {
        return 0;
    }
    the_session.window = window;
    return window;
}

}  // namespace

desktop::answer active_window()
{
    the_session.records_disagree = false;
    std::uint32_t window = find_active_window();
    if (window == XCB_WINDOW_NONE) {
        return desktop::nothing_focused;
    }
    return {desktop::answer::kind::x_window, window, the_session.records_disagree};
}

std::uint32_t window_manager_pid()
{
    xcb_connection_t* c = kept_connection();
    if (c == nullptr) {
        return 0;
    }
    int screen_number = the_session.screen_number;
    xcb_prefetch_extension_data(c, &xcb_res_id);
    xcb_atom_t selection = atom_of(existing_atom("WM_S" + std::to_string(screen_number)));
    const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
    if (selection == XCB_ATOM_NONE || res == nullptr || res->present == 0) {
        return 0;
    }
    auto owner = wait_for(xcb_get_selection_owner_reply, xcb_get_selection_owner(c, selection));
    if (!owner || owner->owner == XCB_WINDOW_NONE) {
        return 0;
    }
    return recorded_pid(ask_recorded_pid(c, owner->owner));
}

std::uint32_t owner_pid(std::uint32_t window)
{
    if (window == XCB_WINDOW_NONE || window != the_session.window) {
        return 0;
    }
    std::uint32_t pid = the_session.asked_server ? recorded_pid(the_session.client_ids) : 0;
    the_session.asked_server = false;
    if (pid == 0 && the_session.asked_claim) {
        pid = claimed_pid();
        the_session.asked_claim = false;
    }
    return pid;
}

}  // namespace x11

// Following the focus: the X server says when something the question reads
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
namespace x11 {

namespace {

constexpr std::uint32_t root_events = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY |
                                      XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_ENTER_WINDOW;
constexpr std::uint32_t top_level_events = XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_ENTER_WINDOW;

xcb_intern_atom_cookie_t atom_made(xcb_connection_t* c, std::string_view name)
{
    return xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data());
}

class focus_follower final : public desktop::follower {
public:
    focus_follower(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root)
    {
        // Made if need be: a window manager that starts later sets them.
        auto active_cookie = atom_made(c, "_NET_ACTIVE_WINDOW");
        auto wm_check_cookie = atom_made(c, "_NET_SUPPORTING_WM_CHECK");
        xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &root_events);
        // The top-levels there already; one created meanwhile is announced.
        auto tree_cookie = xcb_query_tree(c, root);
        active_atom_ = atom_of(active_cookie);
        wm_check_atom_ = atom_of(wm_check_cookie);
        auto tree = wait_for(xcb_query_tree_reply, tree_cookie);
        if (tree) {
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
                watch_top_level(children[i]);
            }
        }
    }

    [[nodiscard]] int fd() const override { return xcb_get_file_descriptor(c_); }

    bool read(const desktop::sink& answers) override
    {
        // Events that arrive while a question waits for its reply are kept
        // by libxcb, not left on the socket: they are taken here before
        // the wait goes back to the socket.
        while (take_events()) {
            answers(active_window());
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
            return the_session.pointer_decides && (e->event == root_ || e->detail != XCB_NOTIFY_DETAIL_INFERIOR);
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

    xcb_connection_t* c_;
    xcb_window_t root_;
    xcb_atom_t active_atom_ = XCB_ATOM_NONE;
    xcb_atom_t wm_check_atom_ = XCB_ATOM_NONE;
};

}  // namespace

desktop::followed follow_focus(const desktop::sink& answers)
{
    xcb_connection_t* c = kept_connection();
    if (c == nullptr) {
        return desktop::not_here_to_follow();  // no X server answers
    }
    the_session.followed = true;
    // Watched before the first question, so that no change falls between.
    auto follower = std::make_unique<focus_follower>(c, the_session.screen->root);
    answers(active_window());
    if (!follower->read(answers)) {
        return desktop::answered_only();
    }
    return desktop::following_by(std::move(follower));
}

}  // namespace x11
