// The focused window and its owner, from the sway compositor's IPC.
//
// On Wayland no common protocol names the focused window; sway answers over
// the socket $SWAYSOCK names (sway-ipc(7)). GET_TREE returns the layout tree
// as JSON: the focused node has "focused": true and, when it is a window
// (native Wayland or XWayland), the "pid" sway took from the client's own
// connection (for XWayland windows, from the X server's record): the
// compositor's record, not the window's claim.
//
// Everything read from the socket is untrusted: the header, the length, the
// JSON and every field are checked, and anything off means no answer.
//
// Walking the tree is tree.cpp's; following sway, follower.cpp's.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/deadline.hpp"
#include "linux/desktops/desktops.hpp"
#include "linux/desktops/sway/messages.hpp"
#include "linux/wire/ipc.hpp"

namespace sway {

std::string request(std::uint32_t type, std::string_view payload)
{
    std::string bytes(magic);
    std::uint32_t words[2] = {static_cast<std::uint32_t>(payload.size()), type};
    bytes.append(reinterpret_cast<const char*>(words), sizeof words);
    bytes.append(payload);
    return bytes;
}

bool read_header(std::span<const char> bytes, std::uint32_t& length, std::uint32_t& type)
{
    if (bytes.size() < header_size || std::string_view(bytes.data(), magic.size()) != magic) {
        return false;
    }
    std::memcpy(&length, bytes.data() + magic.size(), sizeof length);
    std::memcpy(&type, bytes.data() + magic.size() + sizeof length, sizeof type);
    return true;
}

bool read_reply(ipc::connection& sway, std::uint32_t asked, std::uint32_t limit, std::vector<char>& payload,
                bool& answered)
{
    std::vector<char> header;
    auto until = ipc::connection::until::size;
    bool whole_header = sway.read(header, 1, until, std::min(deadline::clock::now() + patience, deadline::at())) &&
                        sway.read(header, header_size, until, deadline::at());
    answered = !header.empty();
    std::uint32_t length = 0;
    std::uint32_t type = 0;
    if (!whole_header || !read_header(header, length, type) || type != asked || length > limit) {
        return false;
    }
    payload.clear();
    payload.reserve(std::size_t{length} + 1);
    if (!sway.read(payload, length, until, deadline::at())) {
        return false;
    }
    payload.push_back('\0');
    return true;
}

desktop::answer focused_window()
{
    const char* path = std::getenv("SWAYSOCK");
    if (path == nullptr) {
        return desktop::not_here;
    }
    ipc::connection sway(path);
    if (!sway.open() || !sway.send(request(get_tree, ""))) {
        return desktop::not_here;
    }
    std::vector<char> tree;
    bool answered = false;
    if (!read_reply(sway, get_tree, max_reply, tree, answered)) {
        return answered ? desktop::nothing_focused : desktop::not_here;  // nothing there answers: not sway
    }
    return tree_answer(tree);
}

}  // namespace sway
