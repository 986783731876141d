#pragma once
// The shape of an H.264 encoder transform as the encoder drives it: media
// types, codec properties, streaming messages, input and output samples and,
// for asynchronous transforms, an event queue that hands out credits. The
// software encoder on this platform (x264) is one implementation; tests
// script others.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/gpu/converter.hpp"

namespace velmora::encoder {

enum class Subtype { nv12, h264 };

inline constexpr std::uint32_t kProfileBaseline = 66;
inline constexpr std::uint32_t kProfileHigh = 100;
inline constexpr std::uint32_t kInterlaceProgressive = 2;
inline constexpr std::uint32_t kYuvMatrixBt601 = 2;
inline constexpr std::uint32_t kNominalRange16To235 = 2;

struct MediaType {
    Subtype subtype = Subtype::nv12;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frame_rate = 0;  // frames per second over 1
    std::uint32_t aspect_numerator = 1, aspect_denominator = 1;
    std::uint32_t interlace = kInterlaceProgressive;
    std::optional<std::uint32_t> yuv_matrix;
    std::optional<std::uint32_t> nominal_range;
    std::optional<std::uint32_t> average_bitrate;
    std::optional<std::uint32_t> profile;
    std::optional<std::uint32_t> default_stride;
    std::vector<std::uint8_t> sequence_header;  // an output type's parameter sets, when the transform gives them
};

enum class CodecProperty {
    low_latency_mode,         // bool as 0 or 1
    default_b_picture_count,  // B-frames between references
    scenario_info,            // 1: display remoting
    rate_control_mode,        // 0: constant bitrate, 1: peak-constrained variable bitrate
    max_bit_rate,
    mean_bit_rate,
    gop_size,
    force_key_frame,
    max_qp,
};

class CodecApi {
public:
    virtual ~CodecApi() = default;
    virtual Status set(CodecProperty property, std::uint32_t value) = 0;
};

// One sample with its single buffer. A memory buffer has `bytes` as its
// storage (its size is the buffer's maximum length) and `length` bytes of
// content; a texture sample carries the texture instead.
// The largest encoded sample (one access unit) the encoder hands on.
inline constexpr std::size_t kMaxEncodedSample = 8u * 1024 * 1024;

struct Sample {
    std::vector<std::uint8_t> bytes;
    std::size_t length = 0;
    std::shared_ptr<gpu::Texture> texture;
    std::int64_t time = 0;      // 100-nanosecond units
    std::int64_t duration = 0;  // 100-nanosecond units
    bool clean_point = false;
};

inline constexpr std::uint32_t kOutputProvidesSamples = 0x100;

struct StreamInfo {
    std::uint32_t flags = 0;
    std::uint32_t size = 0;
    std::uint32_t alignment = 0;
};

enum class Message { flush, end_streaming, begin_streaming, start_of_stream };

inline constexpr std::uint32_t kEventNeedInput = 601;
inline constexpr std::uint32_t kEventHaveOutput = 602;

struct Event {
    std::uint32_t type = 0;
    Status status;
};

enum class InputResult { accepted, not_accepting };

struct Output {
    enum Kind { sample, need_more_input, stream_change };
    Kind kind = need_more_input;
    std::shared_ptr<Sample> produced;  // for `sample`: the provided sample filled, or the transform's own
};

class Transform {
public:
    virtual ~Transform() = default;

    // Attributes.
    virtual Result<bool> is_async() const = 0;
    virtual Status unlock_async() = 0;
    virtual Status set_low_latency() = 0;
    virtual Result<bool> d3d11_aware() const = 0;
    // The device manager message; success means textures are accepted from now on.
    virtual Status set_device_manager(const std::shared_ptr<gpu::DeviceManager>& manager) = 0;
    virtual CodecApi* codec_api() = 0;  // none when the transform has no codec interface

    virtual Result<std::pair<std::uint32_t, std::uint32_t>> stream_count() = 0;  // (inputs, outputs)
    virtual Result<std::pair<std::uint32_t, std::uint32_t>> stream_ids() = 0;
    virtual Status set_input_type(std::uint32_t stream, const MediaType* type) = 0;  // none clears it
    virtual Status set_output_type(std::uint32_t stream, const MediaType& type) = 0;
    virtual Result<MediaType> output_available_type(std::uint32_t stream, std::uint32_t index) = 0;
    virtual Result<MediaType> current_output_type(std::uint32_t stream) = 0;
    virtual Status send_message(Message message) = 0;
    virtual Result<StreamInfo> output_stream_info(std::uint32_t stream) = 0;

    virtual Result<InputResult> process_input(std::uint32_t stream, const std::shared_ptr<Sample>& sample) = 0;
    // `provided` is the caller's sample unless the transform provides its own.
    virtual Result<Output> process_output(std::uint32_t stream, const std::shared_ptr<Sample>& provided) = 0;
    // The next queued event, or nothing when none is waiting (asynchronous transforms).
    virtual Result<std::optional<Event>> next_event() = 0;
};

// An enumerated transform that can be activated (and shut down) once.
class Activation {
public:
    virtual ~Activation() = default;
    virtual Result<std::unique_ptr<Transform>> activate() = 0;
    virtual void shutdown() = 0;
};

struct RegisteredTransform {
    std::optional<std::string> friendly_name;
    std::shared_ptr<Activation> activation;
};

// The registered H.264 encoders, asked per pass: hardware or software.
class TransformRegistry {
public:
    virtual ~TransformRegistry() = default;
    virtual Result<std::vector<RegisteredTransform>> enumerate(bool hardware) = 0;
};

// The encoders of this machine: x264, synchronous software only.
std::shared_ptr<TransformRegistry> platform_registry();

// x264's threads for a screen of width × height on a machine of
// `logical_processors`: one below 600,000 pixels, otherwise a few sliced
// threads (never one per core: waking many threads per picture costs more
// than it saves on a screen).
struct X264Threads {
    int count = 1;
    bool sliced = false;
    friend bool operator==(const X264Threads&, const X264Threads&) = default;
};
X264Threads x264_threads(std::uint32_t width, std::uint32_t height, std::uint32_t logical_processors);

}  // namespace velmora::encoder
