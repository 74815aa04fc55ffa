// The parts of the niri watch tests (watch_niri_test.cpp, the stand-in's
// cases; watch_niri_x.cpp, those with an X server beside it): windows and
// niri-ipc's events for them, and fgpid-watch following a niri stand-in.
#pragma once

#include <string>
#include <vector>

#include "support/watch_stand_in.hpp"

namespace watch_niri_test {

using strings = std::vector<std::string>;

inline const std::string request = "\"EventStream\"\n";
inline const std::string handled = "{\"Ok\":\"Handled\"}\n";
inline const std::string no_window = "No active window";

struct window {
    int id;
    std::string pid;
};

// Two windows of one program, one of another, one opened later.
inline const window foot_1{1, "100"};
inline const window foot_2{2, "100"};
inline const window firefox{3, "200"};
inline const window mpv{4, "300"};

// A window as niri-ipc's Window has it.
inline std::string described(const window& w, bool focused)
{
    return R"({"id":)" + std::to_string(w.id) + R"(,"title":"~","app_id":"foot","pid":)" + w.pid +
           R"(,"workspace_id":1,"is_focused":)" + (focused ? "true" : "false") +
           R"(,"is_floating":false,"is_urgent":false,"layout":{"pos_in_scrolling_layout":[1,1],)"
           R"("tile_size":[1000.0,700.0],"window_size":[1000,700],"tile_pos_in_workspace_view":null,)"
           R"("window_offset_in_tile":[0.0,0.0]},"focus_timestamp":{"secs":120,"nanos":5000}})";
}

inline std::string windows_changed(const std::vector<window>& windows, int focused_id)
{
    std::string list;
    for (const window& w : windows) {
        if (!list.empty()) {
            list += ',';
        }
        list += described(w, w.id == focused_id);
    }
    return R"({"WindowsChanged":{"windows":[)" + list + "]}}\n";
}

inline std::string focus_changed(const window& w)
{
    return R"({"WindowFocusChanged":{"id":)" + std::to_string(w.id) + "}}\n" +
           R"({"WindowFocusTimestampChanged":{"id":)" + std::to_string(w.id) +
           R"(,"focus_timestamp":{"secs":121,"nanos":0}}})" + "\n";
}

inline std::string opened(const window& w, bool focused)
{
    return R"({"WindowOpenedOrChanged":{"window":)" + described(w, focused) + "}}\n";
}

inline std::string closed(const window& w)
{
    return R"({"WindowClosed":{"id":)" + std::to_string(w.id) + "}}\n";
}

inline const std::string focus_to_nothing = "{\"WindowFocusChanged\":{\"id\":null}}\n";

// The state niri sends first: its workspaces, its windows (foot_1 focused
// unless said otherwise), and the rest.
inline std::string initial_state(const std::string& windows = windows_changed({foot_1, foot_2, firefox}, 1))
{
    return R"({"WorkspacesChanged":{"workspaces":[{"id":1,"idx":1,"name":null,"output":"HEADLESS-1",)"
           R"("is_urgent":false,"is_active":true,"is_focused":true,"active_window_id":1}]}})"
           "\n" +
           windows +
           R"json({"KeyboardLayoutsChanged":{"keyboard_layouts":{"names":["English (US)"],"current_idx":0}}})json"
           "\n"
           R"({"OverviewOpenedOrClosed":{"is_open":false}})"
           "\n"
           R"({"ConfigLoaded":{"failed":false}})"
           "\n";
}

// A niri of the test's own, and fgpid-watch following it, with the X
// server of display (none when empty).
class following : test::socket_in_folder, public test::watch_stand_in {
public:
    explicit following(const std::string& first_line, const std::string& start = handled + initial_state(),
                       const std::string& display = "")
        : socket_in_folder("fgpid-watch-niri", "niri.sock"),
          watch_stand_in(socket,
                         {"SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE", display.empty() ? "DISPLAY" : "DISPLAY=" + display,
                          "WAYLAND_DISPLAY", "NIRI_SOCKET=" + path},
                         {request, start, first_line})
    {
    }
};

}  // namespace watch_niri_test
