#include "engine/loopback/devices.hpp"

namespace velmora::loopback {

namespace {

// The plain encoding an extensible record stands for; `other` when it names none of ours.
MixFormat::Encoding extensible_encoding(const MixFormat& format) {
    const SubFormat& g = format.sub_format;
    if (format.extension_size < kExtensibleSize || g.data2 != kSubFormatBase.data2 || g.data3 != kSubFormatBase.data3 ||
        g.data4 != kSubFormatBase.data4)
        return MixFormat::Encoding::other;
    if (g.data1 == kTagPcm) return MixFormat::Encoding::pcm;
    if (g.data1 == kTagIeeeFloat) return MixFormat::Encoding::ieee_float;
    return MixFormat::Encoding::other;
}

}  // namespace

Result<audio::SampleFormat> decide_format(const MixFormat& format) {
    audio::SampleFormat sample{};
    // The sample rules go by the container size whatever the encoding: never by valid bits.
    const auto encoding =
        format.encoding == MixFormat::Encoding::extensible ? extensible_encoding(format) : format.encoding;
    switch (encoding) {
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
        case MixFormat::Encoding::extensible:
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
