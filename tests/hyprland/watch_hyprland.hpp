// The parts of the Hyprland watch tests (watch_hyprland_test.cpp, the
// watch's cases; watch_hyprland_hostile.cpp, what Hyprland never would say):
// windows and Hyprland's replies and events for them, a Hyprland stand-in
// with both its sockets, and fgpid-watch following it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/event_stand_in.hpp"
#include "support/process.hpp"
#include "support/watch_stand_in.hpp"

namespace watch_hyprland_test {

using strings = std::vector<std::string>;

inline const std::string request = "j/activewindow";
inline const std::string no_window = "No active window";

struct window {
    std::string address;  // as activewindowv2 writes it: hex digits, no "0x"
    std::string pid;
};

// Two windows of one program, one of another, one opened later.
inline const window foot_1{"55d0c1c5e2a0", "100"};
inline const window foot_2{"55d0c1d03b70", "100"};
inline const window firefox{"55d0c1e11f40", "200"};
inline const window mpv{"55d0c2a4e010", "300"};

// Hyprland's j/activewindow reply, as it writes it, for a window.
inline std::string active_window(const window& w, const std::string& xwayland = "false")
{
    return R"({"address":"0x)" + w.address +
           R"(","mapped":true,"hidden":false,"at":[10,10],"size":[1004,748],"workspace":{"id":1,"name":"1"},)"
           R"("floating":false,"monitor":0,"class":"foot","title":"~","initialClass":"foot","initialTitle":"foot",)"
           R"("pid":)" +
           w.pid + R"(,"xwayland":)" + xwayland +
           R"(,"pinned":false,"fullscreen":0,"fullscreenClient":0,"grouped":[],"tags":[],"swallowing":"0x0",)"
           R"("focusHistoryID":0})";
}

inline std::string focus_event(const window& w)
{
    return "activewindow>>foot,~\nactivewindowv2>>" + w.address + "\n";
}

// A Hyprland instance of the test's own, both sockets in one folder.
struct hyprland_session {
    // The test's own: the folder before 0.40 is /tmp/hypr/<signature>, which
    // every test run on the machine (or in the same root) shares.
    static std::string signature() { return "fgpid_test_1700000000_" + std::to_string(getpid()); }

    explicit hyprland_session(const std::string& initial_reply, const std::string& folder = {})
        : folder(folder.empty() ? runtime.path() + "/hypr/" + signature() : folder),
          made(std::filesystem::create_directories(this->folder)),
          requests(this->folder + "/.socket.sock", request.size(), initial_reply),
          events(this->folder + "/.socket2.sock")
    {
    }
    strings env(strings more = {}) const
    {
        strings all = {"SWAYSOCK", "NIRI_SOCKET", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR=" + runtime.path(),
                       "HYPRLAND_INSTANCE_SIGNATURE=" + signature()};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
    // Every request was j/activewindow, byte for byte.
    void expect_requests_as_hyprland_takes_them() const
    {
        for (const std::string& r : requests.requests()) {
            EXPECT_EQ(r, request);
        }
    }

    test::running_ahead ahead;
    test::temp_dir runtime{"fgpid-watch-hypr"};
    std::string folder;
    bool made;
    test::request_socket requests;
    test::event_socket events;
};

// fgpid-watch following the session, its first line read.
class following : public test::watch_stand_in {
public:
    following(hyprland_session& session, const std::string& first_line, strings env = {})
        : watch_stand_in(session.events, session.env(std::move(env)), {"", "", first_line}), session_(session)
    {
    }

    void focus(const window& w)
    {
        session_.requests.answer_with(active_window(w));
        push(focus_event(w));
    }

private:
    hyprland_session& session_;
};

}  // namespace watch_hyprland_test
