#include "host/ipc/reply.hpp"

#include <string>

#include "engine/capture/unavailable.hpp"
#include "engine/core/little_endian.hpp"
#include "engine/core/utf8.hpp"
#include "host/ipc/records.hpp"

namespace velmora::ipc {
namespace {

std::string_view text_of(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool is_shape_valid(const cursor::Shape& s) {
    return s.width >= 1 && s.width <= kMaxShapeSide && s.height >= 1 && s.height <= kMaxShapeSide &&
           s.hotspot_x < s.width && s.hotspot_y < s.height &&
           s.rgba.size() == static_cast<std::size_t>(s.width) * s.height * 4;
}

}  // namespace

Result<std::vector<std::uint8_t>> check_reply(std::vector<std::uint8_t> packet) {
    if (packet.empty()) return fail("Empty worker reply");
    switch (static_cast<ReplyKind>(packet[0])) {
        case ReplyKind::Error:
            if (packet.size() > kMaxErrorReply) return fail("Invalid worker error");
            return fail(std::string(kWorkerErrorPrefix) +
                        utf8::sanitized(text_of(std::span(packet).subspan(1))));
        case ReplyKind::Unavailable: return fail(capture::unavailable());
        default: return packet;
    }
}

std::string cut_characters(std::string_view text, std::size_t limit) {
    const std::string clean = utf8::sanitized(text);
    std::size_t at = 0;
    for (std::size_t n = 0; n < limit && at < clean.size(); ++n) utf8::next(clean, at);
    return clean.substr(0, at);
}

std::vector<std::uint8_t> binary_packet(std::uint8_t kind, std::span<const std::uint8_t> head,
                                        std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> out(5 + head.size() + body.size());
    out[0] = kind;
    put_le<std::uint32_t>(out.data() + 1, static_cast<std::uint32_t>(head.size()));
    std::copy(head.begin(), head.end(), out.begin() + 5);
    std::copy(body.begin(), body.end(), out.begin() + 5 + static_cast<std::ptrdiff_t>(head.size()));
    return out;
}

std::vector<std::uint8_t> error_reply(const Error& error) {
    const bool unavailable = capture::is_unavailable(error);
    const std::string text = cut_characters(error.message(), kMaxErrorCharacters);
    std::vector<std::uint8_t> out;
    out.reserve(1 + text.size());
    out.push_back(static_cast<std::uint8_t>(unavailable ? ReplyKind::Unavailable : ReplyKind::Error));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

Result<std::vector<std::uint8_t>> capture_reply(const capture::CaptureMeta& outcome) {
    if (outcome.frames.size() > kMaxCaptureFrames) return fail("Too many frames in one capture");
    std::size_t total = 0;
    for (const capture::Frame& f : outcome.frames) {
        if (f.empty()) return fail("Invalid worker frame");
        total += f.size();
    }
    if (total > kMaxCaptureBytes) return fail("Invalid worker frame");
    CaptureHead head;
    for (const capture::Frame& f : outcome.frames) head.frames.push_back(static_cast<std::uint32_t>(f.size()));
    head.cursor = outcome.cursor;
    if (outcome.screens) {
        head.screens.emplace();
        for (const desktop::Display& d : *outcome.screens)
            head.screens->push_back(desktop::Screen{d.name, d.left, d.top, d.width, d.height});
    }
    head.info = outcome.info;
    const std::string text = json::to_text(head);
    if (text.size() > kMaxCaptureHead) return fail("Capture metadata too large");
    std::vector<std::uint8_t> out = binary_packet(static_cast<std::uint8_t>(ReplyKind::Capture), bytes_of(text), {});
    out.reserve(out.size() + total);
    for (const capture::Frame& f : outcome.frames) out.insert(out.end(), f.begin(), f.end());
    return out;
}

Result<std::vector<std::uint8_t>> sound_reply(const session::SoundTake& outcome) {
    if (outcome.packets.size() > kMaxSoundPackets) return fail("Invalid worker sound");
    AudioHead head;
    std::size_t total = 0;
    for (const session::Bytes& p : outcome.packets) {
        if (p.empty() || p.size() > kMaxSoundPacket) return fail("Invalid worker sound");
        total += p.size();
        head.packets.push_back(static_cast<std::uint32_t>(p.size()));
    }
    head.status = outcome.status;
    // The service refuses a longer message, and the sound with it.
    if (head.status) head.status->message = cut_characters(head.status->message, kMaxSoundStatusCharacters);
    const std::string text = json::to_text(head);
    if (text.size() > kMaxSoundHead) return fail("Sound metadata too large");
    std::vector<std::uint8_t> out = binary_packet(static_cast<std::uint8_t>(ReplyKind::Sound), bytes_of(text), {});
    out.reserve(out.size() + total);
    for (const session::Bytes& p : outcome.packets) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Result<capture::CaptureMeta> read_capture_reply(std::span<const std::uint8_t> reply) {
    if (reply.size() <= 4 || reply[0] != static_cast<std::uint8_t>(ReplyKind::Capture)) return fail("Invalid capture reply");
    const std::uint32_t head_size = get_le<std::uint32_t>(reply.data() + 1);
    if (head_size > kMaxCaptureHead || reply.size() - 5 < head_size) return fail("Invalid capture metadata");
    auto head = json::read<CaptureHead>(text_of(reply.subspan(5, head_size)));
    if (!head) return fail(std::move(head.error()));
    if (head->frames.size() > kMaxCaptureFrames) return fail("Too many frames in one capture");
    capture::CaptureMeta out;
    std::span<const std::uint8_t> rest = reply.subspan(5 + head_size);
    for (const std::uint32_t length : head->frames) {
        if (length == 0 || length > rest.size()) return fail("Invalid capture frame");
        out.frames.emplace_back(rest.begin(), rest.begin() + length);
        rest = rest.subspan(length);
    }
    if (!rest.empty()) return fail("Trailing capture data");
    if (head->screens) {
        if (auto ok = check_screens(*head->screens); !ok) return fail(std::move(ok.error()));
        out.screens.emplace();
        for (desktop::Screen& s : *head->screens)
            out.screens->push_back(desktop::Display{std::move(s.name), s.x, s.y, s.width, s.height});
    }
    if (head->cursor && head->cursor->shape && !is_shape_valid(*head->cursor->shape)) return fail("Invalid cursor shape");
    out.cursor = std::move(head->cursor);
    out.info = std::move(head->info);
    return out;
}

Result<session::SoundTake> read_sound_reply(std::span<const std::uint8_t> reply) {
    if (reply.size() <= 4 || reply[0] != static_cast<std::uint8_t>(ReplyKind::Sound)) return fail("Invalid sound reply");
    const std::uint32_t head_size = get_le<std::uint32_t>(reply.data() + 1);
    if (head_size > kMaxSoundHead || reply.size() - 5 < head_size) return fail("Invalid sound metadata");
    auto head = json::read<AudioHead>(text_of(reply.subspan(5, head_size)));
    if (!head) return fail(std::move(head.error()));
    std::size_t characters = 0;
    if (head->packets.size() > kMaxSoundPackets ||
        (head->status && (!utf8::count(head->status->message, characters) || characters > kMaxSoundStatusCharacters)))
        return fail("Invalid sound metadata");
    session::SoundTake out;
    std::span<const std::uint8_t> rest = reply.subspan(5 + head_size);
    for (const std::uint32_t length : head->packets) {
        if (length == 0 || length > kMaxSoundPacket || length > rest.size()) return fail("Invalid sound packet");
        out.packets.emplace_back(rest.begin(), rest.begin() + length);
        rest = rest.subspan(length);
    }
    if (!rest.empty()) return fail("Trailing sound data");
    out.status = std::move(head->status);
    return out;
}

}  // namespace velmora::ipc
