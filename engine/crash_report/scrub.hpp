#pragma once
// Redaction of the free texts of crash and hang reports, which leave the PC:
// passwords, tokens, keys, user names, addresses and paths are replaced by
// fixed markers before a text is stored or shown.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::crash_report {

// Characters of the input that are looked at, and of the result that is kept.
// Twice as much is scrubbed as is kept, so that a secret that straddles the
// cut is already replaced when the text is cut.
inline constexpr std::size_t kScrubScanChars = 4000;
inline constexpr std::size_t kScrubKeepChars = 2000;
inline constexpr std::size_t kFrameChars = 200;

// Any bytes in (ill-formed UTF-8 is read as U+FFFD); the redacted text out,
// without control characters other than TAB and LF, at most
// kScrubKeepChars characters long. Never fails; safe on any thread.
std::string scrub(std::string_view text);

// One backtrace frame text: nothing when it is no plain symbol name (empty,
// with a blank or a slash, a "<…>" or "0x…" text), else the name without a
// "::h" + 16-byte hash suffix, scrubbed and cut to kFrameChars characters.
std::optional<std::string> clean_frame(std::string_view frame);

// The first `n` characters (Unicode scalar values) of valid UTF-8 text.
std::string cut_chars(std::string text, std::size_t n);

}  // namespace velmora::crash_report
