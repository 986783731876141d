// Host actions: one change per row from a valid signed restart, in the order
// the checks run, and the permission rules of restart and Ctrl+Alt+Delete.

#include "host/signed/host_action.hpp"

#include <gtest/gtest.h>

#include "support/signed_requests.hpp"
#include "support/text.hpp"

namespace velmora::signed_requests {
namespace {

using test::kNow;
using test::Mutation;
using test::set;
using testing_support::repeat;

// Checks the verifier of signed host actions against a fixed time, `kNow`. The helpers build a
// grant, a policy and an action that agree with one another, and `verify_under` binds the first
// two into a function from envelope to result. The tests then depart from that valid base: the
// first alters the action, the second the permission bits and the sign-in flag, the third the
// grant or policy around an unchanged envelope. Outcomes are compared as text, "ok" or the exact
// refusal.
security::Grant grant(std::uint32_t permissions = 259) {
    security::Grant g;
    g.version = 1;
    g.tenant_id = "tenant-1";
    g.client_id = "client-1";
    g.host_id = "host-1";
    g.host_key = "host-key";
    g.session_id = "session-1";
    g.permissions = permissions;
    g.policy_version = 7;
    // Later than the kNow + 76 that a row below expects to be refused, so that refusal cannot come
    // from the grant's own end.
    g.expires_at = kNow + 100;
    return g;
}

security::Policy policy(std::uint32_t permissions = 259) { return test::host_policy("AskFirst", permissions); }

// Has to match `grant()` in tenant, host, host key, session and policy version, and expire no
// later than kNow + 75, or it is refused. The id is "a1" sixteen times, 32 hex digits.
json::Object action(std::string kind = "restart") {
    return json::object({
        {"version", 1},
        {"purpose", "olvenar-host-action"},
        {"id", repeat("a1", 16)},
        {"tenantId", "tenant-1"},
        {"hostId", "host-1"},
        {"hostKey", "host-key"},
        {"sessionId", "session-1"},
        {"kind", kind},
        {"policyVersion", 7},
        {"expiresAt", kNow + 60},
        {"requestedBy", "participant-1"},
    });
}

struct Setting {
    // Qualified in full because inside the struct the member `grant` hides the function of that
    // name.
    security::Grant grant = velmora::signed_requests::grant();
    security::Policy policy = velmora::signed_requests::policy();
    bool signin_screen = false;
};

// The setting is captured by value, so the returned function may outlive its argument, as with the
// `{}` passed below.
auto verify_under(Setting s) {
    return [s](const std::string& envelope) {
        return verify_host_action(envelope, test::issuer().issuer_key(), s.grant, s.policy, s.signin_screen, kNow);
    };
}

TEST(HostAction, EachCheckInOrder) {
    const std::string exceeds = "Host action exceeds the approved permissions";
    const std::string expired = "Host action or policy expired";
    // The id rows separate length from alphabet: 31 and 33 digits fail on length, while 31 plus
    // "g" or "-" is 32 long and fails on the character alone. Expiry must lie after kNow and no
    // later than kNow + 75.
    const std::vector<Mutation> rows = {
        {"version 2", [](auto& o) { set(o, "version", 2); }, "Unsupported Host action"},
        {"a command's label", [](auto& o) { set(o, "purpose", "olvenar-command"); }, "Unsupported Host action"},
        {"kind shutdown", [](auto& o) { set(o, "kind", "shutdown"); }, "Unsupported Host action"},
        {"kind Restart", [](auto& o) { set(o, "kind", "Restart"); }, "Unsupported Host action"},
        {"id of 31", [](auto& o) { set(o, "id", repeat("a", 31)); }, "Invalid action ID"},
        {"id of 33", [](auto& o) { set(o, "id", repeat("a", 33)); }, "Invalid action ID"},
        {"id with g", [](auto& o) { set(o, "id", repeat("a", 31) + "g"); }, "Invalid action ID"},
        {"id with a hyphen", [](auto& o) { set(o, "id", repeat("a", 31) + "-"); }, "Invalid action ID"},
        {"id in upper case", [](auto& o) { set(o, "id", repeat("AF", 16)); }, "ok"},
        {"another tenant", [](auto& o) { set(o, "tenantId", "tenant-2"); }, "Host action differs from the active grant"},
        {"another host", [](auto& o) { set(o, "hostId", "host-2"); }, "Host action differs from the active grant"},
        {"another host key", [](auto& o) { set(o, "hostKey", "old"); }, "Host action differs from the active grant"},
        {"another session", [](auto& o) { set(o, "sessionId", "session-2"); },
         "Host action differs from the active grant"},
        {"another policy version", [](auto& o) { set(o, "policyVersion", 6); },
         "Host action differs from the active grant"},
        {"expires now", [](auto& o) { set(o, "expiresAt", kNow); }, expired},
        {"expires at the longest", [](auto& o) { set(o, "expiresAt", kNow + 75); }, "ok"},
        {"expires too late", [](auto& o) { set(o, "expiresAt", kNow + 76); }, expired},
        {"no requester", [](auto& o) { o.erase("requestedBy"); }, "ok"},
        {"no session", [](auto& o) { o.erase("sessionId"); }, "missing field `sessionId`", true},
    };
    test::run_mutations(action(), rows, verify_under({}));
    test::run_frame_refusals(action(), 16384, verify_under({}));
}

TEST(HostAction, PermissionsOfEachKind) {
    struct Row {
        std::string kind;
        std::uint32_t permissions;
        bool signin_screen;
        std::string expected;
    };
    const std::string exceeds = "Host action exceeds the approved permissions";
    // The masks are sums: 259 is 256 + 2 + 1, 67 is 64 + 2 + 1 and 131 is 128 + 2 + 1. Restart
    // passes with 256 or 64 on top of 3, yet 256 | 64 without the 3 is refused. For sas, 67 passes
    // with or without the sign-in screen, 131 only with it.
    const std::vector<Row> rows = {
        {"restart", 3, false, exceeds},  {"restart", 259, false, "ok"}, {"restart", 67, false, "ok"},
        {"sas", 131, true, "ok"},        {"sas", 131, false, exceeds},  {"sas", 67, true, "ok"},
        {"sas", 67, false, "ok"},        {"sas", 257, true, exceeds},   {"restart", 256 | 64, false, exceeds},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.kind + " " + std::to_string(r.permissions) + (r.signin_screen ? " sign-in screen" : ""));
        Setting s{grant(r.permissions), policy(r.permissions), r.signin_screen};
        EXPECT_EQ(test::outcome(verify_under(s)(test::sign(json::Value(action(r.kind))))), r.expected);
    }
    // The bits must be in both the grant and the policy.
    Setting grant_short{grant(3), policy(259), false};
    EXPECT_EQ(test::outcome(verify_under(grant_short)(test::sign(json::Value(action())))), exceeds);
}

TEST(HostAction, PolicyStateAndLifetime) {
    const std::string envelope = test::sign(json::Value(action()));
    const std::string exceeds = "Host action exceeds the approved permissions";
    Setting off;
    off.policy.mode = "Off";
    EXPECT_EQ(test::outcome(verify_under(off)(envelope)), exceeds);
    Setting stopped;
    stopped.policy.stopped = true;
    EXPECT_EQ(test::outcome(verify_under(stopped)(envelope)), exceeds);
    Setting other_client;
    // The action carries no client id, so the clash is between grant and policy, and it is
    // reported as exceeding the permissions, not as differing from the grant.
    other_client.grant.client_id = "client-2";
    EXPECT_EQ(test::outcome(verify_under(other_client)(envelope)), exceeds);
    Setting policy_expired;
    // An expiry equal to kNow already counts as expired, although the action itself runs on to
    // kNow + 60.
    policy_expired.policy.expires_at = kNow;
    EXPECT_EQ(test::outcome(verify_under(policy_expired)(envelope)), "Host action or policy expired");
    Setting newer_policy;
    // Action and grant still agree on 7; only the policy's revision has moved on.
    newer_policy.policy.revision = 8;
    EXPECT_EQ(test::outcome(verify_under(newer_policy)(envelope)), "Host action differs from the active grant");
}

}  // namespace
}  // namespace velmora::signed_requests
