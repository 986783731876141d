#pragma once
// The desktop duplication source of one display: finds the output that
// starts at the display's top-left corner, duplicates it, and acquires at
// most one frame per capture with a time-out, taking from it the pointer,
// the rows that changed and the picture itself.
//
// The duplication facility of the system sits behind `DuplicationApi` and
// `Duplication`, narrowed to what this source drives; platform/x11/ holds
// the real one (shared-memory images with damage tracking) and tests script
// their own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/cursor/shape.hpp"
#include "engine/dxgi/staged.hpp"
#include "engine/gpu/converter.hpp"
#include "engine/video/convert.hpp"

namespace velmora::dxgi {

// Codes of failed duplication calls, as the system reports them.
inline constexpr int kErrorInvalidCall = static_cast<int>(0x887A0001u);
inline constexpr int kErrorDeviceRemoved = static_cast<int>(0x887A0005u);
inline constexpr int kErrorAccessLost = static_cast<int>(0x887A0026u);
inline constexpr int kErrorNoInterface = static_cast<int>(0x80004003u);  // a call succeeded without its object

// The one picture format the source takes: 32 bits, blue, green, red, alpha.
inline constexpr std::uint32_t kFormatB8G8R8A8 = 87;
inline constexpr std::uint32_t kFormatB5G6R5 = 85;
inline constexpr std::uint32_t kFormatUnknown = 0;

// Output rotations as the system reports them.
inline constexpr std::uint32_t kRotationIdentity = 1;
inline constexpr std::uint32_t kRotation90 = 2;
inline constexpr std::uint32_t kRotation180 = 3;
inline constexpr std::uint32_t kRotation270 = 4;

struct Rect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct MoveRect {
    std::int32_t source_x = 0, source_y = 0;
    Rect destination;
};
inline constexpr std::uint32_t kMoveRectBytes = 24;
inline constexpr std::uint32_t kDirtyRectBytes = 16;

struct OutputDesc {
    std::string device_name;
    Rect desktop_coordinates;
    bool attached_to_desktop = false;
    std::uint32_t rotation = kRotationIdentity;
};

struct PointerPosition {
    std::int32_t x = 0, y = 0;  // relative to the duplicated desktop picture
    bool visible = false;
};

// What one acquired frame says of itself.
struct FrameInfo {
    std::int64_t last_present_time = 0;       // not 0 when the desktop picture was updated
    std::int64_t last_mouse_update_time = 0;  // not 0 when the pointer moved or changed
    std::uint32_t accumulated_frames = 0;
    PointerPosition pointer;
    std::uint32_t total_metadata_buffer_size = 0;  // bytes of move and dirty rectangles
    std::uint32_t pointer_shape_buffer_size = 0;   // bytes of a new pointer shape, 0 without one
};

struct PointerShapeInfo {
    std::uint32_t type = 0;  // cursor::kPointerMonochrome, kPointerColor or kPointerMaskedColor
    std::uint32_t width = 0, height = 0, pitch = 0;
    std::int32_t hotspot_x = 0, hotspot_y = 0;
};

struct TextureDesc {
    std::uint32_t width = 0, height = 0;
    std::uint32_t format = kFormatUnknown;
};

// The desktop picture of an acquired frame.
class DesktopResource {
public:
    virtual ~DesktopResource() = default;
    virtual TextureDesc desc() const = 0;
    // The picture as a texture of the device set's adapter; none where the picture is not on one.
    virtual const gpu::Texture* texture() const = 0;
};

// One duplicated output.
class Duplication {
public:
    virtual ~Duplication() = default;
    // The next frame within `timeout_ms`; nothing when none came in time.
    virtual Result<std::optional<FrameInfo>> acquire_next_frame(std::uint32_t timeout_ms) = 0;
    virtual Status release_frame() = 0;
    // The acquired frame's rectangles into `buffer`; the bytes they need in all.
    virtual Result<std::uint32_t> move_rects(std::span<MoveRect> buffer) = 0;
    virtual Result<std::uint32_t> dirty_rects(std::span<Rect> buffer) = 0;
    // The acquired frame's new pointer shape into `buffer`; its description and the bytes it needs.
    virtual Result<std::pair<PointerShapeInfo, std::uint32_t>> pointer_shape(std::span<std::uint8_t> buffer) = 0;
    // The acquired frame's picture; none when the frame has no resource.
    virtual Result<std::shared_ptr<DesktopResource>> desktop_resource() = 0;
    // A CPU-readable texture for pictures of `desc`; none when the system made none.
    virtual Result<std::unique_ptr<StagedSurface>> create_staging(const TextureDesc& desc) = 0;
    // Copies an acquired picture into a staging texture made by this duplication.
    virtual Status copy_resource(const DesktopResource& from, StagedSurface& to) = 0;
};

struct DuplicationDesc {
    std::uint32_t width = 0, height = 0;  // the duplicated desktop's mode
};

// The system's outputs and their duplication.
class DuplicationApi {
public:
    virtual ~DuplicationApi() = default;
    // The outputs of every adapter, adapters in order and each adapter's outputs in order.
    virtual Result<std::vector<OutputDesc>> outputs() = 0;
    // The device set on the adapter of output `index`, with or without video support.
    virtual Result<gpu::DeviceSet> create_devices(std::size_t index, bool video) = 0;
    virtual Result<std::pair<std::unique_ptr<Duplication>, DuplicationDesc>> duplicate(std::size_t index,
                                                                                        gpu::DeviceSet& devices) = 0;
};

inline constexpr const char* kNoOutput = "No DXGI output for this display";
inline constexpr const char* kUnavailable = "Desktop Duplication unavailable";
inline constexpr const char* kNoFrame = "No accessible Desktop Duplication frame";
inline constexpr const char* kMissingSurface = "Missing duplication surface";
inline constexpr const char* kExceedsBounds = "DXGI surface exceeds capture bounds";
inline constexpr const char* kUnsupportedFormat = "Unsupported DXGI pixel format";
inline constexpr const char* kNoStagingTexture = "No staging texture";

inline constexpr std::uint32_t kMaxMetadataBytes = 1u << 20;
inline constexpr std::uint32_t kMaxPointerShapeBytes = 1u << 20;
inline constexpr std::uint64_t kMaxPixels = 16'777'216;

// The duplication source, held by the capturer while duplication works.
struct Source {
    video::ChangedRows changed;                  // of the newest picture
    std::vector<std::uint8_t> pointer_shape;     // grown on demand
    std::unique_ptr<Duplication> duplication;
    std::uint32_t desktop_width = 0, desktop_height = 0;
    std::unique_ptr<StagedSurface> staged;       // the newest picture, CPU-readable
    bool frame_held = false;
    bool full_picture_next = false;              // the next picture's rows count as unknown
    std::uint8_t rotation = 0;                   // quarter turns clockwise
    std::optional<gpu::Converter> converter;
    gpu::DeviceSet devices;

    Source() = default;
    Source(Source&&) noexcept = default;
    Source& operator=(Source&&) noexcept;
    ~Source();

    // The desktop size as the viewer sees it: sides exchanged for odd quarter turns.
    std::pair<std::uint32_t, std::uint32_t> turned_size() const noexcept {
        return rotation % 2 == 1 ? std::pair{desktop_height, desktop_width} : std::pair{desktop_width, desktop_height};
    }
};

// Quarter turns of a reported rotation.
std::uint8_t quarter_turns(std::uint32_t rotation) noexcept;

// Duplicates the first attached output whose top-left corner is (x, y).
Result<Source> set_up(DuplicationApi& api, std::int32_t x, std::int32_t y);

// What an acquisition tells of the pointer.
struct PointerReport {
    std::optional<PointerPosition> position;  // nothing: unknown
    std::optional<cursor::Shape> shape;       // a newly decoded shape
};

struct Acquisition {
    std::shared_ptr<DesktopResource> picture;  // a new picture (its rows are in the source), or none
    PointerReport pointer;
};

// Acquires at most one frame within `wait_ms`. A new picture is checked
// (present, within bounds, the one format) and its changed rows stored in
// the source; the frame stays held until the picture is processed.
Result<Acquisition> acquire(Source& source, std::uint32_t wait_ms);

// The rows that the acquired frame's move and dirty rectangles touch, within
// 0..height; nothing when they are unknown.
std::optional<std::pair<std::uint64_t, std::uint64_t>> changed_rows_from_metadata(Duplication& duplication,
                                                                                   std::uint32_t metadata_size,
                                                                                   std::uint32_t height);

// Copies an acquired picture into the source's staged texture, remade when its size differs.
Status copy_to_staged(Source& source, const DesktopResource& picture);

// Releases a held frame (a failure is ignored).
void release_frame(Source& source) noexcept;

// True when the error or one of its causes carries `code`.
bool has_code(const Error& error, int code) noexcept;

}  // namespace velmora::dxgi
