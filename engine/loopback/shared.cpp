#include "engine/loopback/shared.hpp"

#include <utility>

namespace velmora::loopback {

void Notifier::notify_one() {
    {
        std::lock_guard lock(mutex_);
        permit_ = true;
    }
    wake_.notify_one();
}

void Notifier::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    wake_.notify_all();
}

bool Notifier::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!wake_.wait_for(lock, timeout, [&] { return permit_ || closed_; })) return false;
    permit_ = false;
    return true;
}

SoundShared::SoundShared(const Clock& clock) : clock_(&clock), last_demand_(clock.steady_now()) {}

void SoundShared::set_status(bool available, std::string message) {
    if (!status_.with([&](std::optional<SoundStatus>& s) { s = SoundStatus{available, std::move(message)}; })) return;
    notifier_.notify_one();
}

void SoundShared::push_packets(std::vector<Packet> packets) {
    if (packets.empty()) return;
    const bool kept = queue_.with([&](std::deque<Packet>& q) {
        for (auto& p : packets) q.push_back(std::move(p));
        while (q.size() > kMaxQueuedPackets) q.pop_front();
    }).has_value();
    if (kept) notifier_.notify_one();
}

bool SoundShared::should_stop() {
    if (stop_.load()) return true;
    const auto last = last_demand_.with([](auto& t) { return t; });
    if (!last) return true;
    // A last demand in the future counts as recent.
    return clock_->steady_now() >= *last + kDemandTimeout;
}

void SoundShared::finish() {
    running_.store(false);
    notifier_.close();
}

void SoundShared::demand() {
    const auto now = clock_->steady_now();
    last_demand_.with([&](auto& t) { t = now; });
}

std::vector<Packet> SoundShared::take_packets() {
    auto taken = queue_.with([](std::deque<Packet>& q) {
        std::vector<Packet> out(std::make_move_iterator(q.begin()), std::make_move_iterator(q.end()));
        q.clear();
        return out;
    });
    return taken ? std::move(*taken) : std::vector<Packet>{};
}

std::optional<SoundStatus> SoundShared::take_status() {
    auto taken = status_.with([](std::optional<SoundStatus>& s) { return std::exchange(s, std::nullopt); });
    return taken ? std::move(*taken) : std::nullopt;
}

}  // namespace velmora::loopback
