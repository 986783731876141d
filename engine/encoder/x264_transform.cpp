// The x264 library as a synchronous software encoder transform: types and
// codec properties are collected, the encoder opens when streaming begins,
// each accepted picture gives its access unit at once (zero latency, no
// B-frames) and the transform hands out its own output samples.

#include <stdint.h>

#include <x264.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <optional>
#include <thread>

#include "engine/encoder/transform.hpp"

namespace velmora::encoder {
namespace {

// Half of the largest sample, in kbit: x264 keeps a frame within its buffer only roughly, and
// the first one may fill nine tenths of it.
constexpr int kMaxVbvKbit = static_cast<int>(kMaxEncodedSample * 8 / 2 / 1000);

constexpr const char* kName = "x264";
// Sliced threads for a large screen: enough that a full-screen change encodes well within a
// frame interval, few enough that waking them for each picture stays cheap.
constexpr std::uint32_t kScreenSlices = 4;

// Whole kilobits, the unit of x264's rate fields: 2'500'900 gives 2500. Anything under 1000 bits
// is raised to 1, because a zero maximum rate would switch x264's buffer model off.
int kbps(std::uint32_t bits) { return static_cast<int>(std::max<std::uint32_t>(1, bits / 1000)); }

// The output type must be set before the input type, and both before open(). Pictures and access
// units then alternate, since process_input() refuses a picture while an earlier result waits in
// pending_. Settings that arrive before the encoder exists are kept in the fields.
class X264Transform final : public Transform, public CodecApi {
public:
    ~X264Transform() override { close(); }

    Result<bool> is_async() const override { return false; }
    Status unlock_async() override { return fail("x264 is not an asynchronous encoder"); }
    Status set_low_latency() override { return {}; }
    Result<bool> d3d11_aware() const override { return false; }
    Status set_device_manager(const std::shared_ptr<gpu::DeviceManager>&) override {
        return fail("x264 takes no video textures");
    }
    CodecApi* codec_api() override { return this; }

    // Rates reach a running encoder at once, the quantiser cap and the key frame request act from
    // the next picture, and the GOP length is read only by open(), so a change waits for the next
    // opening.
    Status set(CodecProperty property, std::uint32_t value) override {
        switch (property) {
            case CodecProperty::low_latency_mode:
            case CodecProperty::scenario_info: return {};
            case CodecProperty::default_b_picture_count:
                if (value != 0) return fail("x264 runs here without B-frames");
                return {};
            case CodecProperty::rate_control_mode:
                if (value > 1) return fail("Unsupported rate control mode");
                peak_constrained_ = value == 1;
                return apply_bitrate();
            case CodecProperty::max_bit_rate: max_bitrate_ = value; return apply_bitrate();
            case CodecProperty::mean_bit_rate: mean_bitrate_ = value; return apply_bitrate();
            case CodecProperty::gop_size: gop_ = value; return {};
            case CodecProperty::force_key_frame: force_key_ = value != 0; return {};
            case CodecProperty::max_qp:
                if (value < 1 || value > 51) return fail("Quantiser outside 1..51");
                max_qp_ = value;
                return {};
        }
        return fail("Unknown codec property");
    }

    Result<std::pair<std::uint32_t, std::uint32_t>> stream_count() override { return std::pair{1u, 1u}; }
    Result<std::pair<std::uint32_t, std::uint32_t>> stream_ids() override { return fail("Fixed stream identifiers"); }

    Status set_output_type(std::uint32_t, const MediaType& type) override {
        if (type.subtype != Subtype::h264) return fail("x264 gives H.264 only");
        if (type.width < 2 || type.height < 2 || type.frame_rate == 0) return fail("Invalid H.264 output type");
        // A missing profile is accepted here and treated as baseline by open().
        if (type.profile && *type.profile != kProfileBaseline && *type.profile != kProfileHigh)
            return fail("Unsupported H.264 profile");
        output_ = type;
        // A header that came with the type is dropped, as open() writes its own. The input type
        // was checked against the old size and has to be set again.
        output_->sequence_header.clear();
        input_.reset();
        return {};
    }
    Status set_input_type(std::uint32_t, const MediaType* type) override {
        if (type == nullptr) {
            input_.reset();
            return {};
        }
        if (!output_) return fail("Set the output type first");
        if (type->subtype != Subtype::nv12 || type->width != output_->width || type->height != output_->height)
            return fail("x264 takes NV12 at the output size");
        input_ = *type;
        return {};
    }
    Result<MediaType> output_available_type(std::uint32_t, std::uint32_t index) override {
        if (!output_ || index != 0) return fail("No more output types");
        return *output_;
    }
    Result<MediaType> current_output_type(std::uint32_t) override {
        if (!output_) return fail("No output type set");
        return *output_;
    }

    Status send_message(Message message) override {
        switch (message) {
            case Message::flush: pending_.clear(); return {};
            case Message::end_streaming: close(); return {};
            case Message::begin_streaming: return open();
            case Message::start_of_stream: return {};
        }
        return {};
    }

    Result<StreamInfo> output_stream_info(std::uint32_t) override {
        return StreamInfo{kOutputProvidesSamples, 0, 0};
    }

    Result<InputResult> process_input(std::uint32_t, const std::shared_ptr<Sample>& sample) override {
        // Opens the encoder for a caller that skipped begin_streaming, and again after
        // end_streaming closed it.
        if (!encoder_) {
            if (auto s = open(); !s) return std::unexpected(s.error());
        }
        // The caller has to collect the waiting access unit first and then offer the picture
        // again; this keeps pending_ at one entry at most.
        if (!pending_.empty()) return InputResult::not_accepting;
        // Luma at full size plus chroma at half height: 1920x1080 needs 2'073'600 + 1'036'800 =
        // 3'110'400 bytes. The length must match exactly, because the strides below leave no room
        // for row padding.
        const std::size_t n = std::size_t{width_} * height_ * 3 / 2;
        if (!sample || sample->texture || sample->length != n || sample->bytes.size() < n)
            return fail("x264 takes NV12 pictures of the configured size");

        x264_picture_t pic, out;
        x264_picture_init(&pic);
        pic.img.i_csp = X264_CSP_NV12;
        pic.img.i_plane = 2;
        pic.img.plane[0] = sample->bytes.data();
        pic.img.i_stride[0] = static_cast<int>(width_);
        pic.img.plane[1] = sample->bytes.data() + std::size_t{width_} * height_;
        pic.img.i_stride[1] = static_cast<int>(width_);
        pic.i_pts = sample->time;
        if (force_key_) pic.i_type = X264_TYPE_IDR;
        force_key_ = false;
        // A capped quantiser becomes the quantiser of the picture: the closest x264 offers per frame.
        if (max_qp_ < 51) pic.i_qpplus1 = static_cast<int>(max_qp_) + 1;

        x264_nal_t* nals = nullptr;
        int count = 0;
        // The result is a byte count: negative is an error, zero means no access unit came out.
        // The NAL units stay in x264's memory only until the next call, so push_output() copies
        // them.
        const int size = x264_encoder_encode(encoder_, &nals, &count, &pic, &out);
        if (size < 0) return fail("x264 could not encode the picture");
        if (size > 0) push_output(nals, size, out);
        return InputResult::accepted;
    }

    Result<Output> process_output(std::uint32_t, const std::shared_ptr<Sample>&) override {
        if (pending_.empty()) return Output{Output::need_more_input, nullptr};
        Output o{Output::sample, std::move(pending_.front())};
        pending_.pop_front();
        return o;
    }

    Result<std::optional<Event>> next_event() override { return fail("x264 has no event queue"); }

private:
    void push_output(x264_nal_t* nals, int size, const x264_picture_t& out) {
        auto sample = std::make_shared<Sample>();
        // The payloads of one access unit are contiguous in x264's buffer.
        sample->bytes.assign(nals[0].p_payload, nals[0].p_payload + size);
        sample->length = static_cast<std::size_t>(size);
        sample->time = out.i_pts;
        sample->clean_point = out.b_keyframe != 0;
        pending_.push_back(std::move(sample));
    }

    Status apply_bitrate() {
        // Without an encoder the stored values are enough, as open() reads them. Reconfiguring
        // takes a whole parameter set, so the rates are changed in the copy kept from opening and
        // the other settings stay.
        if (!encoder_) return {};
        fill_rate_control(params_);
        if (x264_encoder_reconfig(encoder_, &params_) < 0) return fail("x264 refused the new bitrate");
        return {};
    }

    void fill_rate_control(x264_param_t& p) const {
        // With a mean of 4'000'000 and a maximum of 6'000'000 the peak is 6000 kbit/s in
        // constrained mode and 4000 otherwise. A maximum below the mean is ignored. A mean of zero
        // counts as unset and falls back to the output type's average, then to 2 Mbit/s.
        const std::uint32_t mean = mean_bitrate_ ? mean_bitrate_ : output_->average_bitrate.value_or(2'000'000);
        const std::uint32_t peak = peak_constrained_ && max_bitrate_ > mean ? max_bitrate_ : mean;
        p.rc.i_rc_method = X264_RC_ABR;
        p.rc.i_bitrate = kbps(mean);
        // The buffer is on from the start so that later bitrate changes take effect. It holds
        // one second of the peak rate, but at most half the largest sample handed on: at high
        // rates a key frame of detailed content would otherwise pass it and be refused.
        p.rc.i_vbv_max_bitrate = kbps(peak);
        p.rc.i_vbv_buffer_size = std::min<int>(kbps(peak), kMaxVbvKbit);
    }

    Status open() {
        if (!output_ || !input_) return fail("Set the media types before streaming");
        // A second begin_streaming starts over; without this the earlier encoder would be
        // overwritten and leaked.
        close();
        x264_param_t p;
        // The preset fills the still uninitialised p, so it has to come before the single settings
        // below.
        if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return fail("x264 has no ultrafast preset");
        p.i_log_level = X264_LOG_NONE;
        p.i_csp = X264_CSP_NV12;
        p.i_width = static_cast<int>(output_->width);
        p.i_height = static_cast<int>(output_->height);
        p.i_fps_num = output_->frame_rate;
        p.i_fps_den = 1;
        // One tick is 1/10'000'000 second, so sample times pass through as i_pts unscaled. With
        // b_vfr_input at 0, rate control goes by the frame rate and not by these timestamps.
        p.i_timebase_num = 1;
        p.i_timebase_den = 10'000'000;
        p.b_vfr_input = 0;
        const X264Threads threads = x264_threads(p.i_width, p.i_height, std::thread::hardware_concurrency());
        p.i_threads = threads.count;
        // Sliced threads share out one picture, so its access unit still comes back from the same
        // call; x264's frame threads would hold pictures back.
        p.b_sliced_threads = threads.sliced ? 1 : 0;
        // Zero, or a value that does not fit an int, means no periodic key frames; 120 gives one
        // at least every 120 pictures.
        p.i_keyint_max = gop_ == 0 || gop_ > INT_MAX ? X264_KEYINT_MAX_INFINITE : static_cast<int>(gop_);
        p.b_annexb = 1;
        p.b_repeat_headers = 1;
        p.vui.b_fullrange = 0;
        p.vui.i_colmatrix = 6;  // BT.601
        p.vui.i_colorprim = 6;
        p.vui.i_transfer = 6;
        fill_rate_control(p);
        const char* profile = output_->profile.value_or(kProfileBaseline) == kProfileHigh ? "high" : "baseline";
        // Applied last, because the profile trims the settings already made, such as tools that
        // baseline does not allow.
        if (x264_param_apply_profile(&p, profile) < 0) return fail("x264 refused the H.264 profile");
        encoder_ = x264_encoder_open(&p);
        if (!encoder_) return fail("x264 could not open an encoder");
        params_ = p;
        // The size is recorded apart from output_, because a new output type may be set while this
        // encoder still runs at the old size.
        width_ = output_->width;
        height_ = output_->height;
        x264_nal_t* nals = nullptr;
        int count = 0;
        const int size = x264_encoder_headers(encoder_, &nals, &count);
        if (size > 0) output_->sequence_header.assign(nals[0].p_payload, nals[0].p_payload + size);
        return {};
    }

    void close() {
        if (encoder_) x264_encoder_close(encoder_);
        encoder_ = nullptr;
        pending_.clear();
    }

    std::optional<MediaType> output_, input_;
    x264_t* encoder_ = nullptr;
    x264_param_t params_{};
    std::uint32_t width_ = 0, height_ = 0;
    // Zero stands for not set in the first three; 51 is the top of the quantiser range and means
    // no cap.
    std::uint32_t mean_bitrate_ = 0, max_bitrate_ = 0, gop_ = 0, max_qp_ = 51;
    bool peak_constrained_ = false;
    bool force_key_ = false;
    std::deque<std::shared_ptr<Sample>> pending_;
};

class X264Activation final : public Activation {
public:
    // Each call gives a new, unopened transform; the activation keeps no state, so shutdown has
    // nothing to release.
    Result<std::unique_ptr<Transform>> activate() override { return std::make_unique<X264Transform>(); }
    void shutdown() override {}
};

class X264Registry final : public TransformRegistry {
public:
    Result<std::vector<RegisteredTransform>> enumerate(bool hardware) override {
        if (hardware) return std::vector<RegisteredTransform>{};  // no hardware encoder on this platform
        return std::vector<RegisteredTransform>{{std::string(kName), std::make_shared<X264Activation>()}};
    }
};

}  // namespace

// 800x600 is 480'000 pixels and stays on one thread; 1280x720 is 921'600 and gets up to four
// slices, or two on two processors. hardware_concurrency() may report 0 for unknown, which also
// gives one thread.
X264Threads x264_threads(std::uint32_t width, std::uint32_t height, std::uint32_t logical_processors) {
    if (std::uint64_t{width} * height < 600'000 || logical_processors <= 1) return {1, false};
    return {static_cast<int>(std::min<std::uint32_t>(kScreenSlices, logical_processors)), true};
}

std::shared_ptr<TransformRegistry> platform_registry() { return std::make_shared<X264Registry>(); }

}  // namespace velmora::encoder
