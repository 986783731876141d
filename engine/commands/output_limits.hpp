#pragma once
// The two limits on what a command run sends back: its output in chunks of at
// most 64 KiB, cut at character boundaries and 1 MiB in all, and a tool's
// result rows within a count and a size.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/json/value.hpp"

namespace velmora::commands {

inline constexpr std::size_t kOutputChunkSize = 65536;
inline constexpr std::size_t kOutputSentLimit = 1048576;

// One run's output as the command-run side holds it, under its one lock.
struct OutputBuffer {
    bool pending = false;         // a chunk was handed out and is not yet confirmed
    std::size_t pending_end = 0;  // where that chunk ends
    std::vector<std::uint8_t> bytes;
    std::size_t sent = 0;  // the first byte the server has not confirmed
    bool finished = false;  // no more output will be appended
    bool stopped = false;   // no more chunks are to be sent
    std::uint64_t dropped = 0;  // bytes that arrived and were not kept
    bool overflowed = false;    // set at the first dropped byte, never cleared
};

// At most this much waits for the server; the rest is only counted.
inline constexpr std::size_t kOutputWaitingLimit = 2097152;

// Keeps what fits of `bytes` within the waiting limit and counts the rest as dropped; once a
// byte was dropped every later one is dropped too, so the server gets a prefix without gaps.
void append_run_output(OutputBuffer& buffer, std::span<const std::uint8_t> bytes);

// A run's output as its reader, the runner connection and the output stream share it.
struct RunOutput {
    std::mutex lock;
    OutputBuffer buffer;
};
void append_run_output(RunOutput& output, std::span<const std::uint8_t> bytes);

struct OutputChunk {
    std::vector<std::uint8_t> bytes;
    std::size_t offset = 0;
    friend bool operator==(const OutputChunk&, const OutputChunk&) = default;
};

// The next chunk to post, or the unconfirmed one again; none when nothing (more)
// may be sent. Marks the chunk pending but never moves `sent`: the caller does
// that once the server took the chunk.
std::optional<OutputChunk> next_output_chunk(OutputBuffer& buffer);

struct RowsWithinLimits {
    std::vector<json::Value> rows;
    bool truncated = false;
};

// The leading values, at most `max_count` of them, whose compact JSON texts
// plus one separator byte each add up to at most `max_bytes`.
RowsWithinLimits take_within_limits(std::span<const json::Value> values, std::size_t max_count,
                                    std::size_t max_bytes);

}  // namespace velmora::commands
