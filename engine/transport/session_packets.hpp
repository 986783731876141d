#pragma once
// Where a received session packet goes, once the channel has opened it.
//
// Viewer side, from the Host: the first byte is the kind (1 video chunk, 2 JSON
// message, 3 file frame, 4 video chunk of one screen, 5 sound).
// Host side, from a Viewer: a first byte 3 is a file frame carrying a file
// write; anything else is one command's JSON text.

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/session/command.hpp"

namespace velmora::transport {

inline constexpr std::string_view kUnsupportedHostMessage = "Unsupported host message";

enum class HostPacketRoute : std::uint8_t {
    video,       // kinds 1 and 4: to the session's video reassembly
    message,     // kind 2: a Host message, JSON from the second byte
    file_frame,  // kind 3: the Viewer's file frame reader
    sound,       // kind 5: the sound packet as it is
};

// "Unsupported host message" for an empty packet or another first byte.
Result<HostPacketRoute> route_host_packet(std::span<const std::uint8_t> packet);

// The command that a Viewer's packet carries: the file write of a file frame
// (with its chunk as raw data), or the command read from the packet's text.
Result<session::Command> read_viewer_packet(std::span<const std::uint8_t> packet);

}  // namespace velmora::transport
