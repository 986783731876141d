#pragma once
// The access of one viewer link to a session: whether the session is still
// live, whether its grant carries the permissions a request needs, and, where
// the organisation records every session, whether the recording has started
// before the viewer acts on the PC. The Host's session engine keeps one record
// per link current and checks it before it acts on each command.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"

namespace velmora::session {

// Becomes true once the required recording has started; set by the recording side.
using RecordingGate = std::shared_ptr<std::atomic<bool>>;

struct SessionAccess {
    std::uint64_t expires_at = 0;    // Unix seconds; the access lapses at this second
    RecordingGate recording_gate{};  // present when the organisation records every session
    std::uint32_t permissions = 0;
    bool active = false;
    bool ended = false;

    // The current Unix time when the request may go ahead, else "Session
    // inactive", "Permission denied" or the recording message, in that order.
    Result<std::uint64_t> check(std::uint32_t required, const Clock& clock) const;
    Result<std::uint64_t> check(std::uint32_t required) const { return check(required, system_clock()); }

    // As `check`, and at least one bit of `any_of` must be granted too (an
    // empty set never is).
    Status check_any(std::uint32_t required, std::uint32_t any_of, const Clock& clock) const;
    Status check_any(std::uint32_t required, std::uint32_t any_of) const {
        return check_any(required, any_of, system_clock());
    }
};

// What puts this PC's clock right: systemd's time synchronisation, which the
// desktop's date and time settings switch too.
inline constexpr std::string_view kSetClockAutomatically =
    "In the desktop's Date & Time settings, turn on automatic date and time (or run \"sudo timedatectl set-ntp "
    "true\")";

// Refuses a support code that has expired by this PC's clock, or whose expiry
// lies so far ahead (over 1830 s) that the PC's clock must be behind.
Status support_code_expiry_error(std::uint64_t expires_at, std::uint64_t now);

}  // namespace velmora::session
