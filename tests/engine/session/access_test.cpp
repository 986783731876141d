/*
 * Pins how a session access is judged against a clock: first whether it is still in force, then
 * whether the permission bits are held, and last whether control must wait for the recording. Each
 * table row passes an access through check or check_any with a clock set by hand and compares the
 * outcome as text, so the message shows which rule decided. The closing test covers
 * support_code_expiry_error, which compares two plain second counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/session/access.hpp"

namespace velmora::session {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000;
const std::string kInactive = "Session inactive";
const std::string kDenied = "Permission denied";
const std::string kRecording = "Your organisation records every session: control starts once the recording has";

// An access in force for 60 seconds from kNow, not ended and without a gate. The tests copy it and
// change the property they are about.
SessionAccess live(std::uint32_t permissions) {
    return SessionAccess{.expires_at = kNow + 60, .permissions = permissions, .active = true};
}

std::string outcome(const Result<std::uint64_t>& r) { return r ? "ok" : r.error().message(); }
std::string outcome(const Status& r) { return r ? "ok" : r.error().message(); }

TEST(SessionAccess, ChecksInOrder) {
    ManualClock clock;
    clock.set_unix_seconds(static_cast<std::int64_t>(kNow));
    // The gate is a shared pointer, so `gated` looks at this same flag, and storing true at the
    // end of the test opens it for the copy made earlier.
    const RecordingGate waiting = std::make_shared<std::atomic<bool>>(false);
    SessionAccess gated = live(0x1FF);
    gated.recording_gate = waiting;
    SessionAccess ended = live(0x1FF);
    ended.ended = true;
    SessionAccess paused = live(0x1FF);
    paused.active = false;
    SessionAccess expired_ended = gated;
    expired_ended.ended = true;

    struct Row {
        const char* what;
        SessionAccess access;
        std::uint32_t required;
        std::string want;
    };
    // Permissions are bit masks and every required bit must be held: 0x11 & 0x21 leaves 0x01, so
    // one bit out of two is refused. Bit 1 alone passes while the flag is false, but a request
    // with bit 2 has to wait.
    const std::vector<Row> rows = {
        {"granted", live(3), 3, "ok"},
        {"nothing required", live(1), 0, "ok"},
        {"missing bit", live(1), 2, kDenied},
        {"one of two bits missing", live(0x11), 0x21, kDenied},
        {"view while the recording has not started", gated, 1, "ok"},
        {"control while the recording has not started", gated, 3, kRecording},
        {"input alone while the recording has not started", gated, 2, kRecording},
        {"a bit not granted wins over the recording",
         [] {
             SessionAccess a = live(1);
             a.recording_gate = std::make_shared<std::atomic<bool>>(false);
             return a;
         }(),
         2, kDenied},
        {"ended, view only", ended, 1, kInactive},
        {"not active", paused, 1, kInactive},
        {"ended wins over the recording", expired_ended, 3, kInactive},
    };
    for (const Row& row : rows) {
        auto got = row.access.check(row.required, clock);
        EXPECT_EQ(outcome(got), row.want) << row.what;
        if (got) {
            EXPECT_EQ(*got, kNow) << row.what;
        }
    }
    // Once the recording has started, control goes ahead.
    waiting->store(true);
    EXPECT_EQ(outcome(gated.check(3, clock)), "ok");
}

TEST(SessionAccess, ExpiryAtTheSecond) {
    ManualClock clock;
    const SessionAccess a = live(3);
    // The expiry second itself is already outside the access, so the last passing second is
    // expires_at - 1.
    clock.set_unix_seconds(static_cast<std::int64_t>(a.expires_at - 1));
    EXPECT_EQ(outcome(a.check(1, clock)), "ok");
    EXPECT_EQ(outcome(a.check_any(1, 2, clock)), "ok");
    clock.set_unix_seconds(static_cast<std::int64_t>(a.expires_at));
    EXPECT_EQ(outcome(a.check(1, clock)), kInactive);
    EXPECT_EQ(outcome(a.check_any(1, 2, clock)), kInactive);
    // A clock before 1970 reads as 0, which an access of expiry 0 has passed.
    clock.set_unix_seconds(-5);
    EXPECT_EQ(outcome(SessionAccess{.expires_at = 0, .permissions = 1, .active = true}.check(1, clock)), kInactive);
    // Taken as an unsigned count, -5 would be 18446744073709551611 and past this expiry as well.
    // Read as 0 it is still one second early.
    EXPECT_EQ(outcome(SessionAccess{.expires_at = 1, .permissions = 1, .active = true}.check(1, clock)), "ok");
}

TEST(SessionAccess, CheckAny) {
    ManualClock clock;
    clock.set_unix_seconds(static_cast<std::int64_t>(kNow));
    SessionAccess gated = live(0x43);
    gated.recording_gate = std::make_shared<std::atomic<bool>>(false);
    struct Row {
        SessionAccess access;
        std::uint32_t required, any_of;
        std::string want;
    };
    // 320 is 0x140, so 0x40 or 0x100 meets the second set, on top of all bits of the first: 0x43
    // and 0x103 pass, 0x3 has neither, 0x41 lacks bit 2. An empty second set is refused, unlike an
    // empty required set in check.
    const std::vector<Row> rows = {
        {live(0x43), 3, 320, "ok"},
        {live(0x103), 3, 320, "ok"},
        {live(0x3), 3, 320, kDenied},
        {live(0x41), 3, 320, kDenied},
        {live(0x1FF), 3, 0, kDenied},
        {live(0x1FF), 0, 0, kDenied},
        {gated, 3, 320, kRecording},
        // The union of both sets decides about the recording.
        {gated, 1, 64, kRecording},
        {gated, 1, 1, "ok"},
        {[] {
             SessionAccess a = live(0x1FF);
             a.ended = true;
             return a;
         }(),
         3, 320, kInactive},
    };
    for (const Row& row : rows)
        EXPECT_EQ(outcome(row.access.check_any(row.required, row.any_of, clock)), row.want)
            << row.required << " any of " << row.any_of;
}

TEST(SupportCode, ExpiryAgainstThePcClock) {
    const std::string expired =
        "This support code has expired. Get a new code. If this keeps happening, check that this PC's date and time "
        "are set automatically.";
    const std::string behind =
        "The PC clock appears to be behind the support server. In the desktop's Date & Time settings, turn on "
        "automatic date and time (or run \"sudo timedatectl set-ntp true\"), then try again.";
    EXPECT_EQ(outcome(support_code_expiry_error(kNow - 1, kNow)), expired);
    EXPECT_EQ(outcome(support_code_expiry_error(kNow, kNow)), expired);
    EXPECT_EQ(outcome(support_code_expiry_error(0, 0)), expired);
    EXPECT_EQ(outcome(support_code_expiry_error(kNow + 1, kNow)), "ok");
    EXPECT_EQ(outcome(support_code_expiry_error(kNow + 1830, kNow)), "ok");
    // An expiry 1830 seconds ahead is the furthest accepted; one second more is blamed on the PC
    // clock.
    EXPECT_EQ(outcome(support_code_expiry_error(kNow + 1831, kNow)), behind);
    EXPECT_EQ(outcome(support_code_expiry_error(UINT64_MAX, 0)), behind);
}

}  // namespace
}  // namespace velmora::session
