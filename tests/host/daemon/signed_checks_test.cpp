// The Host policy in a server answer and watcher grants: one change per row
// from a valid signed baseline, in the order the checks run; the watcher's
// time window with an injected clock.

#include "host/daemon/signed_checks.hpp"

#include <gtest/gtest.h>

#include "support/signed_requests.hpp"

namespace velmora::daemon {
namespace {

using test::kNow;
using test::Mutation;
using test::set;

// Signed envelopes are built from a valid payload, changed in one place and passed to
// verify_host_policy or verify_watcher_grant, and the outcome text is compared. The payload
// functions give the baseline, and policy_in_answer and watcher_under give the check that the
// shared mutation runner calls for each envelope. The ids and numbers in identity(), the payloads
// and current_policy() have to agree, or every row would fail for the wrong reason. Time for the
// watcher checks comes from a clock set to kNow.
IdentityFields identity(std::uint64_t revision = 7) {
    IdentityFields id = test::host_identity();
    id.revision = revision;
    return id;
}

// Revision 7 equals the stored revision of identity(), so the baseline also shows that an
// unchanged policy is accepted again.
json::Object policy_payload() {
    return json::object({{"version", 1},
                         {"tenantId", "tenant-1"},
                         {"clientId", "client-1"},
                         {"hostId", "host-1"},
                         {"permissions", 3},
                         {"mode", "AskFirst"},
                         {"stopped", false},
                         {"revision", 7},
                         {"expiresAt", kNow + 60}});
}

auto policy_in_answer(std::uint64_t stored_revision = 7) {
    // Wraps the envelope as the policy member of an answer. The stored revision is captured by
    // value because the check is called after this function has returned.
    return [stored_revision](const std::string& envelope) {
        return verify_host_policy(identity(stored_revision), json::Value(json::object({{"policy", envelope}})));
    };
}

TEST(HostPolicy, EachCheckInOrder) {
    const std::string stale = "Invalid or stale Host policy";
    // Against the stored revision 7, revision 6 is stale and 8 is accepted. An expired or stopped
    // policy still passes, since this call only settles whose policy it is and how new; the
    // watcher check is where those two states lead to a refusal.
    const std::vector<Mutation> rows = {
        {"another tenant", [](auto& o) { set(o, "tenantId", "tenant-2"); }, stale},
        {"another PC of the tenant", [](auto& o) { set(o, "hostId", "host-2"); }, stale},
        {"another client", [](auto& o) { set(o, "clientId", "client-2"); }, stale},
        {"older revision", [](auto& o) { set(o, "revision", 6); }, stale},
        {"newer revision", [](auto& o) { set(o, "revision", 8); }, "ok"},
        {"expired", [](auto& o) { set(o, "expiresAt", 1); }, "ok"},
        {"stopped", [](auto& o) { set(o, "stopped", true); }, "ok"},
        {"no mode", [](auto& o) { o.erase("mode"); }, "missing field `mode`", true},
    };
    test::run_mutations(policy_payload(), rows, policy_in_answer());
    test::run_frame_refusals(policy_payload(), 16384, policy_in_answer());

    // Revision 1 is below the usual 7 but passes with 0 stored, so the limit is the stored
    // revision and not a fixed number.
    json::Object old = policy_payload();
    set(old, "revision", 1);
    EXPECT_EQ(test::outcome(policy_in_answer(0)(test::sign(json::Value(old)))), "ok");
}

TEST(HostPolicy, MissingPolicyMember) {
    const std::string missing = "Missing Host policy";
    // An absent member, a null, a number, an object and an answer that is no object at all must
    // give the same message, and none may be read as an envelope.
    for (const json::Value& answer :
         {json::Value(json::object({})), json::Value(json::object({{"policy", nullptr}})),
          json::Value(json::object({{"policy", 5}})), json::Value(json::object({{"policy", json::object({})}})),
          json::Value("policy")}) {
        SCOPED_TRACE(json::to_text(answer));
        EXPECT_EQ(test::outcome(verify_host_policy(identity(), answer)), missing);
    }
    // The same call with a signed text is accepted, so the refusals above come from the shape of
    // the member alone.
    auto accepted = verify_host_policy(
        identity(), json::Value(json::object({{"policy", test::sign(json::Value(policy_payload()))}})));
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ(accepted->mode, "AskFirst");
}

security::Policy current_policy() { return test::host_policy("AskFirst", 3); }

// Valid only together with the rest: observerOf names the session passed in watcher_under, consent
// is required because the policy is AskFirst, and permission is exactly 1.
json::Object watcher_payload() {
    return json::object({{"version", 1},
                         {"tenantId", "tenant-1"},
                         {"clientId", "client-1"},
                         {"hostId", "host-1"},
                         {"sessionId", "watch-1"},
                         {"technicianId", "tech-2"},
                         {"technicianName", "Bo Example"},
                         {"viewerKey", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
                         {"hostKey", "host-key"},
                         {"permissions", 1},
                         {"consentRequired", true},
                         {"issuedAt", kNow},
                         {"expiresAt", kNow + 120},
                         {"policyVersion", 7},
                         {"reason", "watching"},
                         {"observerOf", "session-1"}});
}

auto watcher_under(security::Policy policy = current_policy()) {
    // The policy is copied into the check, so a test may go on changing its own. The clock is made
    // anew for each call and stands at kNow.
    return [policy](const std::string& envelope) {
        ManualClock clock;
        clock.set_unix_seconds(static_cast<std::int64_t>(kNow));
        return verify_watcher_grant(envelope, identity(), "session-1", policy, clock);
    };
}

TEST(WatcherGrant, EachCheckInOrder) {
    const std::string invalid = "Invalid watcher grant";
    // The expiry must lie after now and at most 210 seconds ahead: kNow is refused, kNow + 210
    // passes, kNow + 211 does not. Permission must be exactly 1, so both 0 and 3 fail. The
    // baseline has no control member; when one is given, 511 is the highest value accepted.
    const std::vector<Mutation> rows = {
        {"another PC of the organisation", [](auto& o) { set(o, "hostId", "host-2"); },
         "Watcher grant is for a different PC"},
        {"another tenant", [](auto& o) { set(o, "tenantId", "tenant-2"); }, "Watcher grant is for a different PC"},
        {"earlier policy", [](auto& o) { set(o, "policyVersion", 6); }, "Watcher grant is for an earlier policy"},
        {"no consent under AskFirst", [](auto& o) { set(o, "consentRequired", false); }, "Consent is required"},
        {"an old host key", [](auto& o) { set(o, "hostKey", "old-key"); }, invalid},
        {"no observed session", [](auto& o) { o.erase("observerOf"); }, invalid},
        {"another observed session", [](auto& o) { set(o, "observerOf", "session-2"); }, invalid},
        {"view and control", [](auto& o) { set(o, "permissions", 3); }, invalid},
        {"no permission", [](auto& o) { set(o, "permissions", 0); }, invalid},
        {"control 511", [](auto& o) { set(o, "control", 511); }, "ok"},
        {"control 512", [](auto& o) { set(o, "control", 512); }, invalid},
        {"expires now", [](auto& o) { set(o, "expiresAt", kNow); }, invalid},
        {"expires at the longest", [](auto& o) { set(o, "expiresAt", kNow + 210); }, "ok"},
        {"expires too late", [](auto& o) { set(o, "expiresAt", kNow + 211); }, invalid},
    };
    test::run_mutations(watcher_payload(), rows, watcher_under());
    test::run_frame_refusals(watcher_payload(), 16384, watcher_under());
}

TEST(WatcherGrant, PolicyStateComesFirst) {
    // Wrong in two more ways on purpose, with no consent and permission 3. Getting "Remote access
    // disabled" for it proves that the policy's state is looked at before the grant's own fields.
    json::Object unconsented = watcher_payload();
    set(unconsented, "consentRequired", false);
    set(unconsented, "permissions", 3);
    const std::string envelope = test::sign(json::Value(unconsented));
    // An unknown mode is refused just like Off, so a new mode gives no access until the check
    // knows it.
    for (const char* mode : {"Off", "Sometimes"}) {
        security::Policy p = current_policy();
        p.mode = mode;
        EXPECT_EQ(test::outcome(watcher_under(p)(envelope)), "Remote access disabled") << mode;
    }
    security::Policy stopped = current_policy();
    stopped.stopped = true;
    EXPECT_EQ(test::outcome(watcher_under(stopped)(envelope)), "Remote access disabled");
    // Without AskFirst, a grant that does not require consent is accepted. It needs a payload of
    // its own, because the one above also carries permission 3 and would be refused for that.
    security::Policy unattended = current_policy();
    unattended.mode = "Unattended";
    EXPECT_EQ(test::outcome(watcher_under(unattended)(test::sign(json::Value([] {
                  json::Object o = watcher_payload();
                  set(o, "consentRequired", false);
                  return o;
              }())))),
              "ok");
    // The clock stands at kNow too, so a policy counts as expired in the very second it names. The
    // answer is the one for an earlier policy, not the one for disabled access.
    security::Policy expired = current_policy();
    expired.expires_at = kNow;
    EXPECT_EQ(test::outcome(watcher_under(expired)(test::sign(json::Value(watcher_payload())))),
              "Watcher grant is for an earlier policy");
}

}  // namespace
}  // namespace velmora::daemon
