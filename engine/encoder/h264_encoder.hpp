#pragma once
// The H.264 encoder of one capture state: picks a transform (hardware
// first, then software), configures it for low-latency screen streaming,
// feeds it NV12 pictures as textures, GPU read-backs or bytes, drains its
// output into frames behind the video frame header, and changes size, frame
// rate and bitrate while streaming.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "engine/encoder/transform.hpp"
#include "engine/gpu/converter.hpp"

namespace velmora::encoder {

using Frames = std::vector<std::vector<std::uint8_t>>;

struct EncoderCandidate {
    std::string name;
    std::shared_ptr<Activation> activation;
    std::shared_ptr<std::atomic<bool>> used;  // shared by the cache entry and every copy
    bool hardware = false;
};

// Hardware pass (when allowed), then software pass; a failing pass is skipped.
std::vector<EncoderCandidate> enumerate_encoders(TransformRegistry& registry, bool hardware_allowed);

// The per-capture-thread encoder session: the transforms' registry and the
// candidate cache, shared by the capturer and the encoders it makes.
class MediaFoundation {
public:
    static Result<std::shared_ptr<MediaFoundation>> start();
    static Result<std::shared_ptr<MediaFoundation>> start(std::shared_ptr<TransformRegistry> registry);
    ~MediaFoundation();

    TransformRegistry& registry() noexcept { return *registry_; }
    std::vector<EncoderCandidate>& candidates() noexcept { return candidates_; }

private:
    explicit MediaFoundation(std::shared_ptr<TransformRegistry> registry) : registry_(std::move(registry)) {}
    std::shared_ptr<TransformRegistry> registry_;
    std::vector<EncoderCandidate> candidates_;
};

struct EncoderConfig {
    std::shared_ptr<gpu::DeviceManager> device_manager;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frame_rate = 30;
    std::uint32_t bitrate = 8'000'000;
    std::uint32_t keyframe_interval = 3600;  // seconds
    bool hardware_allowed = true;
};

// Clocks and the short sleeps of the polling loops, replaceable in tests.
struct EncoderEnv {
    const Clock* clock = &system_clock();
    std::function<void(std::chrono::microseconds)> sleep;  // none: a real sleep
};

// The GOP size asked of a transform first, then the two fallbacks.
std::array<std::uint32_t, 3> gop_sizes(std::uint32_t frame_rate, std::uint32_t keyframe_interval);
// How long one submit waits for an asynchronous transform: 8..50 ms.
std::chrono::microseconds wait_budget(std::uint32_t frame_rate);

class H264Encoder {
public:
    static Result<H264Encoder> create(std::shared_ptr<MediaFoundation> session, const EncoderConfig& config,
                                      EncoderEnv env = {});
    H264Encoder(H264Encoder&&) noexcept = default;
    H264Encoder& operator=(H264Encoder&&) noexcept = default;
    ~H264Encoder();

    Status reconfigure(std::uint32_t width, std::uint32_t height, std::uint32_t frame_rate);
    bool set_bitrate(std::uint32_t bitrate);

    Result<Frames> encode_texture(const std::shared_ptr<gpu::Texture>& texture, std::uint64_t time_us);
    Result<Frames> encode_gpu_frame(gpu::DeviceSet& set, gpu::Converter& converter, std::uint64_t time_us);
    Result<Frames> encode_nv12(std::span<const std::uint8_t> nv12, std::uint64_t time_us);
    Result<Frames> repeat_frame(std::uint64_t time_us, std::uint32_t max_qp);
    // Submits the previous input picture again, as it is.
    Result<Frames> resubmit(std::uint64_t time_us);
    Result<Frames> submit(std::shared_ptr<Sample> sample, std::uint64_t time_us);

    // The next sample of the input pool (3 buffers of width × height × 3 / 2), in turn.
    Result<std::shared_ptr<Sample>> next_input_sample();
    std::size_t input_size() const noexcept { return std::size_t{width_} * height_ * 3 / 2; }

    const std::string& name() const noexcept { return name_; }
    bool hardware() const noexcept { return hardware_; }
    bool textures_accepted() const noexcept { return textures_accepted_; }
    bool asynchronous() const noexcept { return async_; }
    bool has_previous_input() const noexcept { return previous_ != nullptr; }
    void request_keyframe() noexcept { force_keyframe_ = true; }
    bool keyframe_requested() const noexcept { return force_keyframe_; }
    std::uint64_t stream_id() const noexcept { return stream_id_; }
    std::uint32_t width() const noexcept { return width_; }
    std::uint32_t height() const noexcept { return height_; }
    std::uint32_t frame_rate() const noexcept { return frame_rate_; }
    std::uint32_t bitrate() const noexcept { return bitrate_; }
    std::uint32_t need_input_credits() const noexcept { return need_input_; }
    std::uint32_t have_output_credits() const noexcept { return have_output_; }

private:
    H264Encoder() = default;
    Status drain(Frames& out);
    Status pump_events();
    void wait_for_output();
    void sleep(std::chrono::microseconds d);

    std::string name_;
    bool hardware_ = false;
    std::unique_ptr<Transform> transform_;
    std::shared_ptr<Activation> activation_;
    std::shared_ptr<std::atomic<bool>> used_;
    std::shared_ptr<MediaFoundation> session_;
    bool async_ = false;
    std::uint64_t stream_id_ = 0;
    std::shared_ptr<gpu::DeviceManager> device_manager_;
    std::uint32_t input_stream_ = 0, output_stream_ = 0;
    std::shared_ptr<Sample> output_sample_;
    StreamInfo output_info_;
    std::shared_ptr<Sample> previous_;
    std::vector<std::shared_ptr<Sample>> pool_;
    std::uint64_t pool_counter_ = 0;
    std::uint32_t need_input_ = 0, have_output_ = 0;
    std::uint32_t width_ = 0, height_ = 0, frame_rate_ = 0, bitrate_ = 0, keyframe_interval_ = 0;
    bool textures_accepted_ = false;
    bool force_keyframe_ = false;
    EncoderEnv env_;
};

}  // namespace velmora::encoder
