#pragma once
// The binary packets of a session inside its encrypted channel: video frames
// cut into packets and put back together, and file frames that carry raw file
// bytes beside a JSON header so that file data need not travel as base64.
//
// From Host to Viewer every packet opens with a kind byte; from Viewer to Host
// a packet is a command's JSON text, or a file frame (first byte 3).
//
// Video packet, little-endian:
//   kind (1, or 4 for a named screen) [screen, kind 4 only] frame id u64, total u32, offset u32, chunk
// File frame:
//   3, header length u16 (at most 4096), header (JSON text), data

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "engine/session/command.hpp"
#include "engine/video/frame_header.hpp"

namespace velmora::session {

// One plaintext message of the channel.
inline constexpr std::size_t kPacketLimit = 60000;
using Packet = std::vector<std::uint8_t>;

// The kind byte of a Host-to-Viewer packet.
inline constexpr std::uint8_t kVideoPacket = 1;
inline constexpr std::uint8_t kMessagePacket = 2;
inline constexpr std::uint8_t kFileFramePacket = 3;
inline constexpr std::uint8_t kScreenVideoPacket = 4;
inline constexpr std::uint8_t kSoundPacket = 5;

inline constexpr std::size_t kVideoPacketHeader = 17;
inline constexpr std::size_t kScreenVideoPacketHeader = 18;
// Chunk sizes that fill every full packet to the channel's limit.
inline constexpr std::size_t kVideoChunk = kPacketLimit - kVideoPacketHeader;              // 59983
inline constexpr std::size_t kScreenVideoChunk = kPacketLimit - kScreenVideoPacketHeader;  // 59982
// Screens a video packet may name: 0..15.
inline constexpr std::uint8_t kVideoScreens = 16;

inline constexpr std::size_t kFileFrameHeaderLimit = 4096;
inline constexpr std::size_t kFileChunkLimit = 57344;

// ---- video

// The packets of one frame in offset order: kind 4 with a screen, kind 1
// without; none for an empty frame. "Frame too large" above 16 MiB.
Result<std::vector<std::vector<std::uint8_t>>> video_frame_packets(std::optional<std::uint8_t> screen,
                                                                   std::uint64_t frame_id,
                                                                   std::span<const std::uint8_t> frame);

struct AssembledFrame {
    std::uint64_t frame_id = 0;
    std::optional<std::uint8_t> screen{};
    std::vector<std::uint8_t> bytes{};

    friend bool operator==(const AssembledFrame&, const AssembledFrame&) = default;
};

// Puts frames back together from the video packets of one link, which arrive
// whole and in order. Holds at most one frame in progress; a refused packet
// leaves it exactly as it was.
class VideoAssembler {
public:
    // A finished frame (its buffer handed over), nothing while the frame is
    // incomplete, or the error that ends the link: "Invalid video packet",
    // "Invalid screen", "Invalid frame bounds" or "Out-of-order frame".
    Result<std::optional<AssembledFrame>> push(std::span<const std::uint8_t> packet);

    std::uint64_t frame_id() const noexcept { return frame_id_; }
    std::uint64_t total() const noexcept { return total_; }
    std::optional<std::uint8_t> screen() const noexcept { return screen_; }
    // The bytes of the frame in progress received so far: the next expected offset.
    std::size_t received() const noexcept { return buffer_.size(); }

private:
    std::vector<std::uint8_t> buffer_;
    std::uint64_t frame_id_ = 0;
    std::uint64_t total_ = 0;
    std::optional<std::uint8_t> screen_;
};

// ---- file frames

// One file frame at its exact size; "File frame too large" for a header over
// 4096 bytes or a frame over 60000.
Result<std::vector<std::uint8_t>> file_frame_packet(std::span<const std::uint8_t> header,
                                                    std::span<const std::uint8_t> data);

// Host side: the fileWrite command of a Viewer's file frame, its chunk as raw data.
Result<Command> parse_file_frame(std::span<const std::uint8_t> packet);

// Viewer side: a fileWrite whose `data` text is empty, with `data` as its raw
// chunk (replacing any it had). "Only a file write carries raw data", "File
// chunk too large".
Result<Command> attach_file_write_data(Command command, std::vector<std::uint8_t> data);

// A fileWrite carrying raw data comes back with them as base64 text in `data`
// and no raw data; any other command comes back as it was.
Command file_write_data_as_text(Command command);

// Viewer side: the header of a Host's file frame with the frame's data
// inserted as base64 text at `value.data`.
Result<json::Value> parse_host_file_frame(std::span<const std::uint8_t> packet);

}  // namespace velmora::session
