#pragma once
// The sound thread: captures what the default playback device plays, turns
// it into sound packets for the shared queue, follows device changes, and
// reports whether sound is available, once per failure streak.

#include <chrono>
#include <functional>
#include <memory>

#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "engine/desktop/gate.hpp"
#include "engine/loopback/devices.hpp"
#include "engine/loopback/shared.hpp"

namespace velmora::loopback {

inline constexpr const char* kThreadName = "tarnis-audio";

inline constexpr const char* kNotAvailableText = "The remote PC's sound is not available right now";
inline constexpr const char* kNoOutputText = "The remote PC has no sound output to share";
inline constexpr const char* kCaptureFailedText = "The remote PC's sound could not be captured: ";

inline constexpr std::chrono::milliseconds kPassInterval{10};
inline constexpr std::chrono::seconds kDeviceCheckInterval{1};
inline constexpr std::chrono::milliseconds kDataGap{120};
inline constexpr std::chrono::seconds kRetryWait{2};
inline constexpr std::chrono::milliseconds kDeviceBuffer{200};

using desktop::DesktopGate;

struct CaptureEnv {
    OpenEnumerator open;                                    // the system's devices
    std::function<void(std::chrono::milliseconds)> sleep;   // none: a real sleep
};

// The thread body, run as kThreadName; returns when the thread ends, having
// cleared the running flag. Time comes from the shared record's clock.
void capture_thread(std::shared_ptr<SoundShared> shared, DesktopGate gate, CaptureEnv env);

// A new shared record (last demand now on `clock`, which outlives it) with
// capture_thread started on it as kThreadName; a failed thread start gives the system's error.
Result<std::shared_ptr<SoundShared>> spawn(DesktopGate gate, CaptureEnv env, const Clock& clock = system_clock());

}  // namespace velmora::loopback
