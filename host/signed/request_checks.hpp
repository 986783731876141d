#pragma once
// Checks that several kinds of signed request share, and the one way a
// request's id from the server enters a request path.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/security/envelope.hpp"

namespace velmora::signed_requests {

// The frame every request is opened with.
using security::open_envelope;
using security::open_record;
using security::parse_envelope;
using security::read_payload;

// Exactly 32 ASCII hexadecimal digits, either case.
bool is_request_id(std::string_view id) noexcept;

// now < expires_at <= now + max_lifetime, without overflow for any now.
constexpr bool within_lifetime(std::uint64_t now, std::uint64_t expires_at, std::uint64_t max_lifetime) noexcept {
    return expires_at > now && expires_at - now <= max_lifetime;
}

// An id from the server as one path segment: every byte other than ASCII
// letters, digits, "-", "_" and "~" percent-encoded ("." too, so that "." and
// ".." cannot name another resource). An empty id would name the collection
// itself and is refused with "Invalid request ID in a request path".
Result<std::string> path_segment(std::string_view id);

}  // namespace velmora::signed_requests
