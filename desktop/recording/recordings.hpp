#pragma once
// The session recordings in progress, at most one per session, behind one lock that is held while
// a recorder writes, so no recorder is used by two calls at once. A start reserves its session's
// entry before it creates the file, so a second start of the same session is refused at once
// instead of both creating files and one recorder silently displacing the other.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/recording/recorder.hpp"

namespace velmora::desktop::recordings {

inline constexpr std::string_view kAlreadyRecorded = "This session is already being recorded";
inline constexpr std::string_view kNotRecorded = "This session is not being recorded";

class Recordings {
public:
    // Holds the session's entry for a start; false when the session has one already.
    bool reserve(std::string_view session_id);
    // Puts the started recorder in the reserved entry. False when the entry was let go meanwhile
    // (the session's end released it); the recorder is then closed as it stands.
    bool install(const std::string& session_id, recording::Recorder recorder);
    // Gives back a reservation whose start failed.
    void cancel(std::string_view session_id);

    // Seals `chunk` as the session's next media records: the media bytes so far, or
    // "This session is not being recorded".
    Result<std::uint64_t> append(std::string_view session_id, std::span<const std::uint8_t> chunk);
    // Takes the session's recorder out and closes it with its trailer; nothing to do without one.
    Status stop(std::string_view session_id);

    // Takes the session's recording in progress out and closes it as it stands, without a
    // trailer; false when the session has none.
    bool release_session_recording(std::string_view session_id);

private:
    std::mutex mutex_;
    // An entry without a recorder is a start in progress.
    std::map<std::string, std::optional<recording::Recorder>, std::less<>> entries_;
};

}  // namespace velmora::desktop::recordings
