#pragma once
// The session recordings in progress, at most one per session, behind one lock. Nothing starts a
// recording in this program yet, so the state never holds one and a release finds nothing; the
// places that must let a session's recording go (its end, and again 30 seconds later for one the
// front-end did not stop) already call `release_session_recording`.

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace velmora::desktop::recordings {

class Recordings {
public:
    // Takes the session's recording in progress out and closes it as it stands; false when the
    // session has none.
    bool release_session_recording(std::string_view session_id);

private:
    std::mutex mutex_;
    std::set<std::string, std::less<>> in_progress_;  // session ids
};

}  // namespace velmora::desktop::recordings
