#pragma once
// Hiding secrets in shell history lines before they leave the PC: every value
// a line marks as a secret (secret-named variables and options, passwords
// given to well-known tools, credential headers, URLs and inline JSON, and
// values shaped like well-known access tokens) becomes "[hidden]", counted.
// Pure text functions; the white space between tokens is kept byte for byte.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::history {

inline constexpr std::string_view kHidden = "[hidden]";

struct Redacted {
    std::string text;
    std::uint64_t count = 0;
    friend bool operator==(const Redacted&, const Redacted&) = default;
};

Redacted redact_line(std::string_view line);

bool is_secret_name(std::string_view name);
bool looks_like_token(std::string_view value);
// The value up to its first colon and ":[hidden]", or "[hidden]" without a colon; counts one.
std::string redact_user_password(std::string_view value, std::uint64_t& count);
Redacted redact_url(std::string_view text);
std::string redact_query_param(std::string_view param, std::uint64_t& count);

}  // namespace velmora::history
