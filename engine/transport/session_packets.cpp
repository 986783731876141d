#include "engine/transport/session_packets.hpp"

#include "engine/session/packets.hpp"

namespace velmora::transport {

Result<HostPacketRoute> route_host_packet(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return fail(std::string(kUnsupportedHostMessage));
    switch (packet[0]) {
        case session::kVideoPacket:
        case session::kScreenVideoPacket: return HostPacketRoute::video;
        case session::kMessagePacket: return HostPacketRoute::message;
        case session::kFileFramePacket: return HostPacketRoute::file_frame;
        case session::kSoundPacket: return HostPacketRoute::sound;
        default: return fail(std::string(kUnsupportedHostMessage));
    }
}

Result<session::Command> read_viewer_packet(std::span<const std::uint8_t> packet) {
    if (!packet.empty() && packet[0] == session::kFileFramePacket) return session::parse_file_frame(packet);
    return session::parse_command(packet.data(), packet.size());
}

}  // namespace velmora::transport
