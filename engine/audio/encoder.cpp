#include "engine/audio/encoder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "engine/core/little_endian.hpp"

namespace velmora::audio {

std::size_t bytes_per_sample(SampleFormat format) noexcept {
    switch (format) {
        case SampleFormat::Float32: return 4;
        case SampleFormat::Int16: return 2;
        case SampleFormat::Int24: return 3;
        case SampleFormat::Int32: return 4;
    }
    return 4;
}

namespace {

float to_float(SampleFormat format, const std::uint8_t* p) noexcept {
    switch (format) {
        case SampleFormat::Float32: {
            const float v = std::bit_cast<float>(get_le<std::uint32_t>(p));
            return std::isfinite(v) ? v : 0.0f;
        }
        case SampleFormat::Int16:
            return static_cast<float>(static_cast<std::int16_t>(get_le<std::uint16_t>(p))) * 0x1p-15f;
        case SampleFormat::Int24: {
            const std::uint32_t raw = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
            const std::int32_t v = static_cast<std::int32_t>(raw << 8) >> 8;  // sign-extends bit 23
            return static_cast<float>(v) * 0x1p-23f;
        }
        case SampleFormat::Int32:
            return static_cast<float>(static_cast<std::int32_t>(get_le<std::uint32_t>(p))) * 0x1p-31f;
    }
    return 0.0f;
}

}  // namespace

void append_samples(SampleFormat format, std::span<const std::uint8_t> bytes, std::vector<float>& out) {
    const std::size_t size = bytes_per_sample(format);
    const std::size_t count = bytes.size() / size;
    out.reserve(out.size() + count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(to_float(format, bytes.data() + i * size));
}

SoundEncoder::SoundEncoder(std::uint32_t rate, std::size_t channels) {
    pending_.reserve(2 * kBlockSamples);
    set_format(rate, channels);
}

void SoundEncoder::set_format(std::uint32_t rate, std::size_t channels) noexcept {
    channels_ = std::max<std::size_t>(channels, 1);
    ratio_ = static_cast<double>(std::max<std::uint32_t>(rate, 1)) / static_cast<double>(kSampleRate);
}

void SoundEncoder::reformat(std::uint32_t rate, std::size_t channels) {
    set_format(rate, channels);
    sum_ = 0.0;
    weight_ = 0.0;
    pending_.clear();
    discontinuity_ = true;
}

void SoundEncoder::interrupt() noexcept {
    pending_.clear();
    discontinuity_ = true;
}

namespace {

// Round half away from zero, as std::round does, for the in-range values of a
// quantised sample; without the library call on every sample.
inline std::int16_t quantise(float value) noexcept {
    // NaN cannot come from finite input, but must not reach the integer conversion either.
    if (std::isnan(value)) value = 0.0f;
    const float scaled = std::clamp(value, -1.0f, 1.0f) * 32767.0f;
    const int toward_zero = static_cast<int>(scaled);
    const float rest = scaled - static_cast<float>(toward_zero);  // exact at this magnitude
    // Without branches: which way a sample rounds is as good as random.
    const int whole = toward_zero + static_cast<int>(rest >= 0.5f) - static_cast<int>(rest <= -0.5f);
    return static_cast<std::int16_t>(std::clamp(whole, -32768, 32767));
}

}  // namespace

void SoundEncoder::push(std::span<const float> samples, std::vector<std::vector<std::uint8_t>>& packets) {
    const std::size_t channels = channels_;
    const std::size_t frames = samples.size() / channels;
    const float divisor = static_cast<float>(channels);
    const double ratio = ratio_;
    // Dividing by a power of two is multiplying by its exact inverse: the same
    // result without the latency of a division on every frame and sample.
    const bool mix_by_inverse = std::has_single_bit(channels);
    const float mix_inverse = 1.0f / divisor;
    const bool average_by_inverse = ratio == std::bit_floor(static_cast<std::uint64_t>(ratio)) && ratio >= 1.0;
    const double average_inverse = 1.0 / ratio;
    // 48000 or 96000 Hz: whole frames make each output, so the weights stay whole.
    const bool whole_ratio = ratio >= 1.0 && ratio == std::floor(ratio);
    // Kept in registers across the calls that complete blocks.
    double sum = sum_;
    double weight = weight_;
    auto emit = [&](double total) {
        pending_.push_back(quantise(static_cast<float>(average_by_inverse ? total * average_inverse : total / ratio)));
        if (pending_.size() >= kBlockSamples) complete_block(packets);
    };
    for (std::size_t f = 0; f < frames; ++f) {
        const float* frame = samples.data() + f * channels;
        float mixed = -0.0f;
        if (channels == 2) {  // the common case, without the loop
            mixed = mixed + frame[0] + frame[1];
        } else {
            for (std::size_t c = 0; c < channels; ++c) mixed += frame[c];
        }
        const double m = static_cast<double>(mix_by_inverse ? mixed * mix_inverse : mixed / divisor);

        if (whole_ratio) {
            // The same sums as below when no frame straddles two outputs.
            sum += m;
            if (weight + 1.0 < ratio) {
                weight += 1.0;
            } else {
                emit(sum);
                sum = 0.0;
                weight = 0.0;
            }
            continue;
        }
        // Each output sample averages exactly `ratio` input frames, with
        // fractional weights where a frame straddles two outputs.
        double t = 1.0;
        for (;;) {
            const double room = ratio - weight;
            if (t < room) {
                sum += m * t;
                weight += t;
                break;
            }
            sum += m * room;
            emit(sum);
            t -= room;
            sum = 0.0;
            weight = 0.0;
            if (t <= 1e-9) break;
        }
    }
    sum_ = sum;
    weight_ = weight;
}

void SoundEncoder::complete_block(std::vector<std::vector<std::uint8_t>>& packets) {
    const std::span<const std::int16_t> block(pending_.data(), kBlockSamples);
    const bool quiet = std::ranges::all_of(
        block, [](std::int16_t s) { return std::abs(std::int32_t{s}) <= kQuietMagnitude; });
    if (!quiet)
        silent_packets_ = 0;
    else if (silent_packets_ < std::numeric_limits<std::uint32_t>::max())
        ++silent_packets_;

    if (silent_packets_ <= kQuietPacketsSent) {
        packets.push_back(write_packet(state_, sequence_, discontinuity_, block));
        ++sequence_;  // wraps at 2^32
        discontinuity_ = false;
    } else {
        // Long silence goes unsent; the next sound starts afresh.
        state_ = AdpcmState{};
        discontinuity_ = true;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(kBlockSamples));
}

}  // namespace velmora::audio
