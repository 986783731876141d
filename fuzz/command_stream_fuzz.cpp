// A command run's server answers and output, from random bytes: control,
// launch and gap answers are read without failing, and the output chunker, fed
// random output in random bursts with random acceptances, only offers chunks of
// at most 64 KiB that start and end on character boundaries, within the first
// MiB, joining to a prefix of the output.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engine/commands/output_limits.hpp"
#include "engine/json/json.hpp"
#include "host/commands/output_stream.hpp"

namespace {

using namespace velmora;

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

void read_answers(std::uint16_t status, std::string_view text) {
    auto body = json::from_text<json::Value>(text);
    const json::Value value = body ? std::move(*body) : json::Value(nullptr);
    const commands::ControlRead read = std::pair<std::uint16_t, json::Value>(status, value);
    std::uint32_t failures = status % 7;
    (void)commands::control_answer(failures, read);
    if (failures > 7) std::abort();
    (void)commands::launch_answer(read);
    (void)commands::server_output_offset(value);
}

// Valid UTF-8 of one to four bytes per character, chosen by the input.
void append_characters(std::vector<std::uint8_t>& out, std::string_view seed, std::size_t repeat) {
    for (std::size_t r = 0; r < repeat; ++r)
        for (const char c : seed) {
            const auto b = static_cast<std::uint8_t>(c);
            switch (b % 4) {
                case 0: out.push_back(b & 0x7F); break;
                case 1: out.insert(out.end(), {0xC3, 0xA9}); break;
                case 2: out.insert(out.end(), {0xE2, 0x82, 0xAC}); break;
                default: out.insert(out.end(), {0xF0, 0x9F, 0x98, 0x80}); break;
            }
        }
}

void chunk_output(const std::uint8_t* data, std::size_t size) {
    commands::OutputBuffer buffer;
    std::vector<std::uint8_t> all;
    std::vector<std::uint8_t> delivered;
    const std::string_view seed(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 256));
    for (std::size_t round = 0; round < 24 && !seed.empty(); ++round) {
        const std::uint8_t control = data[round % size];
        // Sometimes a large burst, so the 64 KiB and 1 MiB limits are reached.
        std::vector<std::uint8_t> burst;
        append_characters(burst, seed, (control & 0x80) ? 1 + control % 8 * 64 : 1);
        all.insert(all.end(), burst.begin(), burst.end());
        commands::append_run_output(buffer, burst);
        if (round == 23) buffer.finished = true;
        auto chunk = commands::next_output_chunk(buffer);
        if (!chunk) continue;
        if (chunk->bytes.empty() || chunk->bytes.size() > commands::kOutputChunkSize) std::abort();
        if (chunk->offset != buffer.sent) std::abort();
        if (chunk->offset + chunk->bytes.size() > commands::kOutputSentLimit) std::abort();
        if (is_continuation(chunk->bytes.front())) std::abort();
        if (chunk->offset + chunk->bytes.size() < buffer.bytes.size() &&
            is_continuation(buffer.bytes[chunk->offset + chunk->bytes.size()]))
            std::abort();
        if ((control & 3) != 0) {  // accepted
            delivered.insert(delivered.end(), chunk->bytes.begin(), chunk->bytes.end());
            buffer.sent += chunk->bytes.size();
            buffer.pending = false;
            buffer.pending_end = 0;
        }
    }
    if (delivered.size() > commands::kOutputSentLimit) std::abort();
    if (!std::equal(delivered.begin(), delivered.end(), all.begin())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto status = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
    read_answers(status, std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
    chunk_output(data + 2, size - 2);
    return 0;
}
