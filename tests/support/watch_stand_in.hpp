// fgpid-watch following a stand-in of a socket desktop's event socket
// (niri's, Hyprland's .socket2.sock, Wayfire's): the one shape of the
// stand-in watch tests of those desktops. The test gives the bytes in its
// desktop's framing (niri's JSON lines, Hyprland's "EVENT>>DATA" lines,
// Wayfire's length-prefixed messages); the fixture checks the watch's side
// of the talk and the lines it writes, as GoogleTest expectations.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/event_stand_in.hpp"
#include "support/process.hpp"
#include "support/stream.hpp"

namespace test {

// How the watch's talk with the desktop begins, before its first line.
struct stream_opening {
    // What the watch sends first on the event socket, checked byte for
    // byte; empty if it sends nothing there (Hyprland's asks its request
    // socket).
    std::string request;
    // What the desktop sends it then; empty for nothing yet.
    std::string answer;
    // The first line the watch writes of it; empty to read none.
    std::string first_line;
};

// A stand-in's event socket, name, in a folder of the test's own; the
// stand-in runs ahead of the machine's other work, and so does the watch
// started after it, whose first answer keeps fgpid's deadline.
struct socket_in_folder {
    socket_in_folder(const std::string& prefix, const std::string& name)
        : folder(prefix), path(folder.path() + "/" + name), socket(path)
    {
    }

    running_ahead ahead;
    temp_dir folder;
    std::string path;
    event_socket socket;
};

class watch_stand_in {
public:
    // fgpid-watch started with env (which names desktop's socket to it), its
    // connection to desktop taken and its opening checked and answered.
    watch_stand_in(event_socket& desktop, const std::vector<std::string>& env, const stream_opening& opening);

    // Bytes from the desktop, all of which the watch must take.
    void push(std::string_view bytes) const;
    void expect_line(const std::string& line);
    // The desktop went away: the last line says so, once (unless it said
    // so already), and the watch exits with 1, having said nothing else.
    void expect_desktop_gone(bool last_line_was_none = false);

    [[nodiscard]] event_socket& desktop() const { return desktop_; }
    stream& watch() { return watch_; }

private:
    event_socket& desktop_;
    stream watch_;
};

// What the event stream may say that its desktop never would, pushed to a
// watch whose last line is an owner's.
struct hostile_stream {
    const char* name;
    std::string pushed;
    std::vector<std::string> lines;  // what fgpid-watch writes of it
    bool ends = false;               // taken for the desktop going away
    bool hangs_up_after = false;     // the desktop closes the stream after pushed
};

inline void PrintTo(const hostile_stream& c, std::ostream* os)
{
    *os << c.name;
}

// After c, the lines it makes and then either the desktop gone (c.ends), or
// a watch still following: the change focus_elsewhere makes is the one line
// elsewhere, and its memory has not grown with c.
void expect_no_wrong_pid_and_nonsense_ends_it(watch_stand_in& following, const hostile_stream& c,
                                              const std::function<void()>& focus_elsewhere,
                                              const std::string& elsewhere);

// text, times over: a flood of it.
inline std::string repeated(const std::string& text, int times)
{
    std::string all;
    for (int i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

}  // namespace test
