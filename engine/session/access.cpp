#include "engine/session/access.hpp"

#include "engine/session/clock.hpp"
#include "engine/session/permissions.hpp"

namespace velmora::session {
namespace {

constexpr std::uint64_t kSupportCodeClockTolerance = 1830;

constexpr const char* kRecordingFirst =
    "Your organisation records every session: control starts once the recording has";

// Step 1 of both checks: the time now, when the session is live.
Result<std::uint64_t> live_now(const SessionAccess& a, const Clock& clock) {
    const std::uint64_t now = unix_now(clock);
    if (a.ended || !a.active || now >= a.expires_at) return fail("Session inactive");
    return now;
}

bool waiting_for_recording(const SessionAccess& a, std::uint32_t asked) {
    return asked > kPermissionView && a.recording_gate && !a.recording_gate->load(std::memory_order_acquire);
}

}  // namespace

Result<std::uint64_t> SessionAccess::check(std::uint32_t required, const Clock& clock) const {
    auto now = live_now(*this, clock);
    if (!now) return now;
    if ((permissions & required) != required) return fail("Permission denied");
    if (waiting_for_recording(*this, required)) return fail(kRecordingFirst);
    return now;
}

Status SessionAccess::check_any(std::uint32_t required, std::uint32_t any_of, const Clock& clock) const {
    if (auto now = live_now(*this, clock); !now) return fail(std::move(now.error()));
    if ((permissions & required) != required || (permissions & any_of) == 0) return fail("Permission denied");
    if (waiting_for_recording(*this, required | any_of)) return fail(kRecordingFirst);
    return {};
}

Status support_code_expiry_error(std::uint64_t expires_at, std::uint64_t now) {
    if (expires_at <= now)
        return fail(
            "This support code has expired. Get a new code. If this keeps happening, check that this PC's date and "
            "time are set automatically.");
    if (expires_at - now > kSupportCodeClockTolerance)
        return fail("The PC clock appears to be behind the support server. " + std::string(kSetClockAutomatically) +
                    ", then try again.");
    return {};
}

}  // namespace velmora::session
