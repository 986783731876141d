#pragma once
// Conversion of the desktop picture to NV12 on the graphics adapter: the
// device set shared with the duplication source, the converter with its ring
// of four output textures, the read-back of an NV12 texture into memory, and
// the check of a new converter against the CPU conversion.
//
// The adapter's video processor sits behind `VideoDevice`. A device set
// without one (every machine without a usable GPU) makes `Converter::create`
// fail with "Adapter has no video processor", and the capturer stays on the
// CPU path.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/video/convert.hpp"

namespace velmora::gpu {

enum class TextureFormat { bgra, nv12 };

// A texture in the adapter's memory.
class Texture {
public:
    virtual ~Texture() = default;
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
    virtual TextureFormat format() const = 0;
};

// What an encoder that takes textures is handed to reach the device.
class DeviceManager {
public:
    virtual ~DeviceManager() = default;
};

// One configured conversion of the video processor (enumerator, processor,
// stream and output settings: BT.601 full-range input, limited-range output).
class Processor {
public:
    virtual ~Processor() = default;
};

// A texture mapped for reading.
struct MappedSurface {
    const std::uint8_t* data = nullptr;
    std::size_t row_pitch = 0;
};

// The adapter's video processor, narrowed to what the converter drives.
class VideoDevice {
public:
    virtual ~VideoDevice() = default;
    // Whether the processor takes BGRA input and gives NV12 output at these sizes.
    virtual Result<bool> can_convert_bgra_to_nv12(std::uint32_t iw, std::uint32_t ih, std::uint32_t ow,
                                                  std::uint32_t oh) = 0;
    virtual Result<std::shared_ptr<Processor>> create_processor(std::uint32_t iw, std::uint32_t ih, std::uint32_t ow,
                                                                std::uint32_t oh, std::uint8_t rotation) = 0;
    virtual Result<std::shared_ptr<Texture>> create_texture(TextureFormat format, std::uint32_t width,
                                                            std::uint32_t height) = 0;
    // Copies a whole texture of equal size and format into another.
    virtual Status copy(const Texture& from, Texture& to) = 0;
    virtual Status blt(Processor& processor, Texture& input, Texture& output) = 0;
    // Copies a texture into a CPU-readable staging copy and maps it; `unmap` ends the mapping.
    virtual Result<MappedSurface> map_for_reading(const Texture& texture) = 0;
    virtual void unmap(const Texture& texture) = 0;
    virtual Result<std::shared_ptr<DeviceManager>> create_device_manager() = 0;
};

// The devices of one duplication source; `video` is empty without a video processor.
struct DeviceSet {
    std::shared_ptr<VideoDevice> video;
    std::shared_ptr<DeviceManager> manager;  // made on first request and kept
};

// The encoder's device manager, made once per device set.
Result<std::shared_ptr<DeviceManager>> device_manager(DeviceSet& set);

// Input sides not 0; output sides at least 2 and even: "Invalid conversion size".
Status check_conversion_size(std::uint32_t iw, std::uint32_t ih, std::uint32_t ow, std::uint32_t oh);

// Packs a mapped NV12 surface of ow × oh at `row_pitch` into `out` (ow × oh × 3 / 2 bytes).
Status copy_pitched_nv12(const MappedSurface& mapped, std::uint32_t ow, std::uint32_t oh,
                         std::span<std::uint8_t> out);

// True when two NV12 pictures are close enough: the summed difference at
// most 3 per byte and no luma byte off by 25 or more.
bool nv12_similar(std::span<const std::uint8_t> gpu, std::span<const std::uint8_t> cpu);

inline constexpr std::size_t kRingSize = 4;

class Converter {
public:
    // A converter from an input texture (a new one when none is given) of
    // iw × ih to NV12 of ow × oh, turned by `rotation` quarter turns.
    static Result<Converter> create(DeviceSet& set, std::shared_ptr<Texture> input, std::uint32_t iw,
                                    std::uint32_t ih, std::uint32_t ow, std::uint32_t oh, std::uint8_t rotation);

    // Rebuilds for a new output size around the same input; unchanged on failure.
    Status resize(DeviceSet& set, std::uint32_t ow, std::uint32_t oh);

    // Copies a desktop picture into the input: "Desktop surface changed size or format".
    Status load_desktop(DeviceSet& set, const Texture& desktop);

    // Converts the input into the next ring texture and hands it out.
    Result<std::shared_ptr<Texture>> convert(DeviceSet& set);

    // Copies an NV12 texture of the output size into `buffer`, packed.
    Status read_back(DeviceSet& set, const Texture& texture, std::span<std::uint8_t> buffer);
    // The same for the texture of the latest conversion ("No captured surface" before any).
    Status read_back_latest(DeviceSet& set, std::span<std::uint8_t> buffer);

    std::uint32_t input_width() const noexcept { return iw_; }
    std::uint32_t input_height() const noexcept { return ih_; }
    std::uint32_t output_width() const noexcept { return ow_; }
    std::uint32_t output_height() const noexcept { return oh_; }
    std::uint8_t rotation() const noexcept { return rotation_; }
    bool input_ready() const noexcept { return input_ready_; }
    std::uint64_t conversions() const noexcept { return counter_; }

private:
    Converter() = default;
    std::array<std::shared_ptr<Texture>, kRingSize> ring_;
    std::shared_ptr<Processor> processor_;
    std::shared_ptr<Texture> input_;
    std::uint64_t counter_ = 0;
    std::shared_ptr<Texture> latest_;
    std::uint32_t iw_ = 0, ih_ = 0, ow_ = 0, oh_ = 0;
    bool input_ready_ = false;
    std::uint8_t rotation_ = 0;
};

// The one check of a new converter: converts again, reads the result back
// and compares it with the CPU conversion (2 threads, whole picture) of the
// same picture from the staged copy. False switches the GPU path off.
bool matches_cpu_conversion(DeviceSet& set, Converter& converter, const video::BgraFrame& staged);

}  // namespace velmora::gpu
