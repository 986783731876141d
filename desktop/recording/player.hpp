#pragma once
// The recording open for playback, one at a time, and the `recording` scheme that serves it to
// the main window's page as video/webm with byte ranges (the page feeds them to its video). Each opening gets a new number
// in its address, so an address of an earlier opening serves nothing.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview/webview.hpp"

namespace velmora::desktop::recordings {

inline constexpr std::string_view kRecordingScheme = "recording";
// The most bytes one answer carries; the page asks for the rest by range.
inline constexpr std::uint64_t kMaxServedRange = 2 * 1024 * 1024;

// What a Range header asks of a file of `total` bytes: nothing the answer heeds (the whole file
// from its start), nothing the file holds, or the bytes from `start` to `last`.
struct RangeAsked {
    enum class Kind : std::uint8_t { ignored, unsatisfiable, piece } kind = Kind::ignored;
    std::uint64_t start = 0;
    std::uint64_t last = 0;
    friend bool operator==(const RangeAsked&, const RangeAsked&) = default;
};
// The first range of "bytes=a-b", "bytes=a-" or "bytes=-n" (a number may carry one "+"); any other
// form is ignored. `header` is absent, or holds only tabs and printable ASCII.
RangeAsked read_range(std::optional<std::string_view> header, std::uint64_t total);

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

// The scheme's answer, whatever the method: 404 for anything but the current opening asked by the
// main window, 416 for a range outside the file, 206 with Content-Range for a range or for the
// start of a file longer than kMaxServedRange, else 200; 500 when the file cannot be read. The
// answers with the file's bytes or size may be read by pages of `page_origin` only (the scheme is
// open to CORS requests): it is their Access-Control-Allow-Origin, and Content-Range is exposed.
platform::webview::SchemeResponse serve_recording(const Player& player, const platform::webview::SchemeRequest& request,
                                                  std::string_view page_origin);

}  // namespace velmora::desktop::recordings
