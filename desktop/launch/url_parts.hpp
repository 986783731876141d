#pragma once
// The parts of a URL that the link and sign-in callback checks look at, read
// by the URL Standard's rules for an absolute URL: the leading and trailing
// C0 controls and spaces dropped, every tab and newline removed, the scheme
// lower-cased, a non-special URL's host kept as written, dot segments of the
// path resolved. Percent-encoding is not applied: the checks only compare
// parts with plain ASCII words or test them for emptiness, where it changes
// nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::desktop::launch {

struct UrlParts {
    std::string scheme;                // lower case
    std::string username;              // empty when none
    std::string password;              // empty when none
    std::optional<std::string> host;   // none for a URL without an authority
    std::optional<std::uint16_t> port; // none when absent, empty, or a special scheme's default
    std::string path;                  // serialised: "" or "/" followed by the segments
    std::optional<std::string> query;  // after "?", present even when empty
    bool fragment = false;             // "#" present, even with nothing after it
};

// Nothing when the text is no absolute URL.
std::optional<UrlParts> parse_url(std::string_view text);

// application/x-www-form-urlencoded pairs of a query, in order: names and values
// percent-decoded, "+" read as a space, ill-formed UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

}  // namespace velmora::desktop::launch
