#pragma once
// A shared value whose readers can wait for the next publication: the sound
// switches of the session's listeners and the demand for sound capture.
// Every publication counts, also one that repeats the value, so that every
// waiter wakes and looks again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace velmora::session {

template <class T>
class Signal {
public:
    explicit Signal(T initial = T{}) : value_(std::move(initial)) {}

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    // The number of publications so far.
    std::uint64_t version() const {
        std::lock_guard lock(mutex_);
        return version_;
    }
    void publish(T value) {
        {
            std::lock_guard lock(mutex_);
            value_ = std::move(value);
            ++version_;
        }
        changed_.notify_all();
    }
    // Waits at most `timeout` for a publication after version `seen`; answers the version then.
    std::uint64_t wait_newer(std::uint64_t seen, std::chrono::nanoseconds timeout) const {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return version_ != seen; });
        return version_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    T value_;
    std::uint64_t version_ = 0;
};

}  // namespace velmora::session
