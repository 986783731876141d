#pragma once
// The error of a desktop that cannot be read, followed or injected into for
// now. Receivers tell it from every other error by its kind (`is_unavailable`),
// never by its text.

#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::capture {

inline constexpr std::string_view kUnavailableText =
    "Windows desktop is temporarily unavailable; waiting for the local user";

// The code that marks the error's kind: negative, so no errno value meets it.
inline constexpr int kUnavailableCode = -0x7645;

inline Error unavailable() { return Error::platform(std::string(kUnavailableText), kUnavailableCode); }

inline bool is_unavailable(const Error& error) {
    return error.code() == kUnavailableCode;
}

}  // namespace velmora::capture
