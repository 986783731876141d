#pragma once
// Release versions: the canonical x.y.z of the feeds, Semantic Versioning
// 2.0.0 texts with their order, and the upgrade span that limits how far one
// update may jump.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::update {

// A Semantic Versioning 2.0.0 version. Numeric parts with leading zeros are
// refused, as the standard says.
struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;  // without the "-"; empty: none
    std::string build;        // without the "+"; empty: none

    static Result<SemanticVersion> parse(std::string_view text);
    // major.minor.patch in decimal, without leading zeros.
    std::string core_text() const;
};

// Precedence with build metadata as the last tie-breaker (none orders before
// some): negative, zero or positive.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b) noexcept;

// compare_versions of two texts; the parser's error for the first that is no version.
Result<int> compare_version_texts(std::string_view a, std::string_view b);

// Exactly three parts of 1 to 9 ASCII digits; leading zeros are allowed.
bool is_canonical_version(std::string_view text) noexcept;
// True when the candidate orders strictly after the current version.
Result<bool> is_newer_version(std::string_view candidate, std::string_view current);
// Same major: the minor at most 50 ahead. The next major: its minor at most 50.
Result<bool> within_upgrade_span(std::string_view candidate, std::string_view current);

}  // namespace velmora::update
