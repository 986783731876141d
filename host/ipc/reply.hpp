#pragma once
// A worker's answers: one reply packet a request, its first byte telling its
// kind. The service passes every reply through `check_reply` (worker errors
// and the unavailable desktop become errors there) before it reads the kind
// its request expects; the worker builds its capture and sound replies here.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capture/request.hpp"
#include "engine/core/error.hpp"
#include "engine/session/host_desktop.hpp"

namespace velmora::ipc {

enum class ReplyKind : std::uint8_t {
    NoFrame = 0,
    Frame = 1,
    Json = 2,
    Error = 3,
    Unavailable = 4,
    FileData = 5,
    Capture = 6,
    Sound = 7,
};

// The longest error reply the service reads, kind byte included.
inline constexpr std::size_t kMaxErrorReply = 2048;
// The worker's error texts are cut to this many characters.
inline constexpr std::size_t kMaxErrorCharacters = 400;
inline constexpr std::string_view kWorkerErrorPrefix = "Desktop worker: ";

inline constexpr std::size_t kMaxCaptureFrames = 4;
inline constexpr std::size_t kMaxCaptureBytes = 16777216;
inline constexpr std::size_t kMaxCaptureHead = 65536;
inline constexpr std::size_t kMaxSoundPackets = 32;
inline constexpr std::size_t kMaxSoundPacket = 2412;
inline constexpr std::size_t kMaxSoundHead = 4096;
inline constexpr std::size_t kMaxSoundStatusCharacters = 600;
inline constexpr std::uint32_t kMaxShapeSide = 96;

// "Empty worker reply"; a kind-3 reply becomes "Desktop worker: " and its
// text (ill-formed UTF-8 as U+FFFD), or "Invalid worker error" past 2048
// bytes; a kind-4 reply becomes the unavailable error whatever follows it.
// Any other reply comes back unchanged.
Result<std::vector<std::uint8_t>> check_reply(std::vector<std::uint8_t> packet);

// At most `limit` characters of well-formed text, cut between characters.
std::string cut_characters(std::string_view text, std::size_t limit);

// The kind, the head's length as 32-bit little-endian, the head, the body.
std::vector<std::uint8_t> binary_packet(std::uint8_t kind, std::span<const std::uint8_t> head,
                                        std::span<const std::uint8_t> body);

// The worker's answer to a failed request: kind 4 for the unavailable
// desktop, else kind 3; both carry the error's own message (not its causes)
// cut to 400 characters.
std::vector<std::uint8_t> error_reply(const Error& error);

// Kind 6: the capture's head, then its frames. "Too many frames in one
// capture", "Invalid worker frame", "Capture metadata too large".
Result<std::vector<std::uint8_t>> capture_reply(const capture::CaptureMeta& outcome);
// Kind 7: the sound head, then its packets, the status message cut to 600 characters.
// "Invalid worker sound", "Sound metadata too large".
Result<std::vector<std::uint8_t>> sound_reply(const session::SoundTake& outcome);

// The service's reading of a checked capture reply, with every bound of its
// head and frames checked.
Result<capture::CaptureMeta> read_capture_reply(std::span<const std::uint8_t> reply);
// The service's reading of a checked sound reply.
Result<session::SoundTake> read_sound_reply(std::span<const std::uint8_t> reply);

}  // namespace velmora::ipc
