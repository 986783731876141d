#pragma once
// Clocks are passed in, so tests of long timeouts run in milliseconds.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmora {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time, for expiry checks against signed times.
    virtual std::chrono::system_clock::time_point system_now() const = 0;
    // Monotonic time, for timers and pacing.
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

// The real clocks of the machine.
const Clock& system_clock();

// A clock that moves only when told; both times advance together.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{
                             std::chrono::seconds(1'700'000'000)})
        : system_ns_(start.time_since_epoch() / std::chrono::nanoseconds(1)) {}

    std::chrono::system_clock::time_point system_now() const override {
        return std::chrono::system_clock::time_point{
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(system_ns_.load()))};
    }
    std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::time_point{std::chrono::nanoseconds(steady_ns_.load())};
    }
    void advance(std::chrono::nanoseconds by) {
        system_ns_ += by.count();
        steady_ns_ += by.count();
    }
    void set_system(std::chrono::system_clock::time_point t) {
        system_ns_ = t.time_since_epoch() / std::chrono::nanoseconds(1);
    }
    void set_unix_seconds(std::int64_t s) { system_ns_ = s * 1'000'000'000LL; }

private:
    std::atomic<std::int64_t> system_ns_;
    std::atomic<std::int64_t> steady_ns_{1'000'000'000LL};
};

}  // namespace velmora
