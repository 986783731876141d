#pragma once
// The errors a Host session ends a request or a link with when its own state
// fails it, and the locking of the per-session state whose failed holder
// leaves the lock poisoned.

#include <string_view>

#include "engine/core/error.hpp"
#include "engine/core/guarded.hpp"

namespace velmora::session {

inline constexpr std::string_view kVideoStatePoisoned = "Video state poisoned";
inline constexpr std::string_view kRecordingStatePoisoned = "Recording state poisoned";
inline constexpr std::string_view kCipherLockPoisoned = "Cipher lock poisoned";
inline constexpr std::string_view kViewerDisconnected = "Viewer disconnected";

inline Error video_state_poisoned() { return Error(std::string(kVideoStatePoisoned)); }
inline Error recording_state_poisoned() { return Error(std::string(kRecordingStatePoisoned)); }
inline Error cipher_lock_poisoned() { return Error(std::string(kCipherLockPoisoned)); }
inline Error viewer_disconnected_error() { return Error(std::string(kViewerDisconnected)); }
// "The remote computer is busy; try again"
Error busy_error();

// A new error with only the display text of `error`; its causes are dropped.
inline Error error_text_error(const Error& error) { return Error(error.message()); }

// The recording state locked for one operation; "Recording state poisoned"
// once a holder failed while holding it (the lock is released again).
template <class RecordingState>
Result<typename Guarded<RecordingState>::Lock> lock_recording_state(Guarded<RecordingState>& state) {
    auto lock = state.lock_sound();
    if (!lock) return std::unexpected(recording_state_poisoned());
    return std::move(*lock);
}

}  // namespace velmora::session
