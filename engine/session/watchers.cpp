#include "engine/session/watchers.hpp"

#include <chrono>
#include <utility>

#include "engine/video/frame_header.hpp"

namespace velmora::session {
namespace {

using namespace std::chrono_literals;

// A lost frame makes a key frame request at most this often for one link.
constexpr auto kKeyframeRequestPause = 1s;

}  // namespace

void Watchers::add(WatcherLink link) {
    if (auto links = links_.lock_sound()) (*links)->push_back(std::move(link));
}

std::size_t Watchers::count() {
    return links_.with([](auto& links) { return links.size(); }).value_or(0);
}

bool Watchers::is_empty() {
    return links_.with([](auto& links) { return links.empty(); }).value_or(true);
}

void Watchers::broadcast(std::span<const std::uint8_t> packet, std::optional<LinkId> except) {
    auto links = links_.lock_sound();
    if (!links) return;
    std::erase_if(**links, [&](WatcherLink& link) {
        if (except && link.id == *except) return false;
        return link.messages.try_send(Packet(packet.begin(), packet.end())) == async::Offer::closed;
    });
}

bool Watchers::send_video_frame(std::span<const std::uint8_t> frame, rate::Instant captured_at, rate::Instant now) {
    auto links = links_.lock_sound();
    if (!links) return false;
    // A JPEG frame always stands alone; an H.264 frame only when it is a key frame.
    const bool start_point = video::is_keyframe(frame);
    bool keyframe_wanted = false;
    std::shared_ptr<const std::vector<std::uint8_t>> shared;  // made for the first link offered the frame
    std::erase_if(**links, [&](WatcherLink& link) {
        if (link.waiting_for_keyframe && !start_point) {
            const bool room = link.video.free_places() * 2 >= link.video.capacity();
            const bool due = !link.last_keyframe_request || now - *link.last_keyframe_request >= kKeyframeRequestPause;
            if (room && due) {
                link.last_keyframe_request = now;
                keyframe_wanted = true;
            }
            return link.video.is_closed();
        }
        if (!shared) shared = std::make_shared<const std::vector<std::uint8_t>>(frame.begin(), frame.end());
        switch (link.video.try_send(VideoItem{shared, captured_at})) {
            case async::Offer::closed:
                return true;
            case async::Offer::full:
                link.waiting_for_keyframe = true;
                return false;
            case async::Offer::queued:
                link.waiting_for_keyframe = false;
                return false;
        }
        return false;
    });
    return keyframe_wanted;
}

void AudioListeners::add(AudioListener listener) {
    if (auto listeners = listeners_.lock_sound()) (*listeners)->push_back(std::move(listener));
}

void AudioListeners::remove(LinkId id) {
    if (auto listeners = listeners_.lock_sound())
        std::erase_if(**listeners, [&](const AudioListener& l) { return l.id == id; });
}

void AudioListeners::send(std::span<const std::uint8_t> packet, rate::Instant captured_at) {
    auto listeners = listeners_.lock_sound();
    if (!listeners) return;
    for (AudioListener& l : **listeners) {
        if (!l.sound || !l.sound_on || !l.sound_on->get()) continue;
        l.sound->try_send(SoundItem{std::vector<std::uint8_t>(packet.begin(), packet.end()), captured_at});
    }
}

void update_audio_demand(const AudioDemand& demand) {
    const bool wanted = demand.primary_sound_on->get() || demand.listeners_on->load(std::memory_order_acquire) != 0;
    demand.capture->publish(wanted);
}

}  // namespace velmora::session
