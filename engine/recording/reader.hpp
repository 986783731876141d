#pragma once
// Opening a recording with a private key and walking its records with their checks. The media of
// every accepted record goes to a sink when one is given. After the header the end of the file,
// also inside a record, is no error but "notClosed" (a write that failed or was killed leaves such
// a tail), and a record whose number or chain value is not the expected one ends the reading as
// "cut", keeping what was read before it. A whole record that does not open is an error: "The
// recording was altered or damaged", or "Invalid recording record" for a length out of bounds.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "engine/recording/format.hpp"

namespace velmora::recording {

struct RecordingSummary {
    Header header;
    // Version 2: the trailer's time, else the last accepted media record's; none for version 1.
    std::optional<std::uint64_t> endedAt;
    std::uint64_t bytes = 0;
    std::uint64_t records = 0;
    bool complete = false;
    Integrity integrity = Integrity::NotClosed;
    std::uint8_t version = 2;
};

using MediaSink = std::function<Status(std::span<const std::uint8_t>)>;

// A file read from its start through a buffer of 8192 bytes; interrupted reads are repeated.
class BufferedInput {
public:
    static constexpr std::size_t kCapacity = 8192;
    explicit BufferedInput(int fd) : fd_(fd), buffer_(kCapacity) {}
    // Up to out.size() bytes: 0 only at the end of the file.
    Result<std::size_t> read_some(std::span<std::uint8_t> out);

private:
    int fd_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Fills `out` wholly (true), or reports that the file ended first (false).
Result<bool> read_exact_or_end(BufferedInput& in, std::span<std::uint8_t> out);
// A u32 length and that many bytes into `out` (resized): false at the end of the file,
// "Invalid recording record" for a length above 65535.
Result<bool> read_frame(BufferedInput& in, std::vector<std::uint8_t>& out);
// The 12-byte head of a version 2 record: its sealed length and number; nothing at the end of
// the file (also inside the head). The caller checks the length and reads the sealed bytes.
struct SealedHead {
    std::uint32_t size = 0;
    std::uint64_t number = 0;
};
Result<std::optional<SealedHead>> read_sealed_head(BufferedInput& in);
// All five members, unknown ones ignored, none twice; the JSON reader's text otherwise.
Result<Header> read_header(std::span<const std::uint8_t> bytes);

// Opens and reads the whole recording at `path` with the private key text.
Result<RecordingSummary> open_recording(const std::filesystem::path& path, std::string_view private_key,
                                        const MediaSink* sink);
// The same on an open file, read from its current position.
Result<RecordingSummary> open_recording_fd(int fd, std::string_view private_key, const MediaSink* sink);

// complete, integrity, version, bytes, the header's texts, startedAt and endedAt (null when absent).
json::Value describe(const RecordingSummary& summary);

// What playback shows of a recording, and the time it spans.
struct RecordingSpan {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end;
};
struct PlaybackOpening {
    json::Value description;  // complete, integrity, version, bytes, header texts, startedAt, endedAt
    RecordingSpan span;
};
// Reads the whole recording with each key in turn; the first that opens it wins. Nothing when no
// key does (the single errors are not kept).
std::optional<PlaybackOpening> open_recording_for_playback(const std::filesystem::path& path,
                                                           std::span<const std::string> private_keys);

}  // namespace velmora::recording
