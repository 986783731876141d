#pragma once
// Per-stream adaptation of the encoder's bitrate, the (frame rate, scale)
// step of a ladder and the JPEG quality, from what the media pump measured
// while sending and from the Viewer's feedback reports.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/session/enumerations.hpp"

namespace velmora::rate {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// The quality preset of the Viewer's video configuration.
using VideoQuality = session::VideoQuality;

struct Step {
    std::uint32_t fps = 0;    // frames per second
    std::uint32_t scale = 0;  // percent of the screen's width and height
    friend bool operator==(const Step&, const Step&) = default;
};

// One Viewer feedback report, with the delay of the acknowledged frame when it was known.
struct FeedbackReport {
    std::optional<std::chrono::nanoseconds> delay;
    std::uint32_t frames = 0;
    std::uint32_t bytes = 0;
    std::uint32_t rendered = 0;
    std::uint32_t dropped = 0;
    std::uint32_t decode_queue = 0;
    std::uint32_t interval_ms = 0;
};

class FeedbackTracker {
public:
    // Smooths the delay (0.3 new + 0.7 old), keeps a minimum renewed at least
    // every 10 s, and keeps the report for the next update.
    void record(const FeedbackReport& report, Instant now);

    bool has_sample() const noexcept { return smoothed_ms_.has_value(); }
    std::optional<double> smoothed_delay_ms() const noexcept { return smoothed_ms_; }
    double last_delay_ms() const noexcept { return last_ms_; }
    std::optional<double> min_delay_ms() const noexcept { return min_ms_; }

private:
    friend class RateController;
    std::optional<double> smoothed_ms_;
    bool new_delay_ = false;
    double last_ms_ = 0;
    std::optional<double> min_ms_;
    Instant min_at_{};
    std::optional<FeedbackReport> pending_;
};

// What the media pump adds while sending, consumed by each update.
struct SendCounters {
    std::uint64_t bytes = 0;
    std::uint32_t frames = 0;
    std::uint64_t busy_us = 0;  // a capture's busy time, once for each of its frames
    Duration send_wait{};       // time the pump waited for the connection
};

class RateController {
public:
    RateController(std::uint32_t width, std::uint32_t height, Instant now);

    void set_frame_size(std::uint32_t width, std::uint32_t height);
    void set_screen_count(std::uint32_t count);
    void set_video_config(VideoQuality quality, std::uint32_t max_fps);
    void set_fast_frames(bool on);

    // The periodic adaptation; true when the current step's (frame rate, scale) changed.
    bool update(Instant now);

    // Measurements of the media pump.
    void add_frames(std::uint32_t frames, std::uint64_t bytes, std::uint32_t busy_us_per_frame);
    void add_send_wait(Duration waited) { counters_.send_wait += waited; }
    const SendCounters& counters() const noexcept { return counters_; }

    FeedbackTracker& feedback() noexcept { return feedback_; }
    const FeedbackTracker& feedback() const noexcept { return feedback_; }

    Step current_step() const;
    std::vector<Step> ladder() const;
    double start_bitrate() const;
    double rate_ceiling() const;
    std::uint32_t frame_rate_limit() const;

    double target_bitrate() const noexcept { return target_; }
    // The target as a capture request carries it: 100,000..100,000,000.
    std::uint32_t request_bitrate() const noexcept;
    std::uint8_t jpeg_quality() const noexcept { return jpeg_quality_; }
    bool configured() const noexcept { return configured_; }
    bool fast_frames() const noexcept { return fast_frames_; }
    VideoQuality quality() const noexcept { return preset_; }
    std::uint32_t max_fps() const noexcept { return max_fps_; }
    std::uint32_t screen_count() const noexcept { return static_cast<std::uint32_t>(screens_); }
    // The frame size last given, as given.
    std::uint32_t frame_width() const noexcept { return width_; }
    std::uint32_t frame_height() const noexcept { return height_; }
    std::optional<std::uint32_t> encoding_cap() const noexcept { return cap_; }
    Duration step_up_hold() const noexcept { return hold_; }

private:
    double bits_per_pixel(const Step& step, double bitrate) const;
    void pick_step();
    void clamp_target();

    FeedbackTracker feedback_;
    SendCounters counters_;
    std::optional<std::uint32_t> cap_;
    std::optional<Instant> cap_release_since_;
    Duration hold_;
    Instant last_update_;
    Instant last_step_change_;
    std::optional<Instant> last_cut_;
    std::optional<Instant> candidate_since_;
    std::optional<Instant> last_step_up_;
    std::uint32_t width_ = 2;
    std::uint32_t height_ = 2;
    double area_ = 4;
    double target_ = 0;
    std::size_t step_ = 0;
    double screens_ = 1;
    bool configured_ = false;
    std::uint32_t max_fps_ = 60;
    bool fast_frames_ = false;
    VideoQuality preset_ = VideoQuality::Auto;
    std::uint8_t jpeg_quality_ = 75;
};

}  // namespace velmora::rate
