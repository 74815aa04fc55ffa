// What sway's question (sway.cpp) and its follower (follower.cpp) share:
// sway's messages, how they are framed and read, and the answer a GET_TREE
// reply gives (tree.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "linux/desktops/desktops.hpp"
#include "linux/wire/ipc.hpp"

namespace sway {

constexpr std::string_view magic = "i3-ipc";
constexpr std::uint32_t get_tree = 4;
constexpr std::size_t header_size = magic.size() + (2 * sizeof(std::uint32_t));
// A tree grows by about a KiB a window: this is tens of thousands of windows.
constexpr std::uint32_t max_reply = 32U << 20U;
// sway answers in milliseconds; a socket that stays silent this long is not
// sway, and the desktops after it still have time to answer.
constexpr std::chrono::milliseconds patience{1000};

// A message to sway: magic, the payload's length and the type, in the
// host's byte order, then the payload.
std::string request(std::uint32_t type, std::string_view payload);

// A message's header: its payload's length and its type, if it has sway's magic.
bool read_header(std::span<const char> bytes, std::uint32_t& length, std::uint32_t& type);

// The reply to a request just sent, of the type asked and at most limit
// bytes long: its payload, followed by a NUL. The first byte shows whether
// sway is there at all (answered); the rest of the reply then has the run's
// time.
bool read_reply(ipc::connection& sway, std::uint32_t asked, std::uint32_t limit, std::vector<char>& payload,
                bool& answered);

// The answer a GET_TREE reply gives: tree is its payload followed by a NUL.
desktop::answer tree_answer(std::span<char> tree);

}  // namespace sway
