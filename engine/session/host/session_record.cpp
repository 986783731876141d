#include "engine/session/host/session_record.hpp"

namespace velmora::session::host {

HostSession::HostSession(const asio::any_io_executor& ex, std::vector<desktop::Screen> screens, const Clock& c)
    : executor(ex), clock(&c), annotation(ex), video(std::move(screens), c.steady_now()) {
    std::tie(viewer_queue, viewer_queue_receiver) = async::channel<Packet>(kViewerQueue);
    std::tie(video_queue, video_queue_receiver) = async::channel<VideoItem>(kVideoQueue);
    std::tie(requests, requests_receiver) = async::channel<ViewerRequest>(kRequestQueue);
    std::tie(manage_jobs, manage_jobs_receiver) = async::channel<ManageJob>(kManageQueue);
    std::tie(sound_queue, sound_queue_receiver) = async::channel<SoundItem>(kSoundQueue);
    auto [offer, offer_receiver] = direct::one_shot<std::vector<std::string>>(ex);
    direct_offer.emplace(std::move(offer));
    direct_offer_receiver.emplace(std::move(offer_receiver));
    primary_held = HeldInput::register_in(held_input);
    audio.primary_sound_on = primary_sound;
}

}  // namespace velmora::session::host
