// Hostile session packets through the video assembler and the file frame
// readers. The input is a run of packets, each a selector byte (even: a video
// packet for one assembler that lives through the run; odd: a file frame for
// both readers), a 16-bit little-endian length and that many bytes.
//
// Checked: no crash or out-of-bounds read; a refused packet leaves the
// assembler as it was; the frame in progress never outgrows its announced
// total of at most 16 MiB; a finished frame has the announced size and cuts
// back into packets that assemble to it again; a file frame that reads is a
// file write whose chunk survives being framed and read again.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "engine/session/packets.hpp"

namespace {

using namespace velmora;
using namespace velmora::session;

void check(bool ok) {
    if (!ok) std::abort();
}

struct Snapshot {
    std::uint64_t frame_id, total;
    std::optional<std::uint8_t> screen;
    std::size_t received;
    bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(const VideoAssembler& a) { return {a.frame_id(), a.total(), a.screen(), a.received()}; }

void push_video(VideoAssembler& assembler, std::span<const std::uint8_t> packet) {
    const Snapshot before = snapshot(assembler);
    auto pushed = assembler.push(packet);
    if (!pushed) {
        check(snapshot(assembler) == before);
        return;
    }
    check(assembler.total() >= 1 && assembler.total() <= video::kMaxFrameSize);
    check(assembler.received() <= assembler.total());
    if (!pushed->has_value()) return;
    const AssembledFrame& frame = **pushed;
    check(assembler.received() == 0);
    check(frame.bytes.size() == assembler.total() && frame.frame_id == assembler.frame_id());
    check(!frame.screen || *frame.screen < kVideoScreens);
    // A finished frame cuts back into packets that assemble to the same frame.
    auto packets = video_frame_packets(frame.screen, frame.frame_id, frame.bytes);
    check(packets.has_value());
    VideoAssembler again;
    std::optional<AssembledFrame> out;
    for (const auto& p : *packets) {
        check(p.size() <= kPacketLimit);
        auto r = again.push(p);
        check(r.has_value());
        if (r->has_value()) out = std::move(**r);
    }
    check(out && *out == frame);
}

void read_file_frame(std::span<const std::uint8_t> packet) {
    auto host = parse_host_file_frame(packet);
    if (host) check(host->find("value") != nullptr && host->find("value")->find("data") != nullptr);

    auto command = parse_file_frame(packet);
    if (!command) return;
    auto* write = std::get_if<Command::FileWrite>(&command->variant());
    check(write != nullptr && write->data.empty() && write->raw_data && write->raw_data->size() <= kFileChunkLimit);
    // The same write framed again reads back as itself.
    Command header = *command;
    std::get<Command::FileWrite>(header.variant()).raw_data.reset();
    auto text = serialize_command(header);
    check(text.has_value());
    const std::span<const std::uint8_t> header_bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
    auto framed = file_frame_packet(header_bytes, *write->raw_data);
    // A header written compactly may still be too long to frame with a full chunk.
    if (!framed) return;
    auto back = parse_file_frame(*framed);
    check(back.has_value() && *back == *command);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    VideoAssembler assembler;
    std::span<const std::uint8_t> rest(data, size);
    while (rest.size() >= 3) {
        const std::uint8_t selector = rest[0];
        const std::size_t length = std::min<std::size_t>(rest[1] | (rest[2] << 8), rest.size() - 3);
        const auto packet = rest.subspan(3, length);
        rest = rest.subspan(3 + length);
        if (selector % 2 == 0)
            push_video(assembler, packet);
        else
            read_file_frame(packet);
    }
    return 0;
}
