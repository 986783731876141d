#include "engine/rate/rate_controller.hpp"

#include <algorithm>
#include <utility>

namespace velmora::rate {
namespace {

using namespace std::chrono_literals;

constexpr Step kLadders[3][5] = {
    {{60, 100}, {30, 100}, {20, 100}, {15, 75}, {10, 50}},   // auto
    {{60, 100}, {60, 75}, {60, 50}, {30, 50}, {15, 50}},     // smooth
    {{60, 100}, {30, 100}, {15, 100}, {15, 75}, {10, 50}},   // sharp
};
constexpr double kFloorBitrate = 300'000;
constexpr double kPickBitsPerPixel = 0.035;
constexpr double kStepUpBitsPerPixel = 0.05;
constexpr Duration kInitialHold = 3s;
constexpr Duration kMaxHold = 60s;

double area_of(std::uint32_t width, std::uint32_t height) {
    return static_cast<double>(width < 3 ? 2 : width) * static_cast<double>(height < 3 ? 2 : height);
}

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void FeedbackTracker::record(const FeedbackReport& report, Instant now) {
    if (report.delay) {
        const double d = std::chrono::duration<double, std::milli>(*report.delay).count();
        smoothed_ms_ = smoothed_ms_ ? 0.3 * d + 0.7 * *smoothed_ms_ : d;
        last_ms_ = d;
        new_delay_ = true;
        if (!min_ms_ || d < *min_ms_ || now - min_at_ >= 10s) {
            min_ms_ = d;
            min_at_ = now;
        }
    }
    pending_ = report;
}

RateController::RateController(std::uint32_t width, std::uint32_t height, Instant now)
    : hold_(kInitialHold), last_update_(now), last_step_change_(now), width_(width), height_(height),
      area_(area_of(width, height)) {
    target_ = start_bitrate();
    pick_step();
}

std::uint32_t RateController::frame_rate_limit() const {
    const std::uint32_t cap = cap_.value_or(60);
    const std::uint32_t by_codec = fast_frames_ ? 60 : (configured_ ? 30 : 10);
    const std::uint32_t by_config = configured_ ? max_fps_ : 30;
    return std::min({cap, by_codec, by_config});
}

double RateController::rate_ceiling() const {
    const double lower = 2'000'000 / screens_;
    const double upper = (configured_ ? 40'000'000 : 10'000'000) / screens_;
    const double f = preset_ == VideoQuality::Sharp ? 0.18 : 0.12;
    return std::clamp(f * frame_rate_limit() * area_, lower, upper);
}

double RateController::start_bitrate() const {
    return std::clamp(0.065 * frame_rate_limit() * area_, 1'500'000 / screens_, rate_ceiling());
}

std::vector<Step> RateController::ladder() const {
    const std::uint32_t limit = frame_rate_limit();
    std::vector<Step> steps;
    for (const Step& s : kLadders[static_cast<std::size_t>(preset_)]) {
        const Step step{std::min(s.fps, limit), configured_ ? s.scale : 100u};
        if (steps.empty() || steps.back() != step) steps.push_back(step);
    }
    return steps;
}

Step RateController::current_step() const {
    const auto steps = ladder();
    return steps[std::min(step_, steps.size() - 1)];
}

std::uint32_t RateController::request_bitrate() const noexcept {
    return static_cast<std::uint32_t>(std::clamp(target_, 100'000.0, 100'000'000.0));
}

double RateController::bits_per_pixel(const Step& step, double bitrate) const {
    const double scale = step.scale / 100.0;
    return bitrate / (std::max<std::uint32_t>(step.fps, 1) * area_ * scale * scale);
}

void RateController::pick_step() {
    const auto steps = ladder();
    step_ = steps.size() - 1;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (bits_per_pixel(steps[i], target_) >= kPickBitsPerPixel) {
            step_ = i;
            break;
        }
    }
}

void RateController::clamp_target() { target_ = std::clamp(target_, kFloorBitrate, rate_ceiling()); }

void RateController::set_frame_size(std::uint32_t width, std::uint32_t height) {
    width_ = width;
    height_ = height;
    area_ = area_of(width, height);
    clamp_target();
    pick_step();
}

void RateController::set_screen_count(std::uint32_t count) {
    const double s = count == 0 ? 1 : std::min<std::uint32_t>(count, 4);
    if (s == screens_) return;
    screens_ = s;
    clamp_target();
    pick_step();
}

void RateController::set_video_config(VideoQuality quality, std::uint32_t max_fps) {
    const bool had_config = configured_;
    configured_ = true;
    preset_ = quality;
    max_fps_ = std::clamp<std::uint32_t>(max_fps, 5, 60);
    if (!had_config) target_ = start_bitrate();
    target_ = std::min(target_, rate_ceiling());
    pick_step();
    candidate_since_.reset();
}

void RateController::set_fast_frames(bool on) {
    if (on == fast_frames_) return;
    fast_frames_ = on;
    target_ = start_bitrate();
    pick_step();
}

void RateController::add_frames(std::uint32_t frames, std::uint64_t bytes, std::uint32_t busy_us_per_frame) {
    counters_.frames += frames;
    counters_.bytes += bytes;
    counters_.busy_us += static_cast<std::uint64_t>(busy_us_per_frame) * frames;
}

bool RateController::update(Instant now) {
    const Duration elapsed = now > last_update_ ? now - last_update_ : Duration::zero();
    const double t = seconds(elapsed);
    const FeedbackTracker& fb = feedback_;
    const bool delay_congestion =
        fb.new_delay_ && fb.min_ms_ && fb.last_ms_ > *fb.min_ms_ + std::max(0.5 * *fb.min_ms_, 40.0);
    const bool wait_congestion = seconds(counters_.send_wait) > 0.3 * t;
    if (!(t >= 0.5 || ((delay_congestion || wait_congestion) && t >= 0.2))) return false;

    last_update_ = now;
    const SendCounters counters = std::exchange(counters_, SendCounters{});
    const std::optional<FeedbackReport> report = std::exchange(feedback_.pending_, std::nullopt);
    const auto old_steps = ladder();
    const std::size_t old_index = std::min(step_, old_steps.size() - 1);
    const Step old_step = old_steps[old_index];

    // Encoding cap: the encoder cannot keep up with the frame rate.
    if (counters.frames > 4) {
        const double busy = static_cast<double>(counters.busy_us) / counters.frames;
        const double interval = 1'000'000.0 / std::max<std::uint32_t>(old_step.fps, 1);
        if (busy > 0.9 * interval) {
            cap_ = old_step.fps <= 30 ? 15u : 30u;
            cap_release_since_.reset();
        } else if (busy < 0.4 * interval && cap_ && *cap_ < 60) {
            if (!cap_release_since_) cap_release_since_ = now;
            if (now - *cap_release_since_ >= 10s) {
                cap_.reset();
                cap_release_since_.reset();
            }
        } else {
            cap_release_since_.reset();
        }
    }

    feedback_.new_delay_ = false;
    const double send_rate = static_cast<double>(counters.bytes) * 8 / t;
    std::optional<double> viewer_rate;
    bool struggling = false;
    if (report) {
        if (report->interval_ms != 0) viewer_rate = static_cast<double>(report->bytes) * 8000 / report->interval_ms;
        struggling = report->decode_queue >= 4 ||
                     (report->dropped >= 3 && 4ull * report->dropped > report->frames);
    }
    const bool underused = configured_ && send_rate < 0.5 * target_;
    const bool congestion = wait_congestion || delay_congestion;

    if (wait_congestion || (delay_congestion && !underused)) {
        double cut = 0.8 * target_;
        if (viewer_rate && *viewer_rate > 0 && !underused) cut = std::min(cut, 0.9 * *viewer_rate);
        cut = std::max(cut, kFloorBitrate);
        if (!last_cut_ || now - *last_cut_ >= 400ms) {
            target_ = cut;
            last_cut_ = now;
        }
    } else if (!last_cut_ || now - *last_cut_ >= 1s) {
        const double start = start_bitrate();
        if (counters.frames > 0 && underused) {
            if (target_ < start) target_ = std::min(1.08 * target_ + 100'000, start);
        } else {
            target_ = std::min(1.08 * target_ + 100'000, rate_ceiling());
        }
    }
    clamp_target();

    if (!fast_frames_) {
        if (congestion)
            jpeg_quality_ = static_cast<std::uint8_t>(std::max(jpeg_quality_ - 10, 40));
        else
            jpeg_quality_ = static_cast<std::uint8_t>(std::min(jpeg_quality_ + 5, configured_ ? 85 : 75));
    }

    const auto steps = ladder();
    std::size_t i = std::min(step_, steps.size() - 1);
    const bool later = i + 1 < steps.size();
    if (struggling && later) {
        for (std::size_t j = i + 1; j < steps.size(); ++j) {
            if (steps[j].fps < steps[i].fps) {
                i = j;
                break;
            }
        }
        candidate_since_.reset();
    } else if (bits_per_pixel(steps[i], target_) < kPickBitsPerPixel && later) {
        ++i;
        candidate_since_.reset();
    } else if (i == 0) {
        candidate_since_.reset();
    } else if (bits_per_pixel(steps[i - 1], target_) >= kStepUpBitsPerPixel && !congestion) {
        if (!candidate_since_) candidate_since_ = now;
        if (now - *candidate_since_ >= hold_) {
            --i;
            candidate_since_.reset();
            last_step_up_ = now;
        }
    } else {
        candidate_since_.reset();
    }

    if (i > old_index && last_step_up_ && now - *last_step_up_ < 10s) {
        hold_ = std::min(2 * hold_, kMaxHold);
        last_step_up_.reset();
    }
    step_ = i;
    if (current_step() != old_step) {
        last_step_change_ = now;
        return true;
    }
    if (now - last_step_change_ >= 60s) hold_ = kInitialHold;
    return false;
}

}  // namespace velmora::rate
