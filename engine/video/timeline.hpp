#pragma once
// The moments one video frame passes on its way from the PC's screen to the Viewer's page, for
// glass_bench's breakdown of a change. Only a development build records them, and only when
// VELMORA_VIDEO_TIMELINE names a folder: each process appends lines of "stage, the frame's key,
// microseconds of the wall clock" to video-<pid>.tsv there. Elsewhere every call does nothing.
//
// A frame's key is its header's sample time, which the page sees too; frames without a header
// (JPEG stills, layout markers) are not recorded.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace velmora::video::timeline {

enum class Stage : std::uint8_t {
    captured,  // the Host holds the screen's pixels
    encoded,   // the Host's encoder gave the frame
    sent,      // the Host's last packet of the frame is written to its connection
    received,  // the Viewer's session task has the whole frame
    handed,    // next_video answers the page with it
};

// Whether this process records (a development build, told to).
bool enabled() noexcept;

std::optional<std::uint64_t> key_of(std::span<const std::uint8_t> frame) noexcept;

// Records `stage` of the frame at `at` of the steady clock.
void mark(Stage stage, std::span<const std::uint8_t> frame,
          std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) noexcept;
void mark_key(Stage stage, std::uint64_t key,
              std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) noexcept;

}  // namespace velmora::video::timeline
