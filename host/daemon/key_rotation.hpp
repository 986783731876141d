#pragma once
// The Host key rotation step of the answer dispatch: the X25519 key pair and
// the Host secret are replaced 83 to 97 days after the last rotation (the day
// fixed by the Host id), or at once when the server asks. One attempt gets a
// challenge, proves the old and the new key, stages the new identity in
// identity-next.dpapi, submits it and, once the server confirms, promotes it.
//
// Once the server has answered the submission with a 2xx, every later failure
// of the attempt leaves the staged rotation to the confirmation check (it is
// "unconfirmed"): the server may already hold the new key and secret, and the
// check settles that within 15 s instead of leaving the Host on a key or
// secret the server no longer takes.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "engine/json/value.hpp"
#include "host/daemon/key_upkeep.hpp"

namespace velmora::daemon {

inline constexpr std::uint64_t kRotationPeriod = 7171200;   // 83 days
inline constexpr std::uint64_t kRotationSpread = 1209600;   // 14 days
inline constexpr std::uint64_t kMaxChallengeLifetime = 600;
inline constexpr std::uint64_t kSettleMargin = 120;
inline constexpr std::chrono::seconds kFailedRotationWait{3600};
inline constexpr std::chrono::seconds kUnconfirmedCheck{5};

// The Host id's day within the spread: the first 8 bytes of SHA-256(hostId), little-endian,
// modulo 1209600.
std::uint64_t rotation_offset(std::string_view host_id);
// Whether a rotation is due: asked for, or `now` at or past the last rotation (else the key's
// creation) + 7171200 + the offset. Never by schedule when the identity has neither time.
bool rotation_due(const identity::Config& config, bool rotate_key, std::uint64_t now);
// The member `key` of an object as text; "Missing {key}" otherwise.
Result<std::string> get_str_field(const json::Value& value, std::string_view key);

// The server's answer to POST "/key/challenge", checked.
struct KeyChallenge {
    std::string challenge;
    std::string server_key;
    std::uint64_t lifetime = 0;  // seconds, at most 600
};
// "Missing challenge", "Missing serverKey", "Missing challenge lifetime" (not a non-negative
// integer) or "Invalid challenge lifetime" (over 600).
Result<KeyChallenge> read_key_challenge(const json::Value& answer);

struct RotationDone {
    identity::Config config;
};
struct RotationPostponed {
    std::string message;
    std::chrono::seconds delay;
};
struct RotationUnconfirmed {
    std::string message;
    // The promoted identity when it was already saved (only its staged file's removal failed).
    std::optional<identity::Config> saved;
};
struct RotationFailed {
    std::string message;
};
using RotationOutcome = std::variant<RotationDone, RotationPostponed, RotationUnconfirmed, RotationFailed>;

// One attempt with the identity as it is; the new and the old private key and the new secret
// are wiped when it ends, whatever its outcome.
boost::asio::awaitable<RotationOutcome> attempt_key_rotation(KeyServices services,
                                                             const identity::Config& config);

// What besides the answer keeps a rotation from starting.
struct RotationGate {
    bool session_live = false;
    bool enrollment_task = false;
    bool maintenance_task = false;
};

// The dispatch's rotation step: starts an attempt when one is due and allowed (no staged
// rotation, an empty "sessions" array, nothing of `gate` running, `next_rotation_try` passed)
// and handles its outcome. Nothing here ends the main loop.
boost::asio::awaitable<void> rotate_host_key(KeyServices services, KeyFields fields,
                                             std::chrono::steady_clock::time_point& next_rotation_try,
                                             const json::Value& answer, RotationGate gate);

}  // namespace velmora::daemon
