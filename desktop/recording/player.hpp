#pragma once
// The recording open for playback, one at a time, and the `recording` scheme that serves it to
// the main window's video element as video/webm with byte ranges. Each opening gets a new number
// in its address, so an address of an earlier opening serves nothing.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/webview/webview.hpp"

namespace velmora::desktop::recordings {

inline constexpr std::string_view kRecordingScheme = "recording";
// The most bytes one answer carries; the video element asks for the rest by range.
inline constexpr std::uint64_t kMaxServedRange = 8 * 1024 * 1024;

class Player {
public:
    // Makes `video` the played file and gives its address.
    std::string open(std::filesystem::path video);
    void end();
    // The played file when `path` ("/<number>") names the current opening.
    std::optional<std::filesystem::path> current(std::string_view path) const;

private:
    mutable std::mutex mutex_;
    std::uint64_t last_ = 0;
    std::optional<std::pair<std::uint64_t, std::filesystem::path>> open_;
};

// The scheme's answer: 404 for anything but the current opening, 416 for a range outside the
// file, 206 with Content-Range for a range, else 200; at most kMaxServedRange bytes each.
platform::webview::SchemeResponse serve_recording(const Player& player, const platform::webview::SchemeRequest& request);

}  // namespace velmora::desktop::recordings
