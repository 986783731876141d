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

void SoundEncoder::push(std::span<const float> samples, std::vector<std::vector<std::uint8_t>>& packets) {
    const std::size_t frames = samples.size() / channels_;
    const float divisor = static_cast<float>(channels_);
    for (std::size_t f = 0; f < frames; ++f) {
        float mixed = -0.0f;
        for (std::size_t c = 0; c < channels_; ++c) mixed += samples[f * channels_ + c];
        const double m = static_cast<double>(mixed / divisor);

        // Each output sample averages exactly `ratio` input frames, with
        // fractional weights where a frame straddles two outputs.
        double t = 1.0;
        for (;;) {
            const double room = ratio_ - weight_;
            if (t < room) {
                sum_ += m * t;
                weight_ += t;
                break;
            }
            sum_ += m * room;
            emit(static_cast<float>(sum_ / ratio_), packets);
            t -= room;
            sum_ = 0.0;
            weight_ = 0.0;
            if (t <= 1e-9) break;
        }
    }
}

void SoundEncoder::emit(float value, std::vector<std::vector<std::uint8_t>>& packets) {
    // NaN cannot come from finite input, but must not reach the integer conversion either.
    if (std::isnan(value)) value = 0.0f;
    const float scaled = std::round(std::clamp(value, -1.0f, 1.0f) * 32767.0f);
    pending_.push_back(static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f)));
    if (pending_.size() >= kBlockSamples) complete_block(packets);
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
