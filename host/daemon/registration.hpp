#pragma once
// How a Host without an identity obtains one at start: it enrols with an
// enrolment at hand (a staged file, or an embedded Host's configuration) or
// registers as a Not enrolled PC that shows a support code. The answer is
// held to the installer's pinned server configuration before it becomes the
// new identity, and refused answers slow the retries down.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/audit/event_log.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "engine/security/grant.hpp"
#include "engine/transport/keys.hpp"
#include "host/daemon/api_client.hpp"
#include "host/daemon/daemon.hpp"
#include "host/embedded/config.hpp"
#include "host/enrollment/staging.hpp"
#include "host/identity/set_aside.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kIssuerDiffers = "Host server issuer differs from the installer pin";
inline constexpr std::string_view kMissingClient = "Missing client";
inline constexpr std::string_view kInvalidRegistration = "Invalid Host registration";
inline constexpr std::string_view kInvalidCodeExpiry = "Invalid support code expiry";
inline constexpr std::string_view kInstallerEnrollmentRefused =
    "The installer's enrollment was refused; registering as Not enrolled";
inline constexpr std::string_view kNoEnrollment = "No Host identity and no enrollment supplied";
inline constexpr std::string_view kDefaultPcName = "Windows PC";
inline constexpr std::uint64_t kMaxCodeLifetime = 1800;
inline constexpr std::size_t kCredentialBytes = 64;

// The embedded configuration's name when set; else COMPUTERNAME when set and valid UTF-8; else
// the machine's host name; else "Windows PC".
std::string choose_pc_name(const std::optional<std::string>& embedded_name, const char* computer_name,
                           const std::optional<std::string>& host_name);
std::string pc_name(const std::optional<std::string>& embedded_name);

// The two request bodies (keys sorted, as the JSON writer emits them).
json::Value registration_body(std::string_view name, std::string_view public_key,
                              const std::optional<security::WindowsTarget>& target,
                              const std::optional<identity::Replaced>& replaced);
json::Value enrollment_body(const enrollment::RmmEnrollment& enrollment, std::string_view name,
                            std::string_view public_key);

// The display text of a refusal that counts against the enrolment: HTTP 401, 403, 404 or 409.
bool is_rejection_error(std::string_view text);

// What an answer is checked against.
struct Registration {
    enrollment::InstallerPin server;
    const enrollment::RmmEnrollment* enrollment = nullptr;  // none: a Not enrolled registration
    const transport::StaticKeyPair* keys = nullptr;
    std::optional<std::string> replaces;
    std::uint64_t now = 0;  // Unix seconds
    // The Windows sign-in a Not enrolled registration asked its support code for.
    std::optional<security::WindowsTarget> code_target{};
};
// The new identity an answer gives, after every check of the answer in its order.
Result<identity::Config> identity_from_answer(const json::Value& answer, const Registration& registration);

// The next retry delay after a failed attempt: 15 s, or after an answer the Host refused
// 15 s * 2^min(n, 10) capped at 900 s, n counting those refusals of this run.
std::chrono::steady_clock::duration attempt_retry_delay(StartRetry& retry);

// What an attempt reaches besides the storage.
struct AttemptContext {
    const state::HostStorage& storage;
    const HttpClient& client;
    const SharedStatus& status;
    StartRetry& retry;
    audit::EventLog* log = nullptr;
    // The embedded Host's configuration; null for the installed Host.
    const embedded::Embedded* embedded = nullptr;
    std::optional<std::string> embedded_name;
    // The Windows session that would receive support; none when it cannot be chosen.
    std::function<std::optional<security::WindowsTarget>()> support_target;
    const Clock* clock = &system_clock();
};

// How the attempt ended: the new identity, retried (status and delay set), or the end of the run.
struct AttemptRetry {};
using AttemptEnd = std::variant<identity::Config, AttemptRetry, Error>;
boost::asio::awaitable<AttemptEnd> enroll_or_register(AttemptContext& context);

// Writes `text` as an error event 1000 of the audit events' source; over 16384 bytes it is
// refused with "Event too large".
Status write_event(audit::EventLog& log, std::string_view text);

}  // namespace velmora::daemon
