#include "engine/encoder/h264_encoder.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

#include "engine/video/frame_header.hpp"

namespace velmora::encoder {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kMaxSide = 3840;
constexpr std::size_t kMaxOutputBuffer = 16u * 1024 * 1024;
constexpr std::uint32_t kMaxCredits = 8;
constexpr int kMaxFramesPerDrain = 8;
constexpr int kMaxEventsPerPump = 64;
constexpr std::size_t kPoolSize = 3;

std::uint32_t saturate(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

Status check_size(std::uint32_t w, std::uint32_t h, std::uint32_t fps) {
    if (w % 2 != 0 || h % 2 != 0 || w < 2 || h < 2 || w > kMaxSide || h > kMaxSide || fps < 1 || fps > 120)
        return fail("Invalid encoder size");
    return {};
}

// UTF-16 units of a UTF-8 text, or nothing when it is not valid UTF-8.
std::optional<std::size_t> utf16_units(const std::string& s) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return std::nullopt;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return std::nullopt;
        units += len == 4 ? 2 : 1;
        i += len;
    }
    return units;
}

MediaType video_media_type(std::uint32_t w, std::uint32_t h, std::uint32_t fps, Subtype subtype) {
    MediaType t;
    t.subtype = subtype;
    t.width = w;
    t.height = h;
    t.frame_rate = fps;
    t.yuv_matrix = kYuvMatrixBt601;
    t.nominal_range = kNominalRange16To235;
    return t;
}

struct MediaSettings {
    std::uint32_t width, height, frame_rate, bitrate, keyframe_interval;
    bool hardware;
};

Status set_media_types(Transform& t, std::uint32_t in, std::uint32_t out, const MediaSettings& s) {
    if (CodecApi* codec = t.codec_api()) {
        for (std::uint32_t gop : gop_sizes(s.frame_rate, s.keyframe_interval))
            if (codec->set(CodecProperty::gop_size, gop)) break;
    }
    (void)t.set_input_type(in, nullptr);
    MediaType output = video_media_type(s.width, s.height, s.frame_rate, Subtype::h264);
    output.average_bitrate = s.bitrate;
    bool set = false;
    if (s.hardware) {
        output.profile = kProfileHigh;
        set = t.set_output_type(out, output).has_value();
    }
    if (!set) {
        output.profile = kProfileBaseline;
        if (auto r = t.set_output_type(out, output); !r) return r;
    }
    MediaType input = video_media_type(s.width, s.height, s.frame_rate, Subtype::nv12);
    input.default_stride = s.width;
    return t.set_input_type(in, &input);
}

struct Activated {
    std::unique_ptr<Transform> transform;
    bool async = false;
    bool textures_accepted = false;
    std::uint32_t input_stream = 0, output_stream = 0;
    StreamInfo info;
};

Result<Activated> activate_encoder(Activation& activation, const EncoderConfig& config, bool hardware) {
    auto made = activation.activate();
    if (!made) return std::unexpected(made.error());
    Activated a;
    a.transform = std::move(*made);
    Transform& t = *a.transform;
    if (auto async = t.is_async(); async && *async) {
        if (auto s = t.unlock_async(); !s) return std::unexpected(s.error());
        a.async = true;
    }
    (void)t.set_low_latency();
    if (hardware && config.device_manager) {
        if (auto aware = t.d3d11_aware(); aware && *aware)
            a.textures_accepted = t.set_device_manager(config.device_manager).has_value();
    }
    if (CodecApi* codec = t.codec_api()) {
        (void)codec->set(CodecProperty::low_latency_mode, 1);
        (void)codec->set(CodecProperty::default_b_picture_count, 0);
        (void)codec->set(CodecProperty::scenario_info, 1);
        bool peak = false;
        if (hardware) {
            peak = codec->set(CodecProperty::rate_control_mode, 1).has_value() &&
                   codec->set(CodecProperty::max_bit_rate,
                              static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                  std::uint64_t{config.bitrate} * 3 / 2, 2'147'483'647)))
                       .has_value();
        }
        if (!peak) (void)codec->set(CodecProperty::rate_control_mode, 0);
        (void)codec->set(CodecProperty::mean_bit_rate, config.bitrate);
    }
    auto counts = t.stream_count();
    if (!counts) return std::unexpected(counts.error());
    if (counts->first != 1 || counts->second != 1) return fail("Encoder stream layout is unsupported");
    if (auto ids = t.stream_ids()) {
        a.input_stream = ids->first;
        a.output_stream = ids->second;
    }
    const MediaSettings settings{config.width,    config.height,
                                 config.frame_rate, config.bitrate,
                                 config.keyframe_interval, hardware};
    if (auto s = set_media_types(t, a.input_stream, a.output_stream, settings); !s) return std::unexpected(s.error());
    if (auto s = t.send_message(Message::begin_streaming); !s) return std::unexpected(s.error());
    if (auto s = t.send_message(Message::start_of_stream); !s) return std::unexpected(s.error());
    auto info = t.output_stream_info(a.output_stream);
    if (!info) return std::unexpected(info.error());
    a.info = *info;
    return a;
}

// A sequence parameter set within the first 256 bytes: 00 00 01 and a NAL type of 7.
bool has_sequence_parameter_set(std::span<const std::uint8_t> data) {
    const std::size_t n = std::min<std::size_t>(data.size(), 256);
    for (std::size_t i = 0; i + 3 < n; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1F) == 7) return true;
    return false;
}

}  // namespace

std::array<std::uint32_t, 3> gop_sizes(std::uint32_t frame_rate, std::uint32_t keyframe_interval) {
    const std::uint64_t i = keyframe_interval == 0 ? 1 : keyframe_interval;
    return {saturate(frame_rate * i), saturate(frame_rate * std::min<std::uint64_t>(i, 300)),
            saturate(frame_rate * std::min<std::uint64_t>(i, 60))};
}

std::chrono::microseconds wait_budget(std::uint32_t frame_rate) {
    if (frame_rate < 2) return 50ms;
    return std::clamp<std::chrono::microseconds>(std::chrono::microseconds(1'000'000 / frame_rate), 8ms, 50ms);
}

std::vector<EncoderCandidate> enumerate_encoders(TransformRegistry& registry, bool hardware_allowed) {
    std::vector<EncoderCandidate> out;
    for (bool hardware : {true, false}) {
        if (hardware && !hardware_allowed) continue;
        auto found = registry.enumerate(hardware);
        if (!found) continue;
        for (RegisteredTransform& r : *found) {
            EncoderCandidate c;
            const auto units = r.friendly_name ? utf16_units(*r.friendly_name) : std::nullopt;
            c.name = units && *units >= 1 && *units <= 256 ? *r.friendly_name
                     : hardware                           ? "Hardware H.264 encoder"
                                                          : "Windows H.264 encoder";
            c.activation = std::move(r.activation);
            c.used = std::make_shared<std::atomic<bool>>(false);
            c.hardware = hardware;
            out.push_back(std::move(c));
        }
    }
    return out;
}

Result<std::shared_ptr<MediaFoundation>> MediaFoundation::start() { return start(platform_registry()); }

Result<std::shared_ptr<MediaFoundation>> MediaFoundation::start(std::shared_ptr<TransformRegistry> registry) {
    if (!registry) return fail("No encoder registry");
    return std::shared_ptr<MediaFoundation>(new MediaFoundation(std::move(registry)));
}

MediaFoundation::~MediaFoundation() = default;

H264Encoder::~H264Encoder() = default;

Result<H264Encoder> H264Encoder::create(std::shared_ptr<MediaFoundation> session, const EncoderConfig& config,
                                        EncoderEnv env) {
    if (auto s = check_size(config.width, config.height, config.frame_rate); !s) return std::unexpected(s.error());
    if (!session) return fail("No encoder session");
    std::string last = "no H.264 encoder registered";
    auto& cache = session->candidates();
    if (cache.empty()) cache = enumerate_encoders(session->registry(), true);
    std::vector<EncoderCandidate> selected;
    for (const EncoderCandidate& c : cache)
        if (config.hardware_allowed || !c.hardware) selected.push_back(c);
    if (std::any_of(selected.begin(), selected.end(), [](const EncoderCandidate& c) { return c.used->load(); }))
        selected = enumerate_encoders(session->registry(), config.hardware_allowed);

    for (EncoderCandidate& c : selected) {
        auto activated = activate_encoder(*c.activation, config, c.hardware);
        if (!activated) {
            last = c.name + ": " + activated.error().message();
            c.activation->shutdown();
            continue;
        }
        c.used->store(true);
        H264Encoder e;
        e.name_ = c.name;
        e.hardware_ = c.hardware;
        e.transform_ = std::move(activated->transform);
        e.activation_ = c.activation;
        e.used_ = c.used;
        e.session_ = session;
        e.async_ = activated->async;
        e.stream_id_ = video::first_stream_id(*env.clock);
        e.device_manager_ = config.device_manager;
        e.input_stream_ = activated->input_stream;
        e.output_stream_ = activated->output_stream;
        e.output_info_ = activated->info;
        e.need_input_ = e.async_ ? 0 : 1;
        e.width_ = config.width;
        e.height_ = config.height;
        e.frame_rate_ = config.frame_rate;
        e.bitrate_ = config.bitrate;
        e.keyframe_interval_ = config.keyframe_interval;
        e.textures_accepted_ = activated->textures_accepted;
        e.force_keyframe_ = true;
        e.env_ = std::move(env);
        return e;
    }
    return fail("No usable Windows H.264 encoder: " + last);
}

Status H264Encoder::reconfigure(std::uint32_t w, std::uint32_t h, std::uint32_t fps) {
    if (auto s = check_size(w, h, fps); !s) return s;
    if (w == width_ && h == height_ && fps == frame_rate_) return {};
    (void)transform_->send_message(Message::flush);
    (void)transform_->send_message(Message::end_streaming);
    const MediaSettings settings{w, h, fps, bitrate_, keyframe_interval_, hardware_};
    Status in_place = set_media_types(*transform_, input_stream_, output_stream_, settings);
    if (in_place) in_place = transform_->send_message(Message::begin_streaming);
    if (in_place) in_place = transform_->send_message(Message::start_of_stream);
    if (!in_place) {
        activation_->shutdown();
        EncoderConfig config{device_manager_, w, h, fps, bitrate_, keyframe_interval_, true};
        auto again = activate_encoder(*activation_, config, hardware_);
        if (!again) return std::unexpected(again.error());
        transform_ = std::move(again->transform);
        async_ = again->async;
        input_stream_ = again->input_stream;
        output_stream_ = again->output_stream;
        textures_accepted_ = again->textures_accepted;
    }
    auto info = transform_->output_stream_info(output_stream_);
    if (!info) return std::unexpected(info.error());
    output_info_ = *info;
    width_ = w;
    height_ = h;
    frame_rate_ = fps;
    stream_id_ = video::next_stream_id(*env_.clock, stream_id_);
    need_input_ = async_ ? 0 : 1;
    have_output_ = 0;
    output_sample_.reset();
    pool_.clear();
    pool_counter_ = 0;
    previous_.reset();
    force_keyframe_ = true;
    return {};
}

bool H264Encoder::set_bitrate(std::uint32_t bitrate) {
    const std::uint32_t b = std::clamp<std::uint32_t>(bitrate, 100'000, 100'000'000);
    if (b == bitrate_) return true;
    CodecApi* codec = transform_->codec_api();
    if (!codec) return false;
    if (hardware_) (void)codec->set(CodecProperty::max_bit_rate, b + b / 2);
    if (!codec->set(CodecProperty::mean_bit_rate, b)) return false;
    bitrate_ = b;
    return true;
}

Result<std::shared_ptr<Sample>> H264Encoder::next_input_sample() {
    if (pool_.empty()) {
        for (std::size_t i = 0; i < kPoolSize; ++i) {
            auto s = std::make_shared<Sample>();
            s->bytes.resize(input_size());
            pool_.push_back(std::move(s));
        }
    }
    return pool_[pool_counter_++ % pool_.size()];
}

Result<Frames> H264Encoder::encode_texture(const std::shared_ptr<gpu::Texture>& texture, std::uint64_t time_us) {
    if (!textures_accepted_) return fail("Encoder does not accept textures");
    auto sample = std::make_shared<Sample>();
    sample->texture = texture;
    sample->length = input_size();
    return submit(std::move(sample), time_us);
}

Result<Frames> H264Encoder::encode_gpu_frame(gpu::DeviceSet& set, gpu::Converter& converter, std::uint64_t time_us) {
    auto sample = next_input_sample();
    if (!sample) return std::unexpected(sample.error());
    const std::size_t n = input_size();
    if ((*sample)->bytes.size() < n) return fail("Encoder input buffer is too small");
    if (auto s = converter.read_back_latest(set, std::span((*sample)->bytes.data(), n)); !s)
        return std::unexpected(s.error());
    (*sample)->length = n;
    return submit(*sample, time_us);
}

Result<Frames> H264Encoder::encode_nv12(std::span<const std::uint8_t> nv12, std::uint64_t time_us) {
    auto sample = next_input_sample();
    if (!sample) return std::unexpected(sample.error());
    const std::size_t n = input_size();
    if ((*sample)->bytes.size() < n) return fail("Encoder input buffer is too small");
    if (nv12.size() != n) return fail("NV12 picture size mismatch");
    std::memcpy((*sample)->bytes.data(), nv12.data(), n);
    (*sample)->length = n;
    return submit(*sample, time_us);
}

Result<Frames> H264Encoder::repeat_frame(std::uint64_t time_us, std::uint32_t max_qp) {
    if (!previous_) return fail("No previous frame to repeat");
    CodecApi* codec = transform_->codec_api();
    if (!codec) return submit(previous_, time_us);
    const bool capped = codec->set(CodecProperty::max_qp, std::clamp<std::uint32_t>(max_qp, 10, 51)).has_value();
    auto frames = submit(previous_, time_us);
    if (capped) (void)codec->set(CodecProperty::max_qp, 51);
    return frames;
}

Result<Frames> H264Encoder::resubmit(std::uint64_t time_us) {
    if (!previous_) return fail("No previous frame to repeat");
    return submit(previous_, time_us);
}

void H264Encoder::sleep(std::chrono::microseconds d) {
    if (env_.sleep)
        env_.sleep(d);
    else
        std::this_thread::sleep_for(d);
}

Status H264Encoder::pump_events() {
    for (int i = 0; i < kMaxEventsPerPump; ++i) {
        auto event = transform_->next_event();
        if (!event) return std::unexpected(event.error());
        if (!*event) break;
        if (!(*event)->status) return (*event)->status;
        if ((*event)->type == kEventNeedInput) need_input_ = std::min(need_input_ + 1, kMaxCredits);
        if ((*event)->type == kEventHaveOutput) have_output_ = std::min(have_output_ + 1, kMaxCredits);
    }
    return {};
}

void H264Encoder::wait_for_output() {
    const auto budget = wait_budget(frame_rate_);
    const auto start = env_.clock->steady_now();
    while (true) {
        if (!pump_events()) return;  // the drain that follows reports the transform's failure
        if (have_output_ > 0 || env_.clock->steady_now() - start >= budget) return;
        sleep(250us);
    }
}

Result<Frames> H264Encoder::submit(std::shared_ptr<Sample> sample, std::uint64_t time_us) {
    Frames out;
    if (auto s = drain(out); !s) return std::unexpected(s.error());
    if (async_ && need_input_ == 0) {
        const auto budget = wait_budget(frame_rate_);
        const auto start = env_.clock->steady_now();
        while (need_input_ == 0) {
            if (auto s = pump_events(); !s) return std::unexpected(s.error());
            if (need_input_ > 0 || env_.clock->steady_now() - start >= budget) break;
            sleep(250us);
        }
        if (auto s = drain(out); !s) return std::unexpected(s.error());
        if (need_input_ == 0) return out;
    }
    constexpr std::uint64_t kMaxTime = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    sample->time = static_cast<std::int64_t>(time_us > kMaxTime / 10 ? kMaxTime : time_us * 10);
    sample->duration = 10'000'000 / std::max<std::uint32_t>(frame_rate_, 1);
    const bool keyframe = force_keyframe_;
    if (force_keyframe_) {
        if (CodecApi* codec = transform_->codec_api()) (void)codec->set(CodecProperty::force_key_frame, 1);
        force_keyframe_ = false;
    }
    auto accepted = transform_->process_input(input_stream_, sample);
    if (accepted && *accepted == InputResult::not_accepting && !async_) {
        if (auto s = drain(out); !s) return std::unexpected(s.error());
        accepted = transform_->process_input(input_stream_, sample);
    }
    if (!accepted) return std::unexpected(accepted.error());
    if (*accepted == InputResult::not_accepting) {
        // The picture is dropped; a keyframe asked for with it is asked for again with the next one.
        force_keyframe_ = force_keyframe_ || keyframe;
        return out;
    }
    if (async_ && need_input_ > 0) --need_input_;
    previous_ = std::move(sample);
    if (async_) wait_for_output();
    if (auto s = drain(out); !s) return std::unexpected(s.error());
    return out;
}

Status H264Encoder::drain(Frames& out) {
    int produced = 0, changes = 0;
    while (produced < kMaxFramesPerDrain) {
        if (async_) {
            if (auto s = pump_events(); !s) return s;
            if (have_output_ == 0) return {};
        }
        if (!(output_info_.flags & kOutputProvidesSamples)) {
            if (!output_sample_) {
                const std::size_t size = std::max<std::size_t>(output_info_.size, input_size() + 4096);
                if (size > kMaxOutputBuffer) return fail("Encoder output exceeds bounds");
                output_sample_ = std::make_shared<Sample>();
                output_sample_->bytes.resize(size);
            }
            output_sample_->length = 0;
        }
        auto result = transform_->process_output(output_stream_, output_sample_);
        if (!result) return std::unexpected(result.error());
        if (result->kind == Output::need_more_input) return {};
        if (result->kind == Output::stream_change) {
            if (++changes > kMaxFramesPerDrain) return fail("Encoder keeps changing its output type");
            auto type = transform_->output_available_type(output_stream_, 0);
            if (!type) return std::unexpected(type.error());
            if (auto s = transform_->set_output_type(output_stream_, *type); !s) return s;
            auto info = transform_->output_stream_info(output_stream_);
            if (!info) return std::unexpected(info.error());
            output_info_ = *info;
            output_sample_.reset();
            continue;
        }
        if (async_ && have_output_ > 0) --have_output_;
        const std::shared_ptr<Sample>& sample = result->produced;
        if (!sample) return fail("Encoder returned no sample");
        if (sample->bytes.empty() || sample->length == 0 || sample->length > sample->bytes.size() ||
            sample->length > kMaxEncodedSample)
            return fail("Invalid encoded output buffer");
        const std::span<const std::uint8_t> data(sample->bytes.data(), sample->length);
        std::vector<std::uint8_t> prefix;
        if (sample->clean_point && !has_sequence_parameter_set(data)) {
            if (auto type = transform_->current_output_type(output_stream_)) {
                const auto& header = type->sequence_header;
                if (!header.empty() && header.size() <= 4096 && video::starts_with_start_code(header))
                    prefix = header;
            }
        }
        video::FrameHeader h;
        h.flags = static_cast<std::uint8_t>((hardware_ ? video::kFlagHardware : 0) |
                                            (sample->clean_point ? video::kFlagKeyframe : 0));
        h.width = static_cast<std::uint16_t>(width_);
        h.height = static_cast<std::uint16_t>(height_);
        h.stream_id = stream_id_;
        h.sample_time_us = sample->time < 0 ? 0 : static_cast<std::uint64_t>(sample->time) / 10;
        auto frame = video::build_h264_frame(h, prefix, data);
        if (!frame) return std::unexpected(frame.error());
        out.push_back(std::move(*frame));
        ++produced;
    }
    return {};
}

}  // namespace velmora::encoder
