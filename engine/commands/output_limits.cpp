#include "engine/commands/output_limits.hpp"

#include <algorithm>

namespace velmora::commands {
namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// The length of the character a lead byte starts, 0 for a byte that starts none.
std::size_t sequence_length(std::uint8_t b) {
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    return 0;
}

// Moves `end` back so the chunk [sent, end) does not end inside a character.
std::size_t cut_at_character(const std::vector<std::uint8_t>& bytes, std::size_t sent, std::size_t end) {
    std::size_t lead = sent;
    for (std::size_t i = end - 1; i > sent; --i) {
        if (!is_continuation(bytes[i])) {
            lead = i;
            break;
        }
    }
    const std::size_t len = sequence_length(bytes[lead]);
    if (len != 0 && lead + len > end) return lead;
    return end;
}

}  // namespace

std::optional<OutputChunk> next_output_chunk(OutputBuffer& buffer) {
    const std::size_t limit = std::min(buffer.bytes.size(), kOutputSentLimit);
    if (buffer.sent >= limit || buffer.stopped) return std::nullopt;
    std::size_t end = 0;
    if (buffer.pending) {
        end = std::min(buffer.pending_end, buffer.bytes.size());
    } else {
        end = std::min(buffer.sent + kOutputChunkSize, limit);
        if (!(end == buffer.bytes.size() && buffer.finished)) end = cut_at_character(buffer.bytes, buffer.sent, end);
        if (end == buffer.sent) return std::nullopt;
        buffer.pending = true;
        buffer.pending_end = end;
    }
    if (end <= buffer.sent) return std::nullopt;
    OutputChunk chunk;
    chunk.bytes.assign(buffer.bytes.begin() + static_cast<std::ptrdiff_t>(buffer.sent),
                       buffer.bytes.begin() + static_cast<std::ptrdiff_t>(end));
    chunk.offset = buffer.sent;
    return chunk;
}

void append_run_output(OutputBuffer& buffer, std::span<const std::uint8_t> bytes) {
    if (buffer.overflowed) {
        buffer.dropped += bytes.size();
        return;
    }
    const std::size_t waiting = buffer.bytes.size() - std::min(buffer.sent, buffer.bytes.size());
    const std::size_t room = waiting <= kOutputWaitingLimit ? kOutputWaitingLimit - waiting : 0;
    const std::size_t kept = std::min(room, bytes.size());
    buffer.bytes.insert(buffer.bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(kept));
    if (kept < bytes.size()) {
        buffer.overflowed = true;
        buffer.dropped += bytes.size() - kept;
    }
}

void append_run_output(RunOutput& output, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(output.lock);
    append_run_output(output.buffer, bytes);
}

RowsWithinLimits take_within_limits(std::span<const json::Value> values, std::size_t max_count,
                                    std::size_t max_bytes) {
    RowsWithinLimits out;
    std::size_t total = 0;
    const std::size_t walk = std::min(values.size(), max_count);
    for (std::size_t i = 0; i < walk; ++i) {
        total += json::to_text(values[i]).size() + 1;
        if (total > max_bytes) break;
        out.rows.push_back(values[i]);
    }
    out.truncated = out.rows.size() < values.size();
    return out;
}

}  // namespace velmora::commands
