// Hostile sound packets through the packet check: it never reads past the
// packet, accepts exactly the well-formed ones and reports their header as
// stored. The same bytes, read as device samples in any format and rate, go
// through the sound encoder, whose every packet must pass the check.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/audio/encoder.hpp"
#include "engine/audio/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::audio;
    const std::span<const std::uint8_t> bytes(data, size);

    const auto view = parse_packet(bytes);
    if (view) {
        const std::size_t samples = view->samples;
        if (size != kHeaderBytes + (samples + 1) / 2 || samples < 1 || samples > kMaxSamples) std::abort();
        if (data[0] != kPacketKind || data[1] != kFormatImaAdpcm || view->step_index > kMaxStepIndex) std::abort();
        if (view->codes.data() != data + kHeaderBytes || view->codes.size() != size - kHeaderBytes) std::abort();
        if (view->discontinuity != data[9] || view->step_index != data[8]) std::abort();
    } else if (view.error().message() != kInvalidPacketText && view.error().message() != kUnsupportedFormatText) {
        std::abort();
    }

    if (size < 3) return 0;
    const auto format = static_cast<SampleFormat>(data[0] % 4);
    const std::uint32_t rate = 8000u + std::uint32_t{data[1]} * 1500u;
    const std::size_t channels = 1 + data[2] % 8;
    std::vector<float> floats;
    append_samples(format, bytes.subspan(3), floats);
    SoundEncoder encoder(rate, channels);
    std::vector<std::vector<std::uint8_t>> packets;
    // Enough repeats to complete blocks even from short inputs.
    for (int i = 0; i < 64 && packets.size() < 8; ++i) encoder.push(floats, packets);
    for (const auto& p : packets) {
        const auto parsed = parse_packet(p);
        if (!parsed || parsed->samples != kBlockSamples) std::abort();
    }
    return 0;
}
