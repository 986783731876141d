// Power and wake requests and the scheduled power job record: one change per
// row from a valid signed baseline, in the order the checks run.

#include "host/power/power_requests.hpp"

#include <gtest/gtest.h>

#include "engine/security/envelope.hpp"
#include "host/power_jobs/offer.hpp"
#include "support/signed_requests.hpp"
#include "support/text.hpp"

namespace velmora::power {
namespace {

using test::kNow;
using test::Mutation;
using test::set;
using testing_support::repeat;

IdentityFields identity(bool pending) { return test::host_identity(pending); }

security::Policy policy() { return test::host_policy(); }

// Serves both ways: it completes a logoff and spoils a restart.
const json::Value kTarget = json::object({{"id", 2}, {"epoch", repeat("ab", 32)}});

// Passes as it stands on an enrolled PC: the policy version matches, the expiry is 60 past kNow
// where 90 is the most, and there is no seal, key or target. A row that changes one member
// therefore tests that member's rule alone.
json::Object request(std::string kind = "restart") {
    return json::object({{"version", 1},
                         {"purpose", "olvenar-power"},
                         {"id", repeat("c3", 16)},
                         {"tenantId", "tenant-1"},
                         {"clientId", "client-1"},
                         {"hostId", "host-1"},
                         {"hostKey", "host-key"},
                         {"kind", kind},
                         {"policyVersion", 7},
                         {"expiresAt", kNow + 60},
                         {"requestedBy", "Ana Example"}});
}

// What a PC that is not enrolled needs: the sealed password and its request key.
json::Object pending_request(std::string kind = "restart") {
    // Starts from the enrolled baseline and adds only the two password members, so the rest of the
    // request is the same in both settings.
    json::Object o = request(std::move(kind));
    set(o, "passwordSeal", "sealed");
    set(o, "requestKey", repeat("0f", 16));
    return o;
}

// The time is fixed at kNow, which makes the expiry limits exact. Only pending is captured; the
// identity and policy are made anew for each envelope.
auto verify_power(bool pending) {
    return [pending](const std::string& envelope) {
        return verify_power_request(envelope, identity(pending), policy(), kNow);
    };
}

// Rows with two faults pin the order of the checks, since the message expected is that of the
// earlier one: kind before id, host before password and before expiry, expiry before policy.
TEST(PowerRequest, EachCheckInOrderOnAnEnrolledPc) {
    // One message covers a wrong client, host or host key, so the caller is not told which of them
    // differed.
    const std::string other = "Power request is for another Host";
    // What counts is whether a member is present, not whether it is usable. An empty seal or a
    // request key alone is refused, while null is treated as if the member were left out.
    const std::string enrolled = "This PC is enrolled: a request with a PC password is refused";
    // The expiry must lie after kNow and at most 90 past it: kNow is refused, kNow + 90 passes and
    // kNow + 91 is refused. A request valid for too long gets the same message as one that has run
    // out.
    const std::string expired = "Power request expired";
    // The version must be equal, not just recent enough: 6 and 8 are both refused where 7 passes.
    const std::string differs = "Power request differs from this Host's policy";
    // The requester limit is 120 characters, not bytes: 120 of the wide ones pass although each
    // takes three bytes in UTF-8. Nothing is trimmed before counting, so a space, 119 letters and
    // a space make 121 and are refused. A name of spaces alone is refused too. The id needs 32 hex
    // digits, in either case.
    const std::vector<Mutation> rows = {
        {"version 2", [](auto& o) { set(o, "version", 2); }, "Unsupported power request"},
        {"kind Restart, bad id",
         [](auto& o) {
             set(o, "kind", "Restart");
             set(o, "id", "x");
         },
         "Unsupported power request"},
        {"kind reboot", [](auto& o) { set(o, "kind", "reboot"); }, "Unsupported power request"},
        {"id of 31", [](auto& o) { set(o, "id", repeat("a", 31)); }, "Invalid power request ID"},
        {"id with a hyphen", [](auto& o) { set(o, "id", repeat("a", 31) + "-"); }, "Invalid power request ID"},
        {"id in upper case", [](auto& o) { set(o, "id", repeat("C3", 16)); }, "ok"},
        {"another host and expired",
         [](auto& o) {
             set(o, "hostId", "host-2");
             set(o, "expiresAt", kNow);
         },
         other},
        {"another host with a password",
         [](auto& o) {
             set(o, "clientId", "client-2");
             set(o, "passwordSeal", "sealed");
         },
         other},
        {"another host key", [](auto& o) { set(o, "hostKey", "old"); }, other},
        {"an empty seal", [](auto& o) { set(o, "passwordSeal", ""); }, enrolled},
        {"only a request key", [](auto& o) { set(o, "requestKey", repeat("0f", 16)); }, enrolled},
        {"null seal and key",
         [](auto& o) {
             set(o, "passwordSeal", nullptr);
             set(o, "requestKey", nullptr);
         },
         "ok"},
        {"restart with a target", [](auto& o) { set(o, "windowsTarget", kTarget); }, "Invalid power request"},
        {"logoff without a target", [](auto& o) { set(o, "kind", "logoff"); }, "Invalid power request"},
        {"logoff with a null target",
         [](auto& o) {
             set(o, "kind", "logoff");
             set(o, "windowsTarget", nullptr);
         },
         "Invalid power request"},
        {"logoff with a target",
         [](auto& o) {
             set(o, "kind", "logoff");
             set(o, "windowsTarget", kTarget);
         },
         "ok"},
        {"expires now", [](auto& o) { set(o, "expiresAt", kNow); }, expired},
        {"expires at the longest", [](auto& o) { set(o, "expiresAt", kNow + 90); }, "ok"},
        {"expires too late", [](auto& o) { set(o, "expiresAt", kNow + 91); }, expired},
        {"expired, other policy",
         [](auto& o) {
             set(o, "expiresAt", kNow);
             set(o, "policyVersion", 6);
         },
         expired},
        {"older policy", [](auto& o) { set(o, "policyVersion", 6); }, differs},
        {"newer policy", [](auto& o) { set(o, "policyVersion", 8); }, differs},
        {"requester of spaces", [](auto& o) { set(o, "requestedBy", "   "); }, "Invalid power request"},
        {"requester of 121", [](auto& o) { set(o, "requestedBy", repeat("a", 121)); }, "Invalid power request"},
        {"requester of 120 wide characters", [](auto& o) { set(o, "requestedBy", repeat("名", 120)); }, "ok"},
        {"spaces count toward the limit", [](auto& o) { set(o, "requestedBy", " " + repeat("a", 119) + " "); },
         "Invalid power request"},
        {"an extra member", [](auto& o) { set(o, "note", "x"); }, "ok"},
        {"no requester", [](auto& o) { o.erase("requestedBy"); }, "missing field `requestedBy`", true},
    };
    // Uses the enrolled identity, because the baseline carries no password.
    test::run_mutations(request(), rows, verify_power(false));
    test::run_frame_refusals(request(), 16384, verify_power(false));
}

// The rules for a target turn round here. A logoff passes without one, as the password stands in
// for the choice of session, and a request that does name one is refused.
TEST(PowerRequest, PasswordRuleOnAPcNotEnrolled) {
    // A target, an empty or absent seal and a bad or absent key all give this message. The key
    // must be in lower case, although the request's id may be in upper case.
    const std::string needs = "This PC is not enrolled: a request needs the PC's password";
    const std::vector<Mutation> rows = {
        {"logoff, no target", [](auto& o) { set(o, "kind", "logoff"); }, "ok"},
        {"with a target", [](auto& o) { set(o, "windowsTarget", kTarget); }, needs},
        {"an empty seal", [](auto& o) { set(o, "passwordSeal", ""); }, needs},
        {"no seal", [](auto& o) { o.erase("passwordSeal"); }, needs},
        {"key in upper case", [](auto& o) { set(o, "requestKey", repeat("0F", 16)); }, needs},
        {"no key", [](auto& o) { o.erase("requestKey"); }, needs},
    };
    test::run_mutations(pending_request(), rows, verify_power(true));
    // The baseline that an enrolled PC accepts has neither seal nor key, so it is refused here.
    EXPECT_EQ(test::outcome(verify_power(true)(test::sign(json::Value(request())))), needs);
}

// In the array form the place of a value decides which member it is. Only the seal and the request
// key, which come last, are left off here.
TEST(PowerRequest, ArrayFormMayEndEarly) {
    // The null keeps the place of the absent Windows target between the kind and the policy
    // version. Without it the later values would each move up by one and be read as the wrong
    // member.
    json::Array values = {1,      "olvenar-power", repeat("c3", 16), "tenant-1", "client-1",
                          "host-1", "host-key",    "restart",        nullptr,    7,
                          kNow + 60, "Ana Example"};
    EXPECT_EQ(test::outcome(verify_power(false)(test::sign(json::Value(values)))), "ok");
    // With thirteen values the seal is there but the key is not, so the PC that is not enrolled
    // still refuses.
    values.push_back("sealed");
    EXPECT_EQ(test::outcome(verify_power(true)(test::sign(json::Value(values)))),
              "This PC is not enrolled: a request needs the PC's password");
    // The fourteenth value is the key and completes the pair. Reading it back shows that it landed
    // in its own member.
    values.push_back(repeat("0f", 16));
    auto read = verify_power(true)(test::sign(json::Value(values)));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->request_key, repeat("0f", 16));
}

// The default address mixes upper and lower case, so the baseline itself shows that both are read.
// There is no client or policy version, as a wake is not checked against either.
json::Object wake(json::Array macs = {"00-1A-2b-3C-4d-5E"}) {
    return json::object({{"version", 1},
                         {"purpose", "olvenar-wake"},
                         {"id", repeat("d4", 16)},
                         {"tenantId", "tenant-1"},
                         {"hostId", "host-1"},
                         {"hostKey", "host-key"},
                         {"targetId", "pc-9"},
                         {"macs", std::move(macs)},
                         {"expiresAt", kNow + 60}});
}

auto verify_wake = [](const std::string& envelope) { return verify_wake_request(envelope, identity(false), kNow); };

// Two rows pin the order here: another host is reported before an expired request, and a wrong
// number of addresses before a malformed one.
TEST(WakeRequest, EachCheckInOrder) {
    const std::string other = "Wake request is for another Host";
    // The same window as for power requests: later than kNow and no more than 90 past it.
    const std::string expired = "Wake request expired";
    // One to eight entries are allowed. Nine entries of "x" give this message and not the one for
    // a bad address, so the count is checked before any entry is parsed.
    const std::string count = "Invalid wake request";
    // An address is six groups of two hex digits joined by hyphens. A first byte with its lowest
    // bit set, such as 01, marks a group of receivers and not one card, so it is refused, as is
    // all zero. One bad entry refuses the whole request, even after two good ones.
    const std::string bad_mac = "Invalid MAC address";
    // An empty targetId passes but a missing one does not: the member has to be there, whatever it
    // says.
    const std::vector<Mutation> rows = {
        {"a power request's label", [](auto& o) { set(o, "purpose", "olvenar-power"); }, "Unsupported wake request"},
        {"id of 33", [](auto& o) { set(o, "id", repeat("a", 33)); }, "Invalid wake request ID"},
        {"another host and expired",
         [](auto& o) {
             set(o, "hostId", "host-2");
             set(o, "expiresAt", kNow);
         },
         other},
        {"a former host key", [](auto& o) { set(o, "hostKey", "old"); }, other},
        {"another client is not looked at", [](auto& o) { set(o, "clientId", "client-2"); }, "ok"},
        {"expires now", [](auto& o) { set(o, "expiresAt", kNow); }, expired},
        {"expires at the longest", [](auto& o) { set(o, "expiresAt", kNow + 90); }, "ok"},
        {"expires too late", [](auto& o) { set(o, "expiresAt", kNow + 91); }, expired},
        {"no addresses", [](auto& o) { set(o, "macs", json::Array{}); }, count},
        {"nine entries, not addresses", [](auto& o) { set(o, "macs", json::Array(9, json::Value("x"))); }, count},
        {"eight addresses", [](auto& o) { set(o, "macs", json::Array(8, json::Value("02-00-00-00-00-01"))); }, "ok"},
        {"colons", [](auto& o) { set(o, "macs", json::Array{"00:1A:2B:3C:4D:5E"}); }, bad_mac},
        {"no separators", [](auto& o) { set(o, "macs", json::Array{"001A2B3C4D5E"}); }, bad_mac},
        {"a short group", [](auto& o) { set(o, "macs", json::Array{"0-1A-2B-3C-4D-5E"}); }, bad_mac},
        {"seven groups", [](auto& o) { set(o, "macs", json::Array{"00-1A-2B-3C-4D-5E-60"}); }, bad_mac},
        {"a group address", [](auto& o) { set(o, "macs", json::Array{"01-00-5E-00-00-FB"}); }, bad_mac},
        {"all zero", [](auto& o) { set(o, "macs", json::Array{"00-00-00-00-00-00"}); }, bad_mac},
        {"third entry bad",
         [](auto& o) { set(o, "macs", json::Array{"02-00-00-00-00-01", "02-00-00-00-00-02", "02-00-00-00-00"}); },
         bad_mac},
        {"empty target", [](auto& o) { set(o, "targetId", ""); }, "ok"},
        {"no target", [](auto& o) { o.erase("targetId"); }, "missing field `targetId`", true},
        {"a number among the addresses", [](auto& o) { set(o, "macs", json::Array{1}); }, "invalid type", true},
    };
    test::run_mutations(wake(), rows, verify_wake);
    test::run_frame_refusals(wake(), 16384, verify_wake);
}

// The third address is the first in another case. It is kept, so three entries give three
// addresses in the order sent, with no merging of repeats.
TEST(WakeRequest, AddressesInOrderWithRepeats) {
    auto woken = verify_wake(test::sign(json::Value(wake({"00-1A-2b-3C-4d-5E", "02-00-00-00-00-01", "00-1a-2b-3c-4d-5e"}))));
    ASSERT_TRUE(woken) << woken.error().message();
    const MacAddress first = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    ASSERT_EQ(woken->addresses.size(), 3u);
    EXPECT_EQ(woken->addresses[0], first);
    EXPECT_EQ(woken->addresses[1], (MacAddress{0x02, 0, 0, 0, 0, 0x01}));
    EXPECT_EQ(woken->addresses[2], first);
}

// The bytes are viewed in place and not copied, so text must live until the call returns. The
// temporaries passed below do, as they last to the end of the full expression.
Result<power_jobs::Offer> read_job(std::string_view text) {
    return power_jobs::read_offer(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Reading a job checks its form only. The id "j", the expiry 9 and the kind "reboot" are all
// accepted here, though a power request would be refused for each of them.
TEST(ScheduledPowerJob, RecordForm) {
    // Kept without the outer braces so that members can be added, removed or replaced before the
    // text is closed.
    const std::string members =
        R"("version":1,"purpose":"olvenar-power-job","id":"j","tenantId":"t","clientId":"c","hostId":"h",)"
        R"("hostKey":"k","kind":"reboot","onlyIfNeeded":true,"policyVersion":7,"expiresAt":9,"requestedBy":"Ana")";
    // An unknown member and a newline at the end do no harm.
    auto job = read_job("{" + members + R"(,"note":[1]})" + "\n");
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_EQ(job->kind, "reboot");
    EXPECT_TRUE(job->only_if_needed);
    auto array = read_job(R"([1,"olvenar-power-job","j","t","c","h","k","restart",false,7,9,"Ana"])");
    ASSERT_TRUE(array) << array.error().message();
    EXPECT_EQ(array->requested_by, "Ana");

    auto refused = [](std::string_view text) { return !read_job(text).has_value(); };
    // One value short: the requester is required in the array form as well.
    EXPECT_TRUE(refused(R"([1,"olvenar-power-job","j","t","c","h","k","restart",false,7,9])"));
    // A second value after the first is refused, unlike the newline above.
    EXPECT_TRUE(refused("{" + members + "} {}"));
    std::string no_flag = members;
    // 20 is the length of the member with its comma, so what remains is still valid JSON and the
    // missing field is the only fault.
    no_flag.replace(no_flag.find(R"("onlyIfNeeded":true,)"), 20, "");
    EXPECT_TRUE(read_job("{" + no_flag + "}").error().message().starts_with("missing field `onlyIfNeeded`"));
    // The flag must be a JSON boolean; neither a string nor a number is converted.
    for (const char* change : {R"("onlyIfNeeded":"true")", R"("onlyIfNeeded":1)"}) {
        std::string m = members;
        // 19 leaves the comma in place, since here the member is replaced and not removed.
        m.replace(m.find(R"("onlyIfNeeded":true)"), 19, change);
        EXPECT_TRUE(refused("{" + m + "}")) << change;
    }
    // The expiry must be a whole number: a digit in quotes and a fraction are both refused.
    for (const char* change : {R"("expiresAt":"9")", R"("expiresAt":1.5)"}) {
        std::string m = members;
        m.replace(m.find(R"("expiresAt":9)"), 13, change);
        EXPECT_TRUE(refused("{" + m + "}")) << change;
    }
}

}  // namespace
}  // namespace velmora::power
