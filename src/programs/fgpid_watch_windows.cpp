// fgpid-watch for Windows: the owner of the foreground window now, then a
// line each time it changes, each line the one fgpid.exe would print.
//
// Windows pushes the change as EVENT_SYSTEM_FOREGROUND to an out-of-context
// event hook, which a plain message loop receives. Two things the hook does
// not say are caught as well:
// - Some Wine versions (8.0) never raise that event. Until it has come once,
//   a timer asks GetForegroundWindow, which they answer correctly, every
//   check_period; once the hook has proven itself the timer stops.
// - Nothing is raised when the foreground goes to no window at all (the
//   window in front closed or hidden, none to take its place). Hiding and
//   destroying the window in front are events too, and while the window in
//   front is one that is hidden or gone the timer runs again, until the
//   window manager has settled on another window or on none.
//
// No window in front, a window in front that is hidden or gone, and a Store
// app's frame in front with no app's window in it (an app starting or
// closing) are states Windows passes through: their answers are held until
// they have lasted (settling.hpp), on a one-shot timer of their own, and on
// every event (a timer's message comes only while no event is waiting).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>
#include <optional>

#include "common/lines.hpp"
#include "common/settling.hpp"

// Each line names the program the user sees, by fgpid.exe's rule.
#include "windows/shown_program.hpp"

// mingw-w64's start-up code would otherwise expand wildcards in the command
// line: wasted work, and it may read directories. Arguments are ignored anyway.
extern "C" {
int _dowildcard = 0;  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,cppcoreguidelines-avoid-non-const-global-variables)
}

namespace {

// How often the timer asks, while it runs: a change shows up at most this
// late, at the cost of one question to the window manager per period.
constexpr UINT check_period_ms = 250;

// Posted by the console control handler: end the loop.
constexpr UINT stop_message = WM_APP + 1;

// Everything the loop and the event callback share; the callback gets no
// context argument, so it lives here.
struct watch_state {
    lines::stream stream;
    lines::settling held;
    HWND front = nullptr;  // the window the last answer was about
    bool asked = false;
    bool hook_proven = false;
    UINT_PTR timer = 0;
    UINT_PTR hold_timer = 0;  // runs while an answer is held
    bool stopping = false;
    // The program the user sees in front (windows/shown_program.hpp): front's kind,
    // told once for each window in front; the window whose owner the last
    // line named, front or the app's in it; that app's window, announced
    // destroyed.
    shown_program::window_kind front_kind = shown_program::window_kind::own;
    HWND shown = nullptr;
    HWND shown_destroyed = nullptr;
};
watch_state state;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
DWORD loop_thread = 0;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// Hooks the events that may change whom a frame shows exactly while one is
// in front (below).
void follow_frame_events(bool needed);

void stop()
{
    state.stopping = true;
    PostQuitMessage(0);
}

// Runs the timer exactly while something may change unannounced.
void keep_timer(bool needed)
{
    if (needed && state.timer == 0) {
        state.timer = SetTimer(nullptr, 0, check_period_ms, nullptr);
    } else if (!needed && state.timer != 0) {
        KillTimer(nullptr, state.timer);
        state.timer = 0;
    }
}

// Writes the line, if there is one; stops at a reader gone. Then times the
// held answer's rest, if one is held.
void write(std::optional<unsigned long> line)
{
    if (line && !state.stream.write(*line)) {
        stop();  // the reader is gone, or standard output closed: nothing to do
        return;
    }
    auto left = state.held.until_due(lines::settling::clock::now());
    if (left) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
        state.hold_timer = SetTimer(nullptr, state.hold_timer, static_cast<UINT>(ms > 0 ? ms : 1), nullptr);
    } else if (state.hold_timer != 0) {
        KillTimer(nullptr, state.hold_timer);
        state.hold_timer = 0;
    }
}

// Asks who is in front and writes the answer if it is a new one.
void check()
{
    if (state.stopping) {
        return;
    }
    HWND front = GetForegroundWindow();
    if (!state.asked || front != state.front) {
        state.front = front;
        state.front_kind = shown_program::kind_of(front);
        // Before the frame is asked: an app arriving after that is an event.
        follow_frame_events(state.front_kind == shown_program::window_kind::frame);
    }
    // A frame is asked for its app each time: the app comes and goes while
    // the frame stays in front. A window of its own kind costs nothing here.
    HWND shown = shown_program::shown_window(front, state.front_kind);
    // A held answer is asked again each time, the same window's too: that
    // window may have gone since, and its owner with it.
    if (!state.asked || shown != state.shown || state.held.until_due(lines::settling::clock::now())) {
        if (shown != state.shown) {
            state.shown_destroyed = nullptr;
        }
        state.asked = true;
        state.shown = shown;
        // A thread id of 0 means the window went away between the two
        // questions: no owner, as for fgpid.
        DWORD owner_pid = 0;
        if (shown == nullptr || GetWindowThreadProcessId(shown, &owner_pid) == 0) {
            owner_pid = 0;
        }
        bool hidden = front != nullptr && IsWindowVisible(front) == FALSE;
        // A frame in front that holds no app's window: an app starting or
        // closing, whose frame host is no program the user meant.
        bool empty_frame = state.front_kind == shown_program::window_kind::frame && shown == front;
        write(state.held.take(owner_pid, hidden || empty_frame, lines::settling::clock::now()));
        if (state.stopping) {
            return;
        }
    }
    // The app's window in front is announced destroyed before it leaves its
    // frame, and the event may be read while it is still there: the timer
    // asks until it is gone.
    keep_timer(!state.hook_proven || (front != nullptr && IsWindowVisible(front) == FALSE) ||
               (state.shown_destroyed != nullptr && state.shown_destroyed == shown));
}

// Whether the held answer, if one is held, has lasted.
bool held_answer_due()
{
    auto left = state.held.until_due(lines::settling::clock::now());
    return left && *left == lines::settling::clock::duration::zero();
}

// Asks who is in front, then writes the held answer if it has lasted (check
// has timed its rest otherwise). The answer asked for comes first, so that
// a change that ended the passing state drops the held answer rather than
// following it; and while the hook has not proven itself, a change may have
// come unannounced.
void check_and_write_due()
{
    check();
    if (!state.stopping && held_answer_due()) {
        write(state.held.due(lines::settling::clock::now()));
    }
}

// Whether an event about a window other than the one in front may change
// whom the frame in front shows: a Store app's window arriving in its frame
// or leaving it raises no foreground event. A window made in the frame,
// moved in or out, or destroyed may be the app's (the events of frame_events
// below, and the destroyed window's, hooked for the window in front too).
bool may_change_frames_app(DWORD event)
{
    return state.front_kind == shown_program::window_kind::frame &&
           (event == EVENT_OBJECT_CREATE || event == EVENT_OBJECT_DESTROY || event == EVENT_OBJECT_PARENTCHANGE ||
            event == EVENT_OBJECT_SHOW);
}

// Every event also writes a held answer that has lasted: Windows makes a
// timer's message only while no other message is waiting, and while a frame
// is in front every window made or shown anywhere is an event here, so a
// program that keeps making windows would hold the hold timer's line back
// (Wine 8: by up to seconds).
void CALLBACK on_event(HWINEVENTHOOK /*hook*/, DWORD event, HWND window, LONG object, LONG child, DWORD /*thread*/,
                       DWORD /*time*/)
{
    if (event == EVENT_SYSTEM_FOREGROUND) {
        state.hook_proven = true;
    } else if (object != OBJID_WINDOW || child != CHILDID_SELF ||
               (window != state.front && !may_change_frames_app(event))) {
        // Some other window hidden, destroyed, made or moved: the answer
        // stands, but a held one may have lasted.
        if (held_answer_due()) {
            check_and_write_due();
        }
        return;
    }
    if (event == EVENT_OBJECT_DESTROY && window == state.shown && window != state.front) {
        state.shown_destroyed = window;
    }
    check_and_write_due();
}

// An event hook, removed when it goes out of scope.
class event_hook {
public:
    explicit event_hook(DWORD event)
        : hook_(SetWinEventHook(event, event, nullptr, on_event, 0, 0,
                                WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS))
    {
    }
    ~event_hook()
    {
        if (hook_ != nullptr) {
            UnhookWinEvent(hook_);
        }
    }
    event_hook(const event_hook&) = delete;
    event_hook& operator=(const event_hook&) = delete;
    event_hook(event_hook&&) = delete;
    event_hook& operator=(event_hook&&) = delete;

private:
    HWINEVENTHOOK hook_;
};

// The events that may change whom the frame in front shows, hooked only
// while a frame is in front, so that other windows made and shown wake
// nothing while a window of another kind is. Windows raises
// EVENT_OBJECT_PARENTCHANGE for a window moved into a frame; Wine (10.0)
// raises none, but hides a window it moves and shows it again there.
class frame_events {
public:
    frame_events() = default;
    ~frame_events() { follow(false); }
    frame_events(const frame_events&) = delete;
    frame_events& operator=(const frame_events&) = delete;
    frame_events(frame_events&&) = delete;
    frame_events& operator=(frame_events&&) = delete;

    void follow(bool needed)
    {
        if (needed == following_) {
            return;
        }
        following_ = needed;
        if (needed) {
            created_ = hook(EVENT_OBJECT_CREATE);
            made_visible_ = hook(EVENT_OBJECT_SHOW);
            reparented_ = hook(EVENT_OBJECT_PARENTCHANGE);
        } else {
            unhook(created_);
            unhook(made_visible_);
            unhook(reparented_);
        }
    }

private:
    static HWINEVENTHOOK hook(DWORD event)
    {
        return SetWinEventHook(event, event, nullptr, on_event, 0, 0, WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS);
    }
    static void unhook(HWINEVENTHOOK& hook)
    {
        if (hook != nullptr) {
            UnhookWinEvent(hook);
            hook = nullptr;
        }
    }

    bool following_ = false;
    HWINEVENTHOOK created_ = nullptr;
    HWINEVENTHOOK made_visible_ = nullptr;
    HWINEVENTHOOK reparented_ = nullptr;
};
frame_events frame_hooks;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

void follow_frame_events(bool needed)
{
    frame_hooks.follow(needed);
}

// Ctrl+C, Ctrl+Break, the console closed, logoff, shutdown: the loop ends
// and the program exits with status 0. Should the loop be stuck in a write
// that a reader does not take, the process ends from here.
BOOL WINAPI on_console_event(DWORD /*event*/)
{
    PostThreadMessageA(loop_thread, stop_message, 0, 0);
    Sleep(1000);
    TerminateProcess(GetCurrentProcess(), 0);
    return TRUE;
}

}  // namespace

int main()
{
    // The thread's message queue exists from here, for the control handler.
    MSG message;
    PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);
    loop_thread = GetCurrentThreadId();
    SetConsoleCtrlHandler(on_console_event, TRUE);

    // The hooks first: a change between the first answer and the hooks would
    // otherwise go unseen.
    const event_hook foreground(EVENT_SYSTEM_FOREGROUND);
    const event_hook hidden(EVENT_OBJECT_HIDE);
    const event_hook destroyed(EVENT_OBJECT_DESTROY);
    check();

    while (!state.stopping && GetMessageA(&message, nullptr, 0, 0) > 0) {
        if (message.message == stop_message) {
            break;
        }
        if (message.message == WM_TIMER && message.hwnd == nullptr && message.wParam == state.hold_timer) {
            check_and_write_due();
            continue;
        }
        if (message.message == WM_TIMER && message.hwnd == nullptr) {
            check();
            continue;
        }
        DispatchMessageA(&message);
    }
    keep_timer(false);
    if (state.hold_timer != 0) {
        KillTimer(nullptr, state.hold_timer);
    }
    return 0;
}
