#pragma once
// From captured device samples to sound packets: conversion to floats,
// down-mix to mono, resampling to 24000 Hz by weighted averaging,
// quantisation to 16 bits, 960-sample blocks with silence suppression.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/audio/packet.hpp"

namespace velmora::audio {

// How the device's mix format stores one sample (all little-endian).
enum class SampleFormat : std::uint8_t { Float32 = 0, Int16 = 1, Int24 = 2, Int32 = 3 };

std::size_t bytes_per_sample(SampleFormat format) noexcept;

// Appends one float for every whole sample of `bytes` (interleaved channels
// included); a trailing partial sample is dropped. Non-finite floats become 0.
void append_samples(SampleFormat format, std::span<const std::uint8_t> bytes, std::vector<float>& out);

class SoundEncoder {
public:
    // A block is quiet when no sample's magnitude exceeds this.
    static constexpr std::int32_t kQuietMagnitude = 8;
    // Quiet blocks of a run that still go out.
    static constexpr std::uint32_t kQuietPacketsSent = 3;

    SoundEncoder(std::uint32_t rate, std::size_t channels);

    // Takes interleaved samples (a trailing partial frame is dropped) and
    // appends every packet that completes to `packets`.
    void push(std::span<const float> samples, std::vector<std::vector<std::uint8_t>>& packets);

    // A new capture format after a restart: the accumulator and the pending
    // samples start afresh; the ADPCM state, sequence and silent count carry on.
    void reformat(std::uint32_t rate, std::size_t channels);
    // A gap in the sound: the partly filled block is dropped (the accumulator stays)
    // and the next packet is marked as not following the last one.
    void interrupt() noexcept;

    std::size_t channels() const noexcept { return channels_; }
    double ratio() const noexcept { return ratio_; }
    std::uint32_t sequence() const noexcept { return sequence_; }
    std::uint32_t silent_packets() const noexcept { return silent_packets_; }
    bool discontinuity() const noexcept { return discontinuity_; }
    const AdpcmState& state() const noexcept { return state_; }
    std::span<const std::int16_t> pending() const noexcept { return pending_; }

private:
    void set_format(std::uint32_t rate, std::size_t channels) noexcept;
    void complete_block(std::vector<std::vector<std::uint8_t>>& packets);

    std::vector<std::int16_t> pending_;
    std::size_t channels_ = 1;
    double ratio_ = 1.0;
    double sum_ = 0.0;
    double weight_ = 0.0;
    AdpcmState state_;
    std::uint32_t sequence_ = 0;
    std::uint32_t silent_packets_ = 0;
    bool discontinuity_ = true;
};

}  // namespace velmora::audio
