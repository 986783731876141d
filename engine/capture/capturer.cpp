#include "engine/capture/capturer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "engine/capture/unavailable.hpp"
#include "engine/video/timeline.hpp"

namespace velmora::capture {
namespace {

using namespace std::chrono_literals;

constexpr auto kDuplicationRetry = 5s;
constexpr auto kSharpenAfter = 300ms;
constexpr auto kFullScaleAfter = 700ms;
constexpr auto kFullScaleWindow = 1s;
constexpr auto kFullScaleHoldOff = 10s;
constexpr auto kSlowPollingAfter = 2s;
constexpr auto kSlowPollingInterval = 100ms;
constexpr std::uint32_t kKeyframeInterval = 3600;
constexpr std::uint32_t kSharpenMaxQp = 20;
constexpr int kSharpenQuality = 90;

std::uint32_t saturate_us(std::chrono::nanoseconds d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    if (us <= 0) return 0;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(us, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t side(std::int32_t v) { return v < 0 ? 0u : static_cast<std::uint32_t>(v); }

bool lost(const Error& e) {
    return dxgi::has_code(e, dxgi::kErrorAccessLost) || dxgi::has_code(e, dxgi::kErrorDeviceRemoved) ||
           dxgi::has_code(e, dxgi::kErrorInvalidCall);
}

void diagnose(const char* prefix, const Error& e) {
    if (std::getenv(kDiagnosticsVariable) == nullptr) return;
    std::fprintf(stderr, "%s%s\n", prefix, e.chain().c_str());
    std::fflush(stderr);
}

}  // namespace

Capturer::Capturer(CaptureBackend& backend, DisplayTarget target, CaptureOptions options)
    : backend_(&backend), options_(std::move(options)), target_(std::move(target)) {
    if (options_.clock == nullptr) options_.clock = &system_clock();
    created_ = next_duplication_ = next_gdi_ = now();
    gpu_off_ = std::getenv(kNoGpuConversionVariable) != nullptr;
}

Capturer::Capturer(Capturer&&) noexcept = default;
Capturer::~Capturer() = default;

void Capturer::sleep(std::chrono::microseconds d) {
    if (d <= 0us) return;
    if (options_.sleep)
        options_.sleep(d);
    else
        std::this_thread::sleep_for(d);
}

void Capturer::set_pending(PendingPicture p) noexcept {
    if (p != pending_) encoder_holds_pending_ = false;
    pending_ = p;
}

void Capturer::set_target(DisplayTarget target) {
    if (target == target_) return;
    target_ = std::move(target);
    reset();
}

void Capturer::reset() {
    source_.reset();
    gdi_.reset();
    set_pending(PendingPicture::none);
    next_duplication_ = now();
    pointer_.forget();
    must_produce_ = true;
    pending_rows_ = video::ChangedRows::unknown();
}

Status Capturer::start_media() {
    auto media = encoder::MediaFoundation::start(options_.encoders ? options_.encoders : encoder::platform_registry());
    if (!media) return std::unexpected(media.error());
    media_ = std::move(*media);
    return {};
}

Result<CaptureMeta> Capturer::capture(const CaptureRequest& request) {
    if (auto s = check_request(request); !s) return std::unexpected(s.error());
    copy_time_ = {};
    const Instant t0 = now();

    // Which source holds the picture, and whether it changed.
    bool changed = false;
    dxgi::PointerReport pointer;
    if (!source_ && t0 >= next_duplication_) {
        if (auto made = dxgi::set_up(*backend_, target_.x, target_.y)) {
            source_ = std::move(*made);
            gdi_.reset();
            if (pending_ == PendingPicture::gdi) set_pending(PendingPicture::none);
        } else {
            next_duplication_ = t0 + kDuplicationRetry;  // GDI serves until then; the failure is not reported
        }
    }
    auto step = source_ ? acquire_duplication(request, t0, pointer) : pace_gdi(request);
    if (!step) return std::unexpected(step.error());
    changed = *step;
    const Instant source_done = now();
    const auto copy_at_source = copy_time_;

    CaptureMeta meta;
    const PointerState::Sent pointer_before = pointer_.sent();
    // An error after the pointer step drops the update with the call: it has not gone out.
    auto failed = [&](Error e) {
        pointer_.unsend(pointer_before);
        return std::unexpected(std::move(e));
    };
    if (request.cursor) {
        if (source_) {
            const auto [w, h] = source_->turned_size();
            meta.cursor = pointer_.update(*backend_, &pointer, target_, w, h);
        } else {
            meta.cursor = pointer_.update(*backend_, nullptr, target_, side(target_.width), side(target_.height));
        }
    }
    if (changed) {
        last_change_ = now();
        sharpen_count_ = 0;
    }
    if (pending_ == PendingPicture::none && (must_produce_ || request.refresh)) {
        if (auto g = gdi_capture(true); !g) return failed(g.error());
    }
    if (pending_ == PendingPicture::none) return meta;

    // Refinement of a still picture: full scale after a while, one sharpened frame per still period.
    const Instant t = now();
    bool started = false;
    if (!changed && request.refine && request.scale <= 99 && !full_scale_ && !(hold_off_ && t < *hold_off_) &&
        last_change_ && t - *last_change_ >= kFullScaleAfter) {
        full_scale_ = true;
        sharpen_count_ = 0;
        started = true;
    }
    CaptureRequest effective = request;
    if (full_scale_ && request.scale <= 99) effective.scale = 100;
    const bool sharpening = !changed && !started && request.refine && sharpen_count_ == 0 && last_change_ &&
                            t - *last_change_ >= kSharpenAfter;
    if (!(changed || started || must_produce_ || request.refresh || request.keyframe || sharpening)) return meta;

    std::optional<encoder::Frames> frames;
    if (effective.codec == Codec::h264 && !h264_off_) {
        bool textures = false;
        auto encoded = encode_h264(effective, changed, sharpening, textures);
        if (encoded) {
            frames = std::move(*encoded);
        } else if (textures && !gpu_off_) {
            gpu_off_ = true;
            encoder_.reset();
            if (source_) source_->converter.reset();
            must_produce_ = true;
            set_pending(PendingPicture::none);
            diagnose("GPU video path disabled for this session: ", encoded.error());
            return meta;
        } else {
            h264_off_ = true;
            encoder_.reset();
            diagnose("H.264 disabled for this session: ", encoded.error());
        }
    }
    if (!frames) {
        auto jpeg = encode_jpeg(effective, sharpening);
        if (!jpeg) return failed(jpeg.error());
        frames.emplace();
        frames->push_back(std::move(*jpeg));
    }

    if (sharpening && sharpen_count_ < std::numeric_limits<std::uint8_t>::max()) ++sharpen_count_;
    const Instant end = now();
    if (full_scale_ && changed && !request.keyframe) {
        std::uint64_t bytes = 0;
        for (const auto& f : *frames) bytes += f.size();
        full_scale_window_.emplace_back(end, bytes);
        while (!full_scale_window_.empty() && full_scale_window_.front().first < end - kFullScaleWindow)
            full_scale_window_.pop_front();
        std::uint64_t total = 0;
        for (const auto& [when, n] : full_scale_window_) total += n;
        if (total * 8 > request.bitrate) {
            full_scale_ = false;
            hold_off_ = end + kFullScaleHoldOff;
        }
    }
    if (!full_scale_) full_scale_window_.clear();
    if (!frames->empty()) {
        must_produce_ = false;
        info_.busy_us = saturate_us(copy_at_source + (end - source_done));
        info_.copy_us = saturate_us(copy_time_);
        meta.info = info_;
        if (video::timeline::enabled())
            for (const auto& f : *frames) {
                video::timeline::mark(video::timeline::Stage::captured, f, source_done);
                video::timeline::mark(video::timeline::Stage::encoded, f, end);
            }
    }
    meta.frames = std::move(*frames);
    return meta;
}

Result<bool> Capturer::acquire_duplication(const CaptureRequest& request, Instant t0, dxgi::PointerReport& pointer) {
    auto got = dxgi::acquire(*source_, request.wait_ms);
    if (got) {
        pointer = std::move(got->pointer);
        if (!got->picture) return false;
        auto taken = take_picture(request, *got->picture);
        if (taken) return true;
        // A copy that failed because the duplication was lost (the screen changed under
        // it) is that loss, as below; any other copy failure ends the call.
        if (!lost(taken.error())) return std::unexpected(taken.error());
    }
    // The duplication error itself is not reported: either the next call sets duplication
    // up again, or plain copies serve until the retry.
    const bool recoverable = got.has_value() || lost(got.error());
    source_.reset();
    set_pending(PendingPicture::none);
    if (recoverable) {
        display_lost_ = true;
        next_duplication_ = t0;
        return false;
    }
    next_duplication_ = t0 + kDuplicationRetry;
    return gdi_capture(false);
}

Status Capturer::take_picture(const CaptureRequest& request, const dxgi::DesktopResource& picture) {
    dxgi::Source& s = *source_;
    const auto [tw, th] = s.turned_size();
    const OutputSize out = output_size(tw, th, request.scale, request.max_width);
    const Instant start = now();
    bool gpu = request.codec == Codec::h264 && !h264_off_ && !gpu_off_ && s.devices.video != nullptr;
    if (gpu && !convert_on_gpu(picture, out)) {
        gpu_off_ = true;
        s.converter.reset();
        gpu = false;
    }
    Status copied;
    if (!gpu) copied = dxgi::copy_to_staged(s, picture);
    dxgi::release_frame(s);
    copy_time_ += now() - start;
    if (!copied) {
        // The rows of this picture are not in the pending rows, and the staged picture may
        // have changed anywhere: the next conversion is whole.
        pending_rows_ = video::ChangedRows::unknown();
        return copied;
    }

    set_pending(gpu ? PendingPicture::gpu : PendingPicture::staged);
    encoder_holds_pending_ = false;
    if (!gpu && s.rotation == 0 && s.changed.known && pending_rows_.known)
        pending_rows_.add(s.changed.first, s.changed.end);
    else
        pending_rows_ = video::ChangedRows::unknown();
    return {};
}

bool Capturer::convert_on_gpu(const dxgi::DesktopResource& picture, OutputSize out) {
    dxgi::Source& s = *source_;
    const gpu::Texture* texture = picture.texture();
    if (texture == nullptr) return false;
    bool fresh = false;
    if (!s.converter || s.converter->input_width() != s.desktop_width ||
        s.converter->input_height() != s.desktop_height) {
        s.converter.reset();
        auto made = gpu::Converter::create(s.devices, nullptr, s.desktop_width, s.desktop_height, out.width,
                                           out.height, s.rotation);
        if (!made) return false;
        s.converter = std::move(*made);
        fresh = true;
    } else if (s.converter->output_width() != out.width || s.converter->output_height() != out.height) {
        if (!s.converter->resize(s.devices, out.width, out.height)) return false;
    }
    if (!s.converter->load_desktop(s.devices, *texture)) return false;
    if (!s.converter->convert(s.devices)) return false;
    if (!fresh) return true;
    // A new converter must agree with the CPU conversion of the same picture once.
    if (!dxgi::copy_to_staged(s, picture)) return false;
    auto mapped = s.staged->map();
    if (!mapped) return false;
    auto frame = dxgi::mapped_frame(*mapped, s.staged->width(), s.staged->height());
    const bool same = frame && gpu::matches_cpu_conversion(s.devices, *s.converter, *frame);
    s.staged->unmap();
    return same;
}

Result<bool> Capturer::pace_gdi(const CaptureRequest& request) {
    auto interval = std::chrono::milliseconds(1000 / std::min(request.fps, 30u));
    auto due = [&] { return now() >= next_gdi_ || (request.refresh && pending_ == PendingPicture::none); };
    if (!due()) {
        const auto until = std::chrono::duration_cast<std::chrono::microseconds>(next_gdi_ - now());
        sleep(std::min<std::chrono::microseconds>(until, std::chrono::milliseconds(request.wait_ms)));
        if (!due()) return false;
    }
    const Instant base = now();
    if (last_change_ && base - *last_change_ > kSlowPollingAfter && request.fps >= 2 &&
        interval <= kSlowPollingInterval)
        interval = kSlowPollingInterval;
    next_gdi_ = base + interval;
    return gdi_capture(false);
}

Result<bool> Capturer::gdi_capture(bool force) {
    if (!gdi_ || !gdi_->fits(target_)) {
        auto made = GdiState::make(target_);
        if (!made) return std::unexpected(made.error());
        gdi_ = std::move(*made);
    }
    const Instant t = now();
    auto copied = gdi_->copy(*backend_);
    if (!copied) return std::unexpected(copied.error());
    copy_time_ += now() - t;
    if (!copied->changed) {
        if (force || pending_ == PendingPicture::none) set_pending(PendingPicture::gdi);
        return force;
    }
    set_pending(PendingPicture::gdi);
    encoder_holds_pending_ = false;
    pending_rows_.add(copied->first, copied->end);
    return true;
}

Result<OutputSize> Capturer::pending_output_size(const CaptureRequest& request) const {
    std::uint64_t w = 0, h = 0;
    if (pending_ == PendingPicture::gpu || pending_ == PendingPicture::staged) {
        if (!source_) return fail("No DXGI source");
        std::tie(w, h) = source_->turned_size();
    } else {
        if (!gdi_) return fail("No GDI source");
        w = gdi_->width();
        h = gdi_->height();
    }
    return output_size(w, h, request.scale, request.max_width);
}

Result<encoder::Frames> Capturer::encode_h264(const CaptureRequest& request, bool changed, bool sharpening,
                                              bool& textures_accepted) {
    const auto sized = pending_output_size(request);
    if (!sized) return std::unexpected(sized.error());
    const OutputSize out = *sized;
    const std::uint32_t threads = video::conversion_threads(out.width, out.height);
    textures_accepted = pending_ == PendingPicture::gpu || (encoder_ && encoder_->textures_accepted());

    if (!media_) {
        if (auto s = start_media(); !s) return std::unexpected(s.error());
    }
    std::shared_ptr<gpu::DeviceManager> manager;
    if (source_ && !gpu_off_ && source_->devices.video) {
        if (auto m = gpu::device_manager(source_->devices)) manager = *m;
    }
    const std::uint32_t fps = std::clamp(request.fps, 1u, 60u);
    bool fresh = false;
    if (!encoder_) {
        const encoder::EncoderConfig config{manager, out.width, out.height, fps, request.bitrate, kKeyframeInterval,
                                            true};
        auto made = encoder::H264Encoder::create(media_, config, encoder::EncoderEnv{options_.clock, options_.sleep});
        if (!made) return std::unexpected(made.error());
        encoder_ = std::move(*made);
        fresh = true;
    } else if (encoder_->width() != out.width || encoder_->height() != out.height || encoder_->frame_rate() != fps) {
        if (auto s = encoder_->reconfigure(out.width, out.height, fps); !s) return std::unexpected(s.error());
        fresh = true;
    }
    const auto time_us = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(now() - created_).count()));
    (void)encoder_->set_bitrate(request.bitrate);
    // Named on every H.264 frame, not only when the encoder is made: a JPEG picture of the
    // same capturer in between (a snapshot) has put its own name there.
    info_.encoder = encoder_->name() + (encoder_->hardware() ? " (hardware)" : " (software)");
    info_.hardware = encoder_->hardware();
    info_.width = out.width;
    info_.height = out.height;

    // An unchanged picture the encoder already holds goes again as it is (or sharpened)
    // without converting. Only when it is the pending picture: one captured after the
    // encoder's last input must be converted and encoded, or the viewer keeps an old one.
    const bool holds = encoder_->has_previous_input() && encoder_holds_pending_;
    if (request.keyframe)
        encoder_->request_keyframe();
    else if (sharpening && holds)
        return encoder_->repeat_frame(time_us, kSharpenMaxQp);
    if (!changed && !fresh && holds) return encoder_->resubmit(time_us);

    Result<encoder::Frames> frames = encoder::Frames{};
    switch (pending_) {
        case PendingPicture::gpu: {
            if (!source_ || !source_->converter) return fail("No converter");
            gpu::Converter& c = *source_->converter;
            if (c.output_width() != out.width || c.output_height() != out.height) {
                if (auto s = c.resize(source_->devices, out.width, out.height); !s) return std::unexpected(s.error());
            }
            auto texture = c.convert(source_->devices);
            if (!texture) return std::unexpected(texture.error());
            info_.gpu = true;
            frames = encoder_->textures_accepted() ? encoder_->encode_texture(*texture, time_us)
                                                   : encoder_->encode_gpu_frame(source_->devices, c, time_us);
            break;
        }
        case PendingPicture::staged: {
            info_.gpu = false;
            const auto rows = pending_rows_.known && converted_ == ConvertedSource::dxgi
                                  ? pending_rows_
                                  : video::ChangedRows::unknown();
            frames = dxgi::encode_staged(source_->staged.get(),
                                         dxgi::StagedEncode{source_->rotation, nv12_, out.width, out.height, threads,
                                                            rows, *encoder_, time_us, rotation_buffer_});
            converted_ = ConvertedSource::dxgi;
            pending_rows_ = video::ChangedRows::none();
            break;
        }
        case PendingPicture::gdi: {
            info_.gpu = false;
            auto picture = gdi_picture(*gdi_);
            if (!picture) return std::unexpected(picture.error());
            const auto rows = pending_rows_.known && converted_ == ConvertedSource::gdi
                                  ? pending_rows_
                                  : video::ChangedRows::unknown();
            auto nv12 = nv12_.convert(*picture, out.width, out.height, threads, rows);
            converted_ = ConvertedSource::gdi;
            pending_rows_ = video::ChangedRows::none();
            if (!nv12) return std::unexpected(nv12.error());
            frames = encoder_->encode_nv12(*nv12, time_us);
            break;
        }
        case PendingPicture::none: return fail("No captured picture");
    }
    if (frames) encoder_holds_pending_ = true;
    return frames;
}

Result<Frame> Capturer::encode_jpeg(const CaptureRequest& request, bool sharpening) {
    if (pending_ == PendingPicture::gpu) {
        if (auto g = gdi_capture(true); !g) return std::unexpected(g.error());
    }
    const auto sized = pending_output_size(request);
    if (!sized) return std::unexpected(sized.error());
    const OutputSize out = *sized;
    if (!media_) (void)start_media();
    if (!jpeg_) {
        if (options_.imaging_codec)
            jpeg_.emplace(options_.imaging_codec());
        else
            jpeg_.emplace();
    }
    const int quality = sharpening ? kSharpenQuality : request.quality;

    auto encode = [&](const video::BgraFrame& picture) -> Result<Frame> {
        if (auto s = picture.resize(resize_buffer_, out.width, out.height); !s) return std::unexpected(s.error());
        return jpeg_->encode(resize_buffer_, out.width, out.height, quality);
    };
    Result<Frame> jpeg = fail("No captured picture");
    if (pending_ == PendingPicture::gdi) {
        auto picture = gdi_picture(*gdi_);
        if (!picture) return std::unexpected(picture.error());
        jpeg = encode(*picture);
    } else {
        dxgi::StagedSurface* staged = source_->staged.get();
        if (staged == nullptr) return fail("No staged frame");
        auto mapped = staged->map();
        if (!mapped) return std::unexpected(mapped.error());
        auto picture = dxgi::mapped_frame(*mapped, staged->width(), staged->height());
        if (!picture) {
            jpeg = std::unexpected(picture.error());
        } else if (source_->rotation % 4 != 0) {
            const auto [w, h] = picture->rotate(source_->rotation, rotation_buffer_);
            jpeg = encode(video::BgraFrame::packed(rotation_buffer_, w, h));
        } else {
            jpeg = encode(*picture);
        }
        staged->unmap();
    }
    if (!jpeg) return std::unexpected(jpeg.error());
    info_ = CaptureInfo{jpeg_->name(), out.width, out.height, 0, 0, false, false};
    return jpeg;
}

}  // namespace velmora::capture
