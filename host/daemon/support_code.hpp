#pragma once
// A support code for one Windows sign-in: asked of the server for the sign-in
// the person chose, checked (nine digits, an expiry this PC's clock accepts)
// and kept in the Host state record, which is saved before it counts. A
// failed request leaves the earlier code, expiry and target as they were.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "engine/security/grant.hpp"
#include "host/daemon/api_client.hpp"
#include "host/identity/config.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kMissingCode = "Missing code";
inline constexpr std::string_view kMissingCodeExpiry = "Missing code expiry";
inline constexpr std::string_view kInvalidSupportCode = "Invalid support code";

struct SupportCode {
    std::string code;
    std::uint64_t expires_at = 0;
    friend bool operator==(const SupportCode&, const SupportCode&) = default;
};

// The server's answer checked in this order: "code" a string, "expiresAt" a non-negative
// integer, the code nine ASCII digits, then the expiry against `now`.
Result<SupportCode> check_support_code_answer(const json::Value& answer, std::uint64_t now);

// Whether the target still holds: its Windows session active and signed in by the same sign-in.
using TargetCheck = std::function<Status(const security::WindowsTarget&)>;
// Writes the Host state record (identity.dpapi).
using StateSaver = std::function<Status(const identity::Config&)>;

// Checks the target, posts {"codeTarget": target} to the Host's "/code", checks the answer and
// stores code, expiry and target together once the record with them was saved.
boost::asio::awaitable<ApiResult<void>> request_support_code(security::WindowsTarget target, identity::Config& state,
                                                             const HttpClient& client, const TargetCheck& check,
                                                             const StateSaver& save,
                                                             const Clock& clock = system_clock());

}  // namespace velmora::daemon
