/*
 * Cuts encoded frames into packets of at most `kPacketLimit` bytes, joins them again on the
 * receiving side, and packs and unpacks file frames. `video_frame_packets` and
 * `VideoAssembler::push` are two halves of one format: the first writes rising offsets, the second
 * accepts the next expected offset or a fresh start at 0, so the link has to keep packets in
 * order. Incoming file frames pass through `split_file_frame`, then their header goes to the
 * command parser or the JSON reader, depending on direction. The assembler alone keeps state
 * between calls.
 */
#include "engine/session/packets.hpp"

#include <cstring>
#include <string_view>
#include <utility>

#include "engine/core/base64.hpp"
#include "engine/core/little_endian.hpp"
#include "engine/json/json.hpp"

namespace velmora::session {
namespace {

// Both spans point into the packet and are valid only as long as its bytes are.
struct FileFrameParts {
    std::span<const std::uint8_t> header;
    std::span<const std::uint8_t> data;
};

// The checks on a file frame's outline, common to both directions.
Result<FileFrameParts> split_file_frame(std::span<const std::uint8_t> packet) {
    // The size test comes first: it covers the reads of the kind byte and the length, and keeps
    // `packet.size() - 3` below from wrapping.
    if (packet.size() < 3 || packet.size() > kPacketLimit || packet[0] != kFileFramePacket)
        return fail("Invalid file frame");
    const std::size_t header_size = get_le<std::uint16_t>(packet.data() + 1);
    if (header_size > kFileFrameHeaderLimit || header_size > packet.size() - 3) return fail("Invalid file frame");
    return FileFrameParts{packet.subspan(3, header_size), packet.subspan(3 + header_size)};
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// ---------------------------------------------------------------- video

Result<std::vector<std::vector<std::uint8_t>>> video_frame_packets(std::optional<std::uint8_t> screen,
                                                                   std::uint64_t frame_id,
                                                                   std::span<const std::uint8_t> frame) {
    if (frame.size() > video::kMaxFrameSize) return fail("Frame too large");
    const std::size_t header = screen ? kScreenVideoPacketHeader : kVideoPacketHeader;
    const std::size_t chunk = kPacketLimit - header;
    std::vector<std::vector<std::uint8_t>> packets;
    // Rounds up: 100,000 bytes without a screen need two packets, one of 60,000 bytes (chunk
    // 59,983) and one of 40,034 (chunk 40,017). An empty frame gives 0, and the loop does not run.
    packets.reserve((frame.size() + chunk - 1) / chunk);
    for (std::size_t offset = 0; offset < frame.size(); offset += chunk) {
        const std::size_t n = std::min(chunk, frame.size() - offset);
        std::vector<std::uint8_t>& p = packets.emplace_back(header + n);
        std::uint8_t* out = p.data();
        // Moves `out` past the kind and screen bytes, so the 16 bytes of fields are written the
        // same way for both kinds. The screen should be below `kVideoScreens`, or `push` refuses
        // the packet.
        if (screen) {
            *out++ = kScreenVideoPacket;
            *out++ = *screen;
        } else {
            *out++ = kVideoPacket;
        }
        put_le(out, frame_id);
        put_le(out + 8, static_cast<std::uint32_t>(frame.size()));
        put_le(out + 12, static_cast<std::uint32_t>(offset));
        std::memcpy(out + 16, frame.data() + offset, n);
    }
    return packets;
}

Result<std::optional<AssembledFrame>> VideoAssembler::push(std::span<const std::uint8_t> packet) {
    if (packet.empty() || (packet[0] != kVideoPacket && packet[0] != kScreenVideoPacket) ||
        (packet[0] == kScreenVideoPacket && packet.size() < 2))
        return fail("Invalid video packet");
    std::optional<std::uint8_t> screen;
    if (packet[0] == kScreenVideoPacket) {
        if (packet[1] >= kVideoScreens) return fail("Invalid screen");
        screen = packet[1];
    }
    const std::size_t header = screen ? kScreenVideoPacketHeader : kVideoPacketHeader;
    if (packet.size() < header) return fail("Invalid video packet");
    // The fields are the last 16 bytes of either header, so counting back from its end serves both
    // kinds.
    const std::uint8_t* fields = packet.data() + header - 16;
    const std::uint64_t frame_id = get_le<std::uint64_t>(fields);
    const std::uint64_t total = get_le<std::uint32_t>(fields + 8);
    const std::uint64_t offset = get_le<std::uint32_t>(fields + 12);
    const std::span<const std::uint8_t> chunk = packet.subspan(header);
    // `offset > total` is tested before the subtraction, which would otherwise wrap. The size
    // limit also caps what the `reserve` below can ask for.
    if (total == 0 || total > video::kMaxFrameSize || offset > total || chunk.size() > total - offset)
        return fail("Invalid frame bounds");

    if (offset == 0) {
        // A new frame; one still in progress is dropped.
        frame_id_ = frame_id;
        total_ = total;
        screen_ = screen;
        buffer_.clear();
        buffer_.reserve(total);
    } else if (frame_id != frame_id_ || screen != screen_ || total != total_ || offset != buffer_.size()) {
        // Nothing has been changed yet at this point, so the frame in progress survives the
        // refusal. After a finished frame the buffer is empty, so any packet with a non-zero
        // offset ends up here until one with offset 0 arrives.
        return fail("Out-of-order frame");
    }
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    // The buffer cannot grow past `total_`: the offset equals its size, and the chunk fits in what
    // is left after that offset.
    if (buffer_.size() < total_) return std::optional<AssembledFrame>();
    AssembledFrame done{frame_id_, screen_, std::move(buffer_)};
    // Puts the moved-from buffer into a known empty state, so `received()` is 0 again; frame id,
    // total and screen keep the finished frame's values.
    buffer_ = {};
    return std::optional<AssembledFrame>(std::move(done));
}

// ---------------------------------------------------------------- file frames

Result<std::vector<std::uint8_t>> file_frame_packet(std::span<const std::uint8_t> header,
                                                    std::span<const std::uint8_t> data) {
    // The header test runs first, so the subtraction cannot wrap. A full chunk of
    // `kFileChunkLimit` bytes leaves 2653 bytes for the header, less than its own limit.
    if (header.size() > kFileFrameHeaderLimit || data.size() > kPacketLimit - 3 - header.size())
        return fail("File frame too large");
    std::vector<std::uint8_t> frame(3 + header.size() + data.size());
    frame[0] = kFileFramePacket;
    put_le(frame.data() + 1, static_cast<std::uint16_t>(header.size()));
    // An empty span may hold a null pointer, which `memcpy` must not be given even for zero bytes.
    if (!header.empty()) std::memcpy(frame.data() + 3, header.data(), header.size());
    if (!data.empty()) std::memcpy(frame.data() + 3 + header.size(), data.data(), data.size());
    return frame;
}

Result<Command> parse_file_frame(std::span<const std::uint8_t> packet) {
    auto parts = split_file_frame(packet);
    if (!parts) return fail(std::move(parts.error()));
    auto command = parse_command(as_text(parts->header));
    if (!command) return command;
    auto* write = std::get_if<Command::FileWrite>(&command->variant());
    // Text in `data` as well would give the chunk two sources, so it has to be empty.
    if (write == nullptr || !write->data.empty()) return fail("Unsupported binary file frame");
    if (parts->data.size() > kFileChunkLimit) return fail("File chunk too large");
    // Copies the bytes, so the command does not depend on the packet. A frame without data still
    // sets `raw_data`, to an empty chunk.
    write->raw_data.emplace(parts->data.begin(), parts->data.end());
    return command;
}

// Applies the same two rules as `parse_file_frame`. The command is taken by value, so on an error
// the passed one is not handed back.
Result<Command> attach_file_write_data(Command command, std::vector<std::uint8_t> data) {
    auto* write = std::get_if<Command::FileWrite>(&command.variant());
    if (write == nullptr || !write->data.empty()) return fail("Only a file write carries raw data");
    if (data.size() > kFileChunkLimit) return fail("File chunk too large");
    write->raw_data = std::move(data);
    return command;
}

Command file_write_data_as_text(Command command) {
    auto* write = std::get_if<Command::FileWrite>(&command.variant());
    if (write != nullptr && write->raw_data) {
        // Encoding has to come before the reset, which destroys the raw bytes.
        write->data = base64::encode(*write->raw_data);
        write->raw_data.reset();
    }
    return command;
}

Result<json::Value> parse_host_file_frame(std::span<const std::uint8_t> packet) {
    auto parts = split_file_frame(packet);
    if (!parts) return fail(std::move(parts.error()));
    auto header = json::read<json::Value>(as_text(parts->header));
    if (!header) return header;
    const json::Value* type = header->find("type");
    json::Object* root = header->as_object();
    json::Object* value = nullptr;
    if (root != nullptr) {
        if (auto it = root->find("value"); it != root->end()) value = it->second.as_object();
    }
    // The null tests stand before the text is read, so a header that is no object, or has no text
    // as `type`, is refused here too.
    if (type == nullptr || type->as_string() == nullptr || *type->as_string() != "fileResult" || value == nullptr)
        return fail("Unsupported host file frame");
    (*value)["data"] = json::Value(base64::encode(parts->data));
    return header;
}

}  // namespace velmora::session
