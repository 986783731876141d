#pragma once
// The text rule of everything the Host reports about the PC, and the pure
// rules that turn raw source values into record members (the serial number's
// junk filter, the edition, the build, processor sums, the time zone).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/inventory/record.hpp"

namespace velmora::inventory {

// Control characters become spaces, white-space runs one space, trimmed, cut to at most
// `max_units` UTF-16 code units without splitting a character; empty gives none. Ill-formed
// UTF-8 becomes U+FFFD.
std::optional<std::string> clean_text(std::string_view text, std::size_t max_units);

// The firmware's serial number, or none for an empty one, one only of spaces, "-" and "0", or a
// placeholder ("To be filled by O.E.M.", "System Serial Number", ...).
std::optional<std::string> serial_number(std::string_view raw);

// Whether a CurrentBuild text (an optional "+", then decimal digits within 32 bits) names build
// 22000 or later.
bool is_windows_11_build(std::string_view current_build);
// The edition: the caption when there is one, else the product name with "Windows 10" read as
// "Windows 11" on a Windows 11 build; leading "Microsoft " repetitions removed, limit 120.
std::optional<std::string> edition(const std::optional<std::string>& caption,
                                   const std::optional<std::string>& product_name,
                                   const std::optional<std::string>& current_build);
// "CurrentBuild.UBR", or CurrentBuild alone without UBR; none without CurrentBuild.
std::optional<std::string> build_text(const std::optional<std::string>& current_build,
                                      std::optional<std::uint32_t> ubr);

// A processor count summed over the packages in order: none when one package did not report it
// or the sum is not 1 to 4096.
std::optional<std::uint32_t> processor_sum(const std::vector<std::optional<std::uint32_t>>& counts);

// The time zone from its key name and the current bias (UTC minus local time, in minutes):
// none for a name that is not 1 to 64 bytes of letters, digits and " _+-/().", or a bias
// beyond 840 minutes either way.
std::optional<TimeZoneInfo> time_zone(std::string_view key_name, std::int64_t bias_minutes);

// "domain\user", the user alone without a domain; none without a user.
std::optional<std::string> account(const std::optional<std::string>& domain, const std::optional<std::string>& user);
// The display name unless it only repeats the account part of `user` (ignoring ASCII case).
std::optional<std::string> display_name(const std::optional<std::string>& user,
                                        const std::optional<std::string>& display);

}  // namespace velmora::inventory
