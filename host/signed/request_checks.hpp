#pragma once
// Checks that several kinds of signed request share, and the one way a
// request's id from the server enters a request path.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/security/envelope.hpp"
#include "engine/transport/path_segment.hpp"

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

// An id from the server as one path segment (see the engine's encoder).
using transport::path_segment;

}  // namespace velmora::signed_requests
