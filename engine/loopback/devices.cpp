#include "engine/loopback/devices.hpp"

namespace velmora::loopback {

Result<audio::SampleFormat> decide_format(const MixFormat& format) {
    audio::SampleFormat sample{};
    switch (format.encoding) {
        case MixFormat::Encoding::pcm:
            if (format.bits_per_sample == 16)
                sample = audio::SampleFormat::Int16;
            else if (format.bits_per_sample == 24)
                sample = audio::SampleFormat::Int24;
            else if (format.bits_per_sample == 32)
                sample = audio::SampleFormat::Int32;
            else
                return fail(kUnsupportedSampleSizeText);
            break;
        case MixFormat::Encoding::ieee_float:
            if (format.bits_per_sample != 32) return fail(kUnsupportedSampleSizeText);
            sample = audio::SampleFormat::Float32;
            break;
        case MixFormat::Encoding::other:
            return fail(kUnsupportedFormatText);
    }
    if (format.channels < 1 || format.channels > 32 || format.rate < 8000 || format.rate > 384000 ||
        format.block_align != format.channels * audio::bytes_per_sample(sample))
        return fail(kUnsupportedFormatText);
    return sample;
}

std::optional<std::string> default_device_id(Endpoint& device) {
    auto id = device.id();
    if (!id) return std::nullopt;
    return std::move(*id);
}

}  // namespace velmora::loopback
