#include "desktop/recording/recordings.hpp"

namespace velmora::desktop::recordings {

bool Recordings::release_session_recording(std::string_view session_id) {
    std::lock_guard lock(mutex_);
    auto it = in_progress_.find(session_id);
    if (it == in_progress_.end()) return false;
    in_progress_.erase(it);
    return true;
}

}  // namespace velmora::desktop::recordings
