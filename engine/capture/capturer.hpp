#pragma once
// The capturer of one display: turns each capture request into encoded
// frames. It reads the display through duplication or, while that is not
// available, through plain copies; sends nothing when nothing changed;
// converts on the GPU or the CPU; encodes H.264 or JPEG; tracks the pointer;
// sharpens still pictures and shows them at full scale; and switches the GPU
// path or H.264 off for the rest of its life when they fail.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/capture/backend.hpp"
#include "engine/capture/gdi.hpp"
#include "engine/capture/pointer.hpp"
#include "engine/capture/request.hpp"
#include "engine/core/clock.hpp"
#include "engine/dxgi/duplication.hpp"
#include "engine/encoder/h264_encoder.hpp"
#include "engine/jpeg/jpeg_encoder.hpp"
#include "engine/video/convert.hpp"

namespace velmora::capture {

// Read once by each new capturer: when set, the GPU path is off from the start.
inline constexpr const char* kNoGpuConversionVariable = "TARNIS_NO_GPU_CONVERSION";
// Read when a path is switched off: when set, one line about it goes to standard error.
inline constexpr const char* kDiagnosticsVariable = "TARNIS_CAPTURE_DIAGNOSTICS";

struct CaptureOptions {
    const Clock* clock = &system_clock();
    std::function<void(std::chrono::microseconds)> sleep;             // none: a real sleep
    std::shared_ptr<encoder::TransformRegistry> encoders;             // none: this platform's
    std::function<std::unique_ptr<jpeg::ImagingCodec>()> imaging_codec;  // none: this platform's
};

// Where the newest captured picture waits to be encoded.
enum class PendingPicture { none, gpu, staged, gdi };

class Capturer {
public:
    using Instant = std::chrono::steady_clock::time_point;

    // `backend` outlives the capturer.
    Capturer(CaptureBackend& backend, DisplayTarget target, CaptureOptions options = {});
    Capturer(Capturer&&) noexcept;
    Capturer& operator=(Capturer&&) = delete;
    ~Capturer();

    // A different target replaces the current one and resets the capturer.
    void set_target(DisplayTarget target);
    // Drops both sources, the pending picture and the pointer history; keeps
    // the encoders, the buffers, the report and the paths switched off.
    void reset();
    Result<CaptureMeta> capture(const CaptureRequest& request);

    // Duplication reported a loss that the display list must be read again for; cleared by reading.
    bool take_display_lost() noexcept { return std::exchange(display_lost_, false); }

    const DisplayTarget& target() const noexcept { return target_; }
    const CaptureInfo& info() const noexcept { return info_; }
    bool gpu_off() const noexcept { return gpu_off_; }
    bool h264_off() const noexcept { return h264_off_; }
    bool full_scale() const noexcept { return full_scale_; }
    bool has_duplication() const noexcept { return source_.has_value(); }
    bool has_gdi() const noexcept { return gdi_.has_value(); }
    PendingPicture pending() const noexcept { return pending_; }

private:
    enum class ConvertedSource { none, dxgi, gdi };

    Instant now() const { return options_.clock->steady_now(); }
    void sleep(std::chrono::microseconds d);
    void set_pending(PendingPicture p) noexcept;

    Result<bool> acquire_duplication(const CaptureRequest& request, Instant t0, dxgi::PointerReport& pointer);
    Status take_picture(const CaptureRequest& request, const dxgi::DesktopResource& picture);
    bool convert_on_gpu(const dxgi::DesktopResource& picture, OutputSize out);
    Result<bool> pace_gdi(const CaptureRequest& request);
    Result<bool> gdi_capture(bool force);
    // The output size of the pending picture: "No DXGI source" or "No GDI source" without its source.
    Result<OutputSize> pending_output_size(const CaptureRequest& request) const;
    Result<encoder::Frames> encode_h264(const CaptureRequest& request, bool changed, bool sharpening,
                                        bool& textures_accepted);
    Result<Frame> encode_jpeg(const CaptureRequest& request, bool sharpening);
    Status start_media();

    CaptureBackend* backend_;
    CaptureOptions options_;

    video::Nv12Buffer nv12_;
    video::ChangedRows pending_rows_;  // changed since the last CPU conversion
    std::optional<dxgi::Source> source_;
    DisplayTarget target_;
    std::vector<std::uint8_t> resize_buffer_, rotation_buffer_;
    std::deque<std::pair<Instant, std::uint64_t>> full_scale_window_;
    CaptureInfo info_;
    std::optional<GdiState> gdi_;
    std::optional<encoder::H264Encoder> encoder_;
    std::optional<jpeg::JpegEncoder> jpeg_;
    PointerState pointer_;
    Instant created_;
    Instant next_duplication_;
    Instant next_gdi_;
    std::chrono::nanoseconds copy_time_{0};
    std::optional<Instant> last_change_;
    std::optional<Instant> hold_off_;
    std::shared_ptr<encoder::MediaFoundation> media_;
    bool gpu_off_ = false;
    bool h264_off_ = false;
    bool full_scale_ = false;
    bool display_lost_ = false;
    bool must_produce_ = false;
    PendingPicture pending_ = PendingPicture::none;
    ConvertedSource converted_ = ConvertedSource::none;
    std::uint8_t sharpen_count_ = 0;
    // The encoder's previous input picture is the pending picture; only then may it be sent
    // again in place of the pending picture.
    bool encoder_holds_pending_ = false;
};

}  // namespace velmora::capture
