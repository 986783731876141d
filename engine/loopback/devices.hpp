#pragma once
// The system's loopback capture of what the default playback device plays,
// narrowed to what the sound thread drives: an enumerator per attempt, its
// default playback endpoint, and a started loopback client that is drained
// packet by packet. platform/pulse/ holds the real one; tests script their own.
// Every object is used only on the sound thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/audio/encoder.hpp"
#include "engine/core/error.hpp"

namespace velmora::loopback {

// Codes of failed calls, as the system reports them.
inline constexpr int kErrorNotFound = static_cast<int>(0x80070490u);            // no default playback device
inline constexpr int kErrorDeviceInvalidated = static_cast<int>(0x88890004u);   // the device went away
inline constexpr int kErrorNoInterface = static_cast<int>(0x80004003u);         // a call succeeded without its object

inline constexpr const char* kUnsupportedSampleSizeText = "Unsupported sound sample size";
inline constexpr const char* kUnsupportedFormatText = "Unsupported sound format";

// The sub-format of an extensible format record: a GUID by its four fields.
struct SubFormat {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
};
// The GUID behind every sub-format that is a plain format tag: the tag is its first field.
inline constexpr SubFormat kSubFormatBase{0, 0, 0x10, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr std::uint32_t kTagPcm = 1;
inline constexpr std::uint32_t kTagIeeeFloat = 3;
// The bytes an extensible record carries after the plain one.
inline constexpr std::uint16_t kExtensibleSize = 22;

// The device's mix format. `bits_per_sample` is the container size of one sample.
struct MixFormat {
    enum class Encoding : std::uint8_t { pcm, ieee_float, extensible, other };
    Encoding encoding = Encoding::other;
    std::uint16_t bits_per_sample = 0;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t block_align = 0;  // bytes of one frame
    // An extensible record's: the bytes after the plain record, and what the samples are.
    std::uint16_t extension_size = 0;
    SubFormat sub_format{};
};

// The sample format the thread reads `format` as, or the reason it cannot.
Result<audio::SampleFormat> decide_format(const MixFormat& format);

// One captured packet: `frames` whole frames at `data`. Absent data or the
// silent flag mean the packet holds silence for its whole length.
struct CapturedPacket {
    const std::uint8_t* data = nullptr;
    std::uint32_t frames = 0;
    bool silent = false;
};

class LoopbackClient {
public:
    virtual ~LoopbackClient() = default;
    // Frames in the next packet, 0 when none waits; kErrorDeviceInvalidated when the device went away.
    virtual Result<std::uint32_t> next_packet_size() = 0;
    // The next packet; valid until release_buffer.
    virtual Result<CapturedPacket> get_buffer() = 0;
    virtual Status release_buffer(std::uint32_t frames) = 0;
    virtual void stop() = 0;
};

class Endpoint {
public:
    virtual ~Endpoint() = default;
    virtual Result<std::string> id() = 0;
    virtual Result<MixFormat> mix_format() = 0;
    // Shared-mode loopback capture in `format` with a buffer of `buffer`, started.
    virtual Result<std::unique_ptr<LoopbackClient>> start_loopback(const MixFormat& format,
                                                                   std::chrono::microseconds buffer) = 0;
};

class DeviceEnumerator {
public:
    virtual ~DeviceEnumerator() = default;
    // The default playback endpoint; kErrorNotFound when there is none.
    virtual Result<std::unique_ptr<Endpoint>> default_render_endpoint() = 0;
};

// Creates the enumerator of one attempt.
using OpenEnumerator = std::function<Result<std::unique_ptr<DeviceEnumerator>>()>;

// The endpoint's id, or nothing when it cannot be read.
std::optional<std::string> default_device_id(Endpoint& device);

}  // namespace velmora::loopback
