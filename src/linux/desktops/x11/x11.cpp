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
// three round trips after the connection is set up, the owner's questions
// going out with the last round. libxcb has no timeouts: a server that
// takes the connection and then says nothing is left to the run's deadline.
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "linux/desktops/desktops.hpp"
#include "linux/desktops/x11/session.hpp"
#include "linux/wire/ipc.hpp"
#include "linux/wire/x_protocol.hpp"

namespace x11 {

namespace {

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

// The owner's questions about a window, sent with the last round of the
// question, and their replies. Those not taken are dropped as it goes: on a
// connection that stays, they would pile up in libxcb.
class owner_query {
public:
    // Sends them: the server's record where it has X-Resource, the
    // window's own claim where some client made _NET_WM_PID.
    owner_query(xcb_connection_t* c, xcb_window_t window, xcb_intern_atom_cookie_t pid_atom_cookie) : c_(c)
    {
        const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
        asked_server_ = res != nullptr && res->present != 0;
        if (asked_server_) {
            client_ids_ = ask_recorded_pid(c, window);
        }
        xcb_atom_t pid_atom = atom_of(c, pid_atom_cookie);
        asked_claim_ = pid_atom != XCB_ATOM_NONE;
        if (asked_claim_) {
            claimed_pid_ = xcb_get_property(c, 0, window, pid_atom, XCB_ATOM_CARDINAL, 0, 1);
            client_machine_ =
                xcb_get_property(c, 0, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 0, (HOST_NAME_MAX + 4) / 4);
        }
    }
    ~owner_query()
    {
        if (asked_server_) {
            xcb_discard_reply(c_, client_ids_.sequence);
        }
        if (asked_claim_) {
            xcb_discard_reply(c_, claimed_pid_.sequence);
            xcb_discard_reply(c_, client_machine_.sequence);
        }
    }
    owner_query(const owner_query&) = delete;
    owner_query& operator=(const owner_query&) = delete;
    owner_query(owner_query&&) = delete;
    owner_query& operator=(owner_query&&) = delete;

    // The pid of the process that created the window, 0 if it cannot be told.
    std::uint32_t pid()
    {
        std::uint32_t found = asked_server_ ? recorded_pid(c_, client_ids_) : 0;
        asked_server_ = false;
        if (found == 0 && asked_claim_) {
            found = claimed_pid();
            asked_claim_ = false;
        }
        return found;
    }

private:
    // The window's own _NET_WM_PID claim, when the window says it runs on this host.
    std::uint32_t claimed_pid()
    {
        auto pid_reply = wait_for(c_, xcb_get_property_reply, claimed_pid_);
        auto machine_reply = wait_for(c_, xcb_get_property_reply, client_machine_);
        std::uint32_t claimed = 0;
        if (!first_item(pid_reply.get(), XCB_ATOM_CARDINAL, claimed) || !from_this_host(machine_reply.get())) {
            return 0;
        }
        return claimed;
    }

    xcb_connection_t* c_;
    bool asked_server_ = false;
    xcb_res_query_client_ids_cookie_t client_ids_{};
    bool asked_claim_ = false;
    xcb_get_property_cookie_t claimed_pid_{};
    xcb_get_property_cookie_t client_machine_{};
};

// What the server said, in the first two round trips, about who has the keyboard.
struct focus_state {
    xcb_window_t root = XCB_WINDOW_NONE;
    std::uint32_t resource_id_mask = 0;
    xcb_window_t focus = XCB_WINDOW_NONE;
    xcb_window_t wm_check = XCB_WINDOW_NONE;  // an EWMH window manager's own window
    bool follows_pointer = false;             // the keyboard follows the pointer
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
    bool hinted = false;            // named by the hint: counts only if confirmed()
    bool records_disagree = false;  // the hint names another window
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
    return {window, false, false};
}

// The candidate, from the hint, the focus and the pointer. Sends, on the
// way, what the owner query will need of the atoms and the X-Resource
// extension.
candidate named_window(xcb_connection_t* c, const xcb_screen_t* screen, focus_state& state,
                       xcb_intern_atom_cookie_t& pid_atom_cookie, xcb_atom_t& wm_state_atom)
{
    auto active_atom_cookie = existing_atom(c, "_NET_ACTIVE_WINDOW");
    auto wm_check_atom_cookie = existing_atom(c, "_NET_SUPPORTING_WM_CHECK");
    pid_atom_cookie = existing_atom(c, "_NET_WM_PID");
    auto wm_state_atom_cookie = existing_atom(c, "WM_STATE");
    auto focus_cookie = xcb_get_input_focus(c);
    // Needed only when the keyboard follows the pointer, but asked at once,
    // which costs no round trip of its own.
    auto pointer_cookie = xcb_query_pointer(c, screen->root);
    xcb_prefetch_extension_data(c, &xcb_res_id);

    xcb_atom_t active_atom = atom_of(c, active_atom_cookie);
    xcb_atom_t wm_check_atom = atom_of(c, wm_check_atom_cookie);
    wm_state_atom = atom_of(c, wm_state_atom_cookie);
    auto focus = wait_for(c, xcb_get_input_focus_reply, focus_cookie);
    auto pointer = wait_for(c, xcb_query_pointer_reply, pointer_cookie);
    if (!focus) {
        return {};
    }
    state.root = screen->root;
    state.resource_id_mask = xcb_get_setup(c)->resource_id_mask;
    state.focus = focus->focus;
    // Focus on the root sends keys where PointerRoot does: to the window
    // under the pointer, every window being inside the root.
    bool follows_pointer = state.focus == XCB_INPUT_FOCUS_POINTER_ROOT || state.focus == screen->root;
    state.follows_pointer = follows_pointer;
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
    auto active = active_cookie ? wait_for(c, xcb_get_property_reply, *active_cookie) : nullptr;
    auto wm_check = wm_check_cookie ? wait_for(c, xcb_get_property_reply, *wm_check_cookie) : nullptr;
    auto inside = inside_cookie ? wait_for(c, xcb_query_pointer_reply, *inside_cookie) : nullptr;
    auto top_wm_state = top_wm_state_cookie ? wait_for(c, xcb_get_property_reply, *top_wm_state_cookie) : nullptr;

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
        pointed.records_disagree = (ewmh_wm || hinted) && hint != pointed.window;
        return pointed;
    }
    if (active && active->type != XCB_ATOM_NONE) {
        // The window manager keeps the hint: it decides, if the focus agrees,
        // and a value that is not a window means that no window is active.
        xcb_window_t hint = XCB_WINDOW_NONE;
        first_item(active.get(), XCB_ATOM_WINDOW, hint);
        return {hint, true, false};
    }
    if (ewmh_wm) {
        // An EWMH window manager that names no active window yet: the focus
        // is then on a window of its own (openbox's, say), not an application's.
        return {};
    }
    // No window manager, or one without EWMH: the focus is all there is.
    return {state.focus, false, false};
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

}  // namespace

active_window server::active()
{
    xcb_connection_t* c = session_->kept();
    if (c == nullptr) {
        return {};
    }
    const xcb_screen_t* screen = session_->screen;
    focus_state state;
    xcb_intern_atom_cookie_t pid_atom_cookie{};
    xcb_atom_t wm_state_atom = XCB_ATOM_NONE;
    candidate named = named_window(c, screen, state, pid_atom_cookie, wm_state_atom);
    session_->pointer_decides = state.follows_pointer;
    xcb_window_t window = named.window;
    if (window == XCB_WINDOW_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT || window == screen->root) {
        // Unasked, its reply would stay in libxcb for as long as the connection.
        xcb_discard_reply(c, pid_atom_cookie.sequence);
        return {};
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
    owner_query owner(c, window, pid_atom_cookie);
    // Every reply is taken before any is judged: on a connection that stays,
    // one left unread would stay in libxcb with it.
    auto attributes = wait_for(c, xcb_get_window_attributes_reply, attributes_cookie);
    auto tree = tree_cookie ? wait_for(c, xcb_query_tree_reply, *tree_cookie) : nullptr;
    auto wm_state = wm_state_cookie ? wait_for(c, xcb_get_property_reply, *wm_state_cookie) : nullptr;
    if (!attributes) {
        return {};
    }
    if (named.hinted && !confirmed(state, window, *attributes, tree.get(), wm_state.get(), wm_state_atom)) {
        return {};
    }
    return {window, desktop::owner(owner.pid(), named.records_disagree)};
}

std::uint32_t server::window_manager_pid()
{
    xcb_connection_t* c = session_->kept();
    if (c == nullptr) {
        return 0;
    }
    int screen_number = session_->screen_number;
    xcb_prefetch_extension_data(c, &xcb_res_id);
    xcb_atom_t selection = atom_of(c, existing_atom(c, "WM_S" + std::to_string(screen_number)));
    const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
    if (selection == XCB_ATOM_NONE || res == nullptr || res->present == 0) {
        return 0;
    }
    auto owner = wait_for(c, xcb_get_selection_owner_reply, xcb_get_selection_owner(c, selection));
    if (!owner || owner->owner == XCB_WINDOW_NONE) {
        return 0;
    }
    return recorded_pid(c, ask_recorded_pid(c, owner->owner));
}

namespace {

// A text property of at most max_text bytes, of one of the types given; nothing
// if the window has none such, or a longer one.
std::optional<std::string> text_property(xcb_connection_t* c, xcb_get_property_cookie_t cookie,
                                         std::initializer_list<xcb_atom_t> types)
{
    auto reply = wait_for(c, xcb_get_property_reply, cookie);
    if (!reply || reply->format != 8 || reply->bytes_after != 0 ||
        std::ranges::find(types, reply->type) == types.end()) {
        return std::nullopt;
    }
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply.get()));
    return std::string(bytes, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

// The names of window, asked now.
std::optional<window_names> names_on(xcb_connection_t* c, xcb_window_t window)
{
    // In 32-bit units, as the request counts: more than any title a Wayland
    // message can carry.
    constexpr std::uint32_t max_units = 1024;
    auto net_wm_name_cookie = existing_atom(c, "_NET_WM_NAME");
    auto utf8_cookie = existing_atom(c, "UTF8_STRING");
    auto class_cookie = xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, max_units);
    auto wm_name_cookie = xcb_get_property(c, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, max_units);
    xcb_atom_t net_wm_name = atom_of(c, net_wm_name_cookie);
    xcb_atom_t utf8 = atom_of(c, utf8_cookie);
    std::optional<xcb_get_property_cookie_t> net_name_cookie;
    if (net_wm_name != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE) {
        net_name_cookie = xcb_get_property(c, 0, window, net_wm_name, utf8, 0, max_units);
    }
    std::optional<std::string> classes = text_property(c, class_cookie, {XCB_ATOM_STRING});
    std::optional<std::string> wm_name = text_property(c, wm_name_cookie, {XCB_ATOM_STRING, utf8});
    std::optional<std::string> net_name =
        net_name_cookie ? text_property(c, *net_name_cookie, {utf8}) : std::nullopt;
    // WM_CLASS is the instance and the class, each ended by a NUL (the
    // last one is left out by some clients).
    if (!classes) {
        return std::nullopt;
    }
    std::size_t first_end = classes->find('\0');
    if (first_end == std::string::npos) {
        return std::nullopt;
    }
    std::string class_name = classes->substr(first_end + 1);
    class_name.resize(std::min(class_name.size(), class_name.find('\0')));
    std::optional<std::string> name = net_name ? net_name : wm_name;
    if (!name) {
        return std::nullopt;
    }
    return window_names{class_name, *name};
}

}  // namespace

std::optional<window_names> server::names_of(std::uint32_t window)
{
    xcb_connection_t* c = session_->working();
    if (window == XCB_WINDOW_NONE || c == nullptr) {
        return std::nullopt;
    }
    return names_on(c, window);
}

bool server::has_window_named(const window_names& names)
{
    xcb_connection_t* c = session_->kept();
    if (c == nullptr) {
        return false;
    }
    auto tree = wait_for(c, xcb_query_tree_reply, xcb_query_tree(c, session_->screen->root));
    if (!tree) {
        return false;
    }
    // Xwayland's windows are the root's children; a desktop has a few dozen.
    constexpr int most_windows = 1024;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    int count = std::min(xcb_query_tree_children_length(tree.get()), most_windows);
    for (int i = 0; i < count; ++i) {
        std::optional<window_names> each = names_on(c, children[i]);  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
        if (each && each->class_name == names.class_name && each->name == names.name) {
            return true;
        }
    }
    return false;
}


std::uint32_t server::server_pid()
{
    xcb_connection_t* c = session_->working();
    return c != nullptr ? ipc::peer_pid(xcb_get_file_descriptor(c)) : 0;
}

server::server() : session_(std::make_unique<session>()) {}

server::~server() = default;

xcb_connection_t* session::kept()
{
    xcb_connection_t* c = connection.get();
    if (c == nullptr || (!followed && xcb_connection_has_error(c) != 0)) {
        *this = session{};
        int number = 0;
        connection.reset(connect_quietly(number));
        c = connection.get();
        if (c != nullptr && xcb_connection_has_error(c) == 0) {
            screen = default_screen(c, number);
            screen_number = number;
        }
    }
    return c != nullptr && xcb_connection_has_error(c) == 0 && screen != nullptr ? c : nullptr;
}

xcb_connection_t* session::working() const
{
    xcb_connection_t* c = connection.get();
    return c != nullptr && xcb_connection_has_error(c) == 0 ? c : nullptr;
}

desktop::answer focused_window(server& x_server)
{
    return x_server.active().owner;
}

}  // namespace x11
