// Grant verification as one table of mutations from an admitted baseline, a
// row per check and per ordering rule, with the guard unchanged on every
// refusal; the replay guard's capacity; watcher grants; consent reuse; the
// organisation's display name.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "engine/core/base64.hpp"
#include "engine/security/verify.hpp"
#include "engine/session/display_name.hpp"
#include "support/text.hpp"

namespace velmora::security {
namespace {

constexpr std::uint64_t kNow = 1'000'000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// 31, 32 and 33 bytes all encode to 44 characters, with two, one and no padding signs. The
// key-length rows therefore fail on the decoded size and not on the length of the text, and
// cutting a 32-byte key to 43 characters removes just its padding.
std::string key_of_size(std::size_t n) { return base64::encode(std::vector<std::uint8_t>(n, 7)); }

// Together with baseline_policy and new_guard this must pass every check, since each row is judged
// by what it changes. The ids match across the three, the grant runs 110 s in all, and it asks for
// permission bits 0 and 1 out of the policy's eight.
Grant baseline_grant() {
    Grant g;
    g.version = 1;
    g.tenant_id = "t";
    g.client_id = "c";
    g.host_id = "h";
    g.session_id = "s1";
    g.technician_id = "tech";
    g.technician_name = "Ana";
    g.viewer_key = key_of_size(32);
    g.host_key = "hk";
    g.permissions = 3;
    g.consent_required = true;
    g.issued_at = kNow - 10;
    g.expires_at = kNow + 100;
    g.policy_version = 7;
    g.reason = "help";
    return g;
}

// The ids are given by position: tenant, client, host. Mode AskFirst makes consent mandatory, and
// 0x0FF leaves out bit 8, so the row with all nine bits has to widen it.
Policy baseline_policy() { return Policy{1, "t", "c", "h", 0x0FF, "AskFirst", false, 7, kNow + 1000}; }

// Arguments go tenant, host, client, host key, while Policy has the client before the host; mixing
// up the two orders gives mismatch refusals.
grants::ReplayGuard new_guard() { return grants::ReplayGuard("t", "h", "c", "hk"); }

// What a refusal in the table must not change: the two limits and the remembered grants. Vector
// equality also compares the order of the entries.
struct GuardState {
    std::uint64_t watermark;
    std::uint64_t policy_floor;
    std::vector<grants::UsedGrant> used;
    friend bool operator==(const GuardState&, const GuardState&) = default;
};
GuardState state_of(const grants::ReplayGuard& g) {
    return {g.watermark(), g.policy_floor(), grants::used_grant_list(g).entries};
}

std::string outcome(const Status& s) { return s ? "ok" : s.error().message(); }

// Each row changes the baseline and gives the one message expected. A row named as one thing
// before another breaks two rules at once, and the answer tells which check runs first. So the
// order of checks in verify_grant is pinned here too: moving a check changes a message.
TEST(VerifyGrant, MutationTable) {
    using Mutate = std::function<void(Grant&, Policy&, std::uint64_t& now)>;
    using Prepare = std::function<void(grants::ReplayGuard&)>;
    const Prepare nothing = [](grants::ReplayGuard&) {};
    // Another grant admitted first, under a given revision and issue time.
    const auto admitted = [](std::string id, std::uint64_t issued, std::uint64_t revision) -> Prepare {
        // Captures by value because id, issued and revision belong to the outer call, which has
        // returned by the time a row runs this.
        return [=](grants::ReplayGuard& guard) {
            Grant g = baseline_grant();
            g.session_id = id;
            g.issued_at = issued;
            // 150 s stays under the 180 s lifetime limit. Issued at kNow - 100 the grant ends at
            // kNow + 50, so it is still live when admitted; issued at kNow + 30 it is at the edge
            // of the allowed clock lead.
            g.expires_at = issued + 150;
            g.policy_version = revision;
            Policy p = baseline_policy();
            // Policy and grant carry the same revision, and admission makes it the guard's policy
            // floor. With 8 here, the baseline's revision 7 is then below the floor.
            p.revision = revision;
            // ASSERT_TRUE returns from this lambda alone, so a failed preparation is reported and
            // the row still goes on.
            ASSERT_TRUE(verify_grant(guard, g, p, kNow)) << "preparing the guard";
        };
    };
    constexpr const char* kOk = "ok";
    constexpr const char* kVersion = "Unsupported protocol version";
    constexpr const char* kTime = "Expired or invalid grant";
    constexpr const char* kPolicy = "Expired or rolled-back policy";
    constexpr const char* kDisabled = "Remote access disabled";
    constexpr const char* kExceed = "Permissions exceed policy";

    const struct {
        const char* name;
        Mutate mutate;
        const char* message;
        Prepare prepare;
    } rows[] = {
        {"baseline", [](Grant&, Policy&, std::uint64_t&) {}, kOk, nothing},
        // 1. versions, before everything else
        {"grant version 2, all else wrong",
         [](Grant& g, Policy& p, std::uint64_t&) {
             // Blanks every other member too, so tenant, host, client and key are wrong as well;
             // the version must still be what is named.
             g = Grant{};
             g.version = 2;
             p.tenant_id = "x";
         },
         kVersion, nothing},
        {"policy version 0", [](Grant&, Policy& p, std::uint64_t&) { p.version = 0; }, kVersion, nothing},
        // 2. tenant
        {"grant tenant", [](Grant& g, Policy&, std::uint64_t&) { g.tenant_id = "T"; }, "Tenant mismatch", nothing},
        {"policy tenant", [](Grant&, Policy& p, std::uint64_t&) { p.tenant_id = "t "; }, "Tenant mismatch", nothing},
        {"tenant before host",
         [](Grant& g, Policy&, std::uint64_t&) {
             g.tenant_id = "x";
             g.host_id = "x";
         },
         "Tenant mismatch", nothing},
        // 3. host
        {"grant host", [](Grant& g, Policy&, std::uint64_t&) { g.host_id = "H"; }, "Host mismatch", nothing},
        {"policy host", [](Grant&, Policy& p, std::uint64_t&) { p.host_id = "x"; }, "Host mismatch", nothing},
        {"grant host key", [](Grant& g, Policy&, std::uint64_t&) { g.host_key = "hk2"; }, "Host mismatch", nothing},
        {"host before client",
         [](Grant& g, Policy&, std::uint64_t&) {
             g.host_key = "x";
             g.client_id = "x";
         },
         "Host mismatch", nothing},
        // 4. client
        {"grant client", [](Grant& g, Policy&, std::uint64_t&) { g.client_id = "C"; }, "Client mismatch", nothing},
        {"policy client", [](Grant&, Policy& p, std::uint64_t&) { p.client_id = "x"; }, "Client mismatch", nothing},
        {"client before time",
         [](Grant& g, Policy&, std::uint64_t&) {
             g.client_id = "x";
             g.expires_at = 0;
         },
         "Client mismatch", nothing},
        // 5. grant time
        {"issued 30 s ahead",
         [](Grant& g, Policy&, std::uint64_t&) {
             // 30 s is the most an issue time may lie ahead of the clock. The expiry is moved
             // along so that the lifetime is 170 s and plays no part.
             g.issued_at = kNow + 30;
             g.expires_at = kNow + 200;
         },
         kOk, nothing},
        {"issued 31 s ahead",
         [](Grant& g, Policy&, std::uint64_t&) {
             g.issued_at = kNow + 31;
             g.expires_at = kNow + 200;
         },
         kTime, nothing},
        {"expires now", [](Grant& g, Policy&, std::uint64_t&) { g.expires_at = kNow; }, kTime, nothing},
        {"lifetime 180",
         [](Grant& g, Policy&, std::uint64_t&) {
             // The lifetime runs from issue to expiry: 10 + 170 = 180 s, the most allowed. The
             // next row adds one second.
             g.issued_at = kNow - 10;
             g.expires_at = kNow + 170;
         },
         kOk, nothing},
        {"lifetime 181",
         [](Grant& g, Policy&, std::uint64_t&) {
             g.issued_at = kNow - 10;
             g.expires_at = kNow + 171;
         },
         kTime, nothing},
        {"expires before issued, still ahead",
         [](Grant& g, Policy&, std::uint64_t&) {
             // Expiry minus issue is -15 here, which as a plain unsigned subtraction would wrap to
             // nearly 2^64 and exceed 180. The row expects admission, so the lifetime must not
             // wrap.
             g.issued_at = kNow + 20;
             g.expires_at = kNow + 5;
         },
         kOk, nothing},
        {"clock lead saturates at the end of time",
         [](Grant& g, Policy& p, std::uint64_t& now) {
             // A plain now + 30 would wrap round to 19 and make the issue time look far in the
             // future; the sum has to stop at the maximum. The policy's expiry is raised as well,
             // or it would lie before this clock.
             now = kMax - 10;
             g.issued_at = kMax;
             g.expires_at = kMax;
             p.expires_at = kMax;
         },
         kOk, nothing},
        {"time before policy",
         [](Grant& g, Policy& p, std::uint64_t&) {
             g.expires_at = kNow;
             p.expires_at = 0;
         },
         kTime, nothing},
        // 6. policy freshness
        {"policy expires now", [](Grant&, Policy& p, std::uint64_t&) { p.expires_at = kNow; }, kPolicy, nothing},
        {"policy below the floor", [](Grant&, Policy&, std::uint64_t&) {}, kPolicy, admitted("s0", kNow - 100, 8)},
        {"policy at the floor", [](Grant&, Policy&, std::uint64_t&) {}, kOk, admitted("s0", kNow - 100, 7)},
        {"grant names another revision", [](Grant& g, Policy&, std::uint64_t&) { g.policy_version = 6; }, kPolicy,
         nothing},
        {"policy before remote access",
         [](Grant&, Policy& p, std::uint64_t&) {
             p.expires_at = 0;
             p.stopped = true;
         },
         kPolicy, nothing},
        // A watcher grant is no session grant.
        {"watcher grant", [](Grant& g, Policy&, std::uint64_t&) { g.observer_of = "s0"; }, "Invalid grant", nothing},
        {"watcher grant naming itself", [](Grant& g, Policy&, std::uint64_t&) { g.observer_of = g.session_id; },
         "Invalid grant", nothing},
        // 7. remote access
        {"stopped", [](Grant&, Policy& p, std::uint64_t&) { p.stopped = true; }, kDisabled, nothing},
        {"mode in another case", [](Grant&, Policy& p, std::uint64_t&) { p.mode = "askfirst"; }, kDisabled, nothing},
        {"mode empty", [](Grant&, Policy& p, std::uint64_t&) { p.mode = ""; }, kDisabled, nothing},
        {"unattended",
         [](Grant& g, Policy& p, std::uint64_t&) {
             p.mode = "Unattended";
             g.consent_required = false;
         },
         kOk, nothing},
        {"remote access before permissions",
         [](Grant& g, Policy& p, std::uint64_t&) {
             p.stopped = true;
             g.permissions = 0;
         },
         kDisabled, nothing},
        // 8. permissions
        {"more than the policy",
         [](Grant& g, Policy& p, std::uint64_t&) {
             // 0x07 has bit 2, which 0x03 lacks. Asking for more is refused as a whole, not cut
             // down to what the policy allows.
             p.permissions = 0x03;
             g.permissions = 0x07;
         },
         kExceed, nothing},
        {"no View", [](Grant& g, Policy&, std::uint64_t&) { g.permissions = 0x02; }, kExceed, nothing},
        {"a bit above bit 8",
         [](Grant& g, Policy& p, std::uint64_t&) {
             // 0x201 is bit 9 plus View. The policy grants all 32 bits, so this fails on the range
             // of known bits, 0x1FF, and not on the comparison with the policy.
             p.permissions = 0xFFFFFFFF;
             g.permissions = 0x201;
         },
         kExceed, nothing},
        {"all nine bits",
         [](Grant& g, Policy& p, std::uint64_t&) {
             p.permissions = 0x1FF;
             g.permissions = 0x1FF;
         },
         kOk, nothing},
        // 9. sign-in screen
        {"sign-in screen without Input",
         [](Grant& g, Policy& p, std::uint64_t&) {
             // 0x81 is bit 7, the sign-in screen, plus View, 0x01. Input, 0x02, is missing from
             // the grant, and the policy allows all three, so the combination is what fails.
             p.permissions = 0x83;
             g.permissions = 0x81;
         },
         "Sign-in screen access requires View and Input permissions", nothing},
        {"sign-in screen with View and Input",
         [](Grant& g, Policy& p, std::uint64_t&) {
             p.permissions = 0x83;
             g.permissions = 0x83;
         },
         kOk, nothing},
        {"sign-in screen before consent",
         [](Grant& g, Policy&, std::uint64_t&) {
             g.permissions = 0x81;
             g.consent_required = false;
         },
         "Sign-in screen access requires View and Input permissions", nothing},
        // 10. consent
        {"consent missing under AskFirst, key malformed too",
         [](Grant& g, Policy&, std::uint64_t&) {
             g.consent_required = false;
             g.viewer_key = "!";
         },
         "Consent is required", nothing},
        // 11. viewer key
        {"viewer key of 31 bytes", [](Grant& g, Policy&, std::uint64_t&) { g.viewer_key = key_of_size(31); },
         "Invalid viewer key", nothing},
        {"viewer key of 33 bytes", [](Grant& g, Policy&, std::uint64_t&) { g.viewer_key = key_of_size(33); },
         "Invalid viewer key", nothing},
        {"viewer key unpadded",
         [](Grant& g, Policy&, std::uint64_t&) { g.viewer_key = key_of_size(32).substr(0, 43); },
         "Invalid padding", nothing},
        {"viewer key with a bad symbol", [](Grant& g, Policy&, std::uint64_t&) { g.viewer_key[3] = '-'; },
         "Invalid symbol 45, offset 3.", nothing},
        {"viewer key before replay", [](Grant& g, Policy&, std::uint64_t&) { g.viewer_key = key_of_size(16); },
         "Invalid viewer key", admitted("s1", kNow - 10, 7)},
        // 12. replay
        {"replayed", [](Grant&, Policy&, std::uint64_t&) {}, "Replayed grant", admitted("s1", kNow - 10, 7)},
        {"replay before watermark", [](Grant& g, Policy&, std::uint64_t&) { g.expires_at = kNow + 20; },
         "Replayed grant", admitted("s1", kNow + 30, 7)},
        // 13. watermark
        {"expires at the watermark", [](Grant& g, Policy&, std::uint64_t&) { g.expires_at = kNow + 30; }, kTime,
         admitted("s0", kNow + 30, 7)},
        {"expires after the watermark", [](Grant& g, Policy&, std::uint64_t&) { g.expires_at = kNow + 31; }, kOk,
         admitted("s0", kNow + 30, 7)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto guard = new_guard();
        row.prepare(guard);
        Grant g = baseline_grant();
        Policy p = baseline_policy();
        std::uint64_t now = kNow;
        row.mutate(g, p, now);
        // Taken after prepare and before the call, so the grant admitted in preparation is part of
        // the state to preserve.
        const GuardState before = state_of(guard);
        const Status result = verify_grant(guard, g, p, now);
        EXPECT_EQ(outcome(result), row.message);
        if (result) {
            EXPECT_TRUE(guard.remembers(g.session_id));
            EXPECT_EQ(guard.policy_floor(), p.revision);
            // The later of the two times wins. With s0 issued at kNow + 30, admitting a grant
            // issued at kNow - 10 leaves the watermark at kNow + 30; with s0 at kNow - 100 it
            // rises to kNow - 10.
            EXPECT_EQ(guard.watermark(), std::max(before.watermark, g.issued_at));
        } else {
            // Holds for each refusal in this table; a full guard is different and has its own test
            // below.
            EXPECT_EQ(state_of(guard), before) << "a refusal must leave the guard as it was";
        }
    }
}

TEST(VerifyGrant, WatermarkForgetsExpiredGrants) {
    auto guard = new_guard();
    const auto admit = [&](const char* id, std::uint64_t issued, std::uint64_t expires, std::uint64_t now) {
        Grant g = baseline_grant();
        g.session_id = id;
        g.issued_at = issued;
        g.expires_at = expires;
        return outcome(verify_grant(guard, g, baseline_policy(), now));
    };
    ASSERT_EQ(admit("A", 1000, 1150, 1000), "ok");
    ASSERT_EQ(admit("B", 1100, 1200, 1100), "ok");
    EXPECT_EQ(guard.watermark(), 1100u);
    // Issued 20 s ahead of the clock at 1140, so within the lead. The watermark goes to 1160, past
    // A's expiry of 1150 and short of B's 1200, so A is dropped and B kept.
    ASSERT_EQ(admit("C", 1160, 1300, 1140), "ok");
    EXPECT_EQ(guard.watermark(), 1160u);
    EXPECT_FALSE(guard.remembers("A"));
    EXPECT_TRUE(guard.remembers("B") && guard.remembers("C"));
    // An earlier issue time never lowers the watermark.
    ASSERT_EQ(admit("D", 1100, 1250, 1140), "ok");
    EXPECT_EQ(guard.watermark(), 1160u);
    // A forgotten grant is refused by the watermark, not admitted again.
    EXPECT_EQ(admit("A", 1000, 1150, 1140), "Expired or invalid grant");
}

TEST(VerifyGrant, CapacityOfTenThousand) {
    auto guard = new_guard();
    const Policy policy = baseline_policy();
    Grant g = baseline_grant();
    g.issued_at = kNow;
    g.expires_at = kNow + 100;
    // Every expiry is kNow + 100 while the watermark stays at kNow, so nothing is forgotten as the
    // guard fills.
    for (std::size_t i = 0; i < grants::kReplayCapacity; ++i) {
        g.session_id = "s" + std::to_string(i);
        ASSERT_TRUE(verify_grant(guard, g, policy, kNow)) << i;
    }
    ASSERT_EQ(guard.size(), grants::kReplayCapacity);

    // Full: refused, but the raised watermark stays; the policy floor and the grant do not.
    Policy newer = policy;
    newer.revision = 9;
    g.session_id = "late";
    // Above the old watermark of kNow but below the stored expiries of kNow + 100, so raising it
    // frees no room.
    g.issued_at = kNow + 20;
    g.expires_at = kNow + 150;
    g.policy_version = 9;
    EXPECT_EQ(outcome(verify_grant(guard, g, newer, kNow)), "Too many sessions at once. Try again in a few minutes.");
    EXPECT_EQ(guard.watermark(), kNow + 20);
    EXPECT_EQ(guard.policy_floor(), 7u);
    EXPECT_FALSE(guard.remembers("late"));

    // Once the watermark passes the earlier expiries, the grants are forgotten and admission works again.
    g.issued_at = kNow + 100;
    g.expires_at = kNow + 200;
    // The new watermark, kNow + 100, equals the stored expiries, and equal counts as passed. All
    // of the earlier grants go, and this session id is let in because its refused attempt was not
    // remembered.
    EXPECT_EQ(outcome(verify_grant(guard, g, newer, kNow + 100)), "ok");
    EXPECT_EQ(guard.size(), 1u);
    EXPECT_EQ(guard.policy_floor(), 9u);
}

TEST(WatcherGrant, PolicyRulesAndLifetimeCap) {
    // A watcher is a grant with observer_of set; verify_grant refuses such a grant, and this path
    // refuses one without it.
    const auto watcher = [] {
        Grant g = baseline_grant();
        g.permissions = 1;
        g.observer_of = "s0";
        return g;
    };
    // The limit of 210 s counts from now and not from the issue time: issued at kNow - 10 and
    // expiring at kNow + 210, a grant is accepted though it spans 220 s. The cap is checked first,
    // then the PC, remote access and the policy's age. In verify_grant the policy's age comes
    // before remote access, so a policy both stopped and expired gets a different message on each
    // path.
    const struct {
        const char* name;
        std::function<void(Grant&, Policy&)> mutate;
        const char* message;
    } rows[] = {
        {"baseline", [](Grant&, Policy&) {}, "ok"},
        {"lifetime 210 s from now", [](Grant& g, Policy&) { g.expires_at = kNow + 210; }, "ok"},
        {"lifetime 211 s from now", [](Grant& g, Policy&) { g.expires_at = kNow + 211; }, "Invalid watcher grant"},
        {"no observerOf", [](Grant& g, Policy&) { g.observer_of.reset(); }, "Invalid watcher grant"},
        {"cap before the PC", [](Grant& g, Policy&) { g.expires_at = kMax; g.host_id = "x"; },
         "Invalid watcher grant"},
        {"another tenant", [](Grant& g, Policy&) { g.tenant_id = "x"; }, "Watcher grant is for a different PC"},
        {"another host", [](Grant&, Policy& p) { p.host_id = "x"; }, "Watcher grant is for a different PC"},
        {"another client", [](Grant& g, Policy&) { g.client_id = "x"; }, "Watcher grant is for a different PC"},
        {"PC before remote access", [](Grant& g, Policy& p) { g.client_id = "x"; p.stopped = true; },
         "Watcher grant is for a different PC"},
        {"stopped", [](Grant&, Policy& p) { p.stopped = true; }, "Remote access disabled"},
        {"unknown mode", [](Grant&, Policy& p) { p.mode = "Off"; }, "Remote access disabled"},
        {"remote access before policy age", [](Grant&, Policy& p) { p.mode = "Off"; p.expires_at = 0; },
         "Remote access disabled"},
        {"policy expired", [](Grant&, Policy& p) { p.expires_at = kNow; }, "Watcher grant is for an earlier policy"},
        {"other revision", [](Grant& g, Policy&) { g.policy_version = 8; }, "Watcher grant is for an earlier policy"},
        {"no consent under AskFirst", [](Grant& g, Policy&) { g.consent_required = false; }, "Consent is required"},
        {"no consent, unattended", [](Grant& g, Policy& p) { g.consent_required = false; p.mode = "Unattended"; },
         "ok"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Grant g = watcher();
        Policy p = baseline_policy();
        row.mutate(g, p);
        EXPECT_EQ(outcome(check_watcher_grant(g, p, kNow)), row.message);
    }
}

TEST(ConsentReuse, Conditions) {
    // By position: session, technician, viewer key, time of consent and permission bits. At kNow
    // the consent is 100 s old.
    const PriorConsent prior{"s0", "tech", key_of_size(32), kNow - 100, 0x07};
    // The session id stays s1, so the new session differs from the one it resumes, which is one of
    // the conditions.
    const auto resuming = [] {
        Grant g = baseline_grant();
        g.resume_of = "s0";
        return g;
    };
    // All conditions must hold together. The consent may be up to 600 s old and must not lie after
    // now. Permissions may shrink but not grow: 0x01 lies within 0x07, while 0x0B brings in bit 3.
    const struct {
        const char* name;
        std::function<void(Grant&, std::optional<PriorConsent>&, std::uint64_t&)> mutate;
        bool reuses;
    } rows[] = {
        {"baseline", [](Grant&, std::optional<PriorConsent>&, std::uint64_t&) {}, true},
        {"no prior consent", [](Grant&, std::optional<PriorConsent>& p, std::uint64_t&) { p.reset(); }, false},
        {"no resumeOf", [](Grant& g, std::optional<PriorConsent>&, std::uint64_t&) { g.resume_of.reset(); }, false},
        {"resumes another session", [](Grant& g, std::optional<PriorConsent>&, std::uint64_t&) { g.resume_of = "s9"; },
         false},
        {"same session id", [](Grant& g, std::optional<PriorConsent>&, std::uint64_t&) { g.session_id = "s0"; },
         false},
        {"600 s old", [](Grant&, std::optional<PriorConsent>& p, std::uint64_t& now) { now = p->consent_time + 600; },
         true},
        {"601 s old", [](Grant&, std::optional<PriorConsent>& p, std::uint64_t& now) { now = p->consent_time + 601; },
         false},
        {"consent in the future",
         [](Grant&, std::optional<PriorConsent>& p, std::uint64_t& now) { now = p->consent_time - 1; }, false},
        {"other technician", [](Grant& g, std::optional<PriorConsent>&, std::uint64_t&) { g.technician_id = "x"; },
         false},
        {"other viewer key",
         [](Grant& g, std::optional<PriorConsent>&, std::uint64_t&) { g.viewer_key = key_of_size(31); }, false},
        {"fewer permissions", [](Grant& g, std::optional<PriorConsent>&, std::uint64_t&) { g.permissions = 1; }, true},
        {"a permission not consented to",
         [](Grant& g, std::optional<PriorConsent>&, std::uint64_t&) { g.permissions = 0x0B; }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Grant g = resuming();
        std::optional<PriorConsent> p = prior;
        std::uint64_t now = kNow;
        row.mutate(g, p, now);
        EXPECT_EQ(reuses_consent(g, p, now), row.reuses);
    }
}

TEST(DisplayName, OrganisationOrFallback) {
    const std::string k120(120, 'a');
    // 240 bytes, accepted at the limit: the 120 are characters and not bytes, and one more gives
    // the fallback.
    const std::string greek120 = testing_support::repeat("\xCE\xB1", 120);  // U+03B1, two bytes each
    // Invisible characters are dropped before trimming: where U+FEFF and a space precede Acme, the
    // space is at the edge only once U+FEFF is gone. Trimming comes before counting, so 120
    // characters between two spaces pass. A tab is trimmed at the end but inside the name gives
    // the fallback, and so does a name with nothing left.
    const struct {
        std::optional<std::string> organisation;
        std::string shown;
    } rows[] = {
        {std::nullopt, "Caldrith"},
        {"Acme IT", "Acme IT"},
        {"  Acme IT \t", "Acme IT"},
        {"\xE3\x80\x80" "Acme\xC2\xA0", "Acme"},  // ideographic and no-break spaces trimmed
        {k120, k120},
        {" " + k120 + " ", k120},
        {k120 + "a", "Caldrith"},
        {greek120, greek120},
        {greek120 + "\xCE\xB1", "Caldrith"},
        {"Acme\tIT", "Caldrith"},
        {"Acme\xC2\x85IT", "Caldrith"},  // U+0085 inside
        {"Acme\x7F", "Caldrith"},
        {"   ", "Caldrith"},
        {"", "Caldrith"},
        // Direction overrides, isolates and invisible characters are dropped, and
        // do not count toward the 120.
        {"Acme\u202E" "TI\u202C", "AcmeTI"},
        {"\u2067Acme\u2069 \u200B\u200C\u200D\u200E\u200F\u2060\uFEFFIT\u202A\u202B\u202D\u2066\u2068",
         "Acme IT"},
        {"\uFEFF Acme \u200B", "Acme"},
        {"\u200B\u2060", "Caldrith"},
        {k120 + "\u200B", k120},
        // Neighbours of those ranges are kept.
        {"a\u200Ab\u2010c\u2029d\u2065e\u206Af\uFEFEg", "a\u200Ab\u2010c\u2029d\u2065e\u206Af\uFEFEg"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.organisation.value_or("(none)"));
        Grant g = baseline_grant();
        g.organisation = row.organisation;
        EXPECT_EQ(session::display_name_or(g, "Caldrith"), row.shown);
    }
}

}  // namespace
}  // namespace velmora::security
