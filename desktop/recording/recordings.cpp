/*
 * Keeps a map from session to recorder in which an entry is absent, reserved or recording. A start
 * goes through reserve and then install, or cancel if it fails; append works on the installed
 * recorder, and stop or release_session_recording takes the entry out.
 */
#include "desktop/recording/recordings.hpp"

namespace velmora::desktop::recordings {

bool Recordings::reserve(std::string_view session_id) {
    std::lock_guard lock(mutex_);
    // An existing entry is left untouched, whether it is a reservation or a running recorder.
    return entries_.try_emplace(std::string(session_id)).second;
}

bool Recordings::install(const std::string& session_id, recording::Recorder recorder) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(session_id);
    // On refusal the recorder, taken by value, is destroyed with the call.
    if (it == entries_.end() || it->second) return false;
    it->second.emplace(std::move(recorder));
    return true;
}

void Recordings::cancel(std::string_view session_id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(session_id);
    // Only a bare reservation is erased, so a late cancel cannot end a running recording.
    if (it != entries_.end() && !it->second) entries_.erase(it);
}

Result<std::uint64_t> Recordings::append(std::string_view session_id, std::span<const std::uint8_t> chunk) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(session_id);
    if (it == entries_.end() || !it->second) return fail(std::string(kNotRecorded));
    if (auto written = it->second->append_media(chunk); !written) return fail(std::move(written.error()));
    return it->second->media_bytes();
}

Status Recordings::stop(std::string_view session_id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(session_id);
    // A reservation stays in place here, so stopping does not disturb a start that is still in
    // progress.
    if (it == entries_.end() || !it->second) return {};
    // The entry goes whatever the trailer's fate: a failed stop ends the recording too.
    recording::Recorder recorder = std::move(*it->second);
    entries_.erase(it);
    return recorder.finish();
}

bool Recordings::release_session_recording(std::string_view session_id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(session_id);
    if (it == entries_.end()) return false;
    // A start still in progress loses its reservation, so its recorder is closed when it ends.
    const bool had_recorder = it->second.has_value();
    entries_.erase(it);
    return had_recorder;
}

}  // namespace velmora::desktop::recordings
