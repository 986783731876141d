#include "host/ipc/framing.hpp"

namespace velmora::ipc {

std::vector<std::uint8_t> envelope(std::uint32_t id, std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> out(5 + body.size());
    out[0] = kCaptureEnvelope;
    put_le<std::uint32_t>(out.data() + 1, id);
    std::copy(body.begin(), body.end(), out.begin() + 5);
    return out;
}

std::optional<Enveloped> open_envelope(std::span<const std::uint8_t> packet) noexcept {
    if (packet.size() < 6 || packet[0] != kCaptureEnvelope) return std::nullopt;
    return Enveloped{get_le<std::uint32_t>(packet.data() + 1), packet.subspan(5)};
}

}  // namespace velmora::ipc
