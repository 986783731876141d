// Scheduled power jobs: the verification table, one change per row from a valid signed baseline
// in the order the checks run, and the texts and report bodies built from a verified job.

#include "host/power_jobs/scheduled_job.hpp"

#include <gtest/gtest.h>

#include "engine/json/writer.hpp"
#include "support/signed_requests.hpp"
#include "support/text.hpp"

namespace velmora::power_jobs {
namespace {

using test::kNow;
using test::Mutation;
using test::set;
using testing_support::repeat;

// The valid baseline that each row alters. The ID is "9e" sixteen times, which makes 32 hex
// digits, and the expiry lies 60 seconds ahead, inside the accepted window. A field that stopped
// matching the test identity or policy would make rows fail for the wrong reason.
json::Object job(std::string kind = "restart") {
    return json::object({{"version", 1},
                         {"purpose", "olvenar-power-job"},
                         {"id", repeat("9e", 16)},
                         {"tenantId", "tenant-1"},
                         {"clientId", "client-1"},
                         {"hostId", "host-1"},
                         {"hostKey", "host-key"},
                         {"kind", kind},
                         {"onlyIfNeeded", false},
                         {"policyVersion", 7},
                         {"expiresAt", kNow + 60},
                         {"requestedBy", "Ana Example"}});
}

// Fixes the identity, policy and time, so that the envelope is the only thing that varies between
// rows.
auto verify() {
    return [](const std::string& envelope) {
        return verify_scheduled_job(envelope, test::host_identity(), test::host_policy(), kNow);
    };
}

// Rows with two faults pin the order of the checks, because the earlier one must give the message:
// version and kind, then the ID, the Host, the expiry, the policy, and last the requester. For
// instance, version 2 with the ID "x" has to say "Unsupported scheduled job". Moving a check
// changes which message such a job gets.
TEST(ScheduledJob, EachCheckInOrder) {
    const std::string unsupported = "Unsupported scheduled job";
    const std::string bad_id = "Invalid scheduled job ID";
    const std::string other = "Scheduled job is for another Host";
    const std::string expired = "Scheduled job expired";
    const std::string differs = "Scheduled job differs from this Host's policy";
    const std::string invalid = "Invalid scheduled job";
    const std::vector<Mutation> rows = {
        {"version 2 and a bad id",
         [](auto& o) {
             set(o, "version", 2);
             set(o, "id", "x");
         },
         unsupported},
        {"another purpose", [](auto& o) { set(o, "purpose", "olvenar-power"); }, unsupported},
        {"kind logoff", [](auto& o) { set(o, "kind", "logoff"); }, unsupported},
        {"kind Restart", [](auto& o) { set(o, "kind", "Restart"); }, unsupported},
        {"kind shutdown", [](auto& o) { set(o, "kind", "shutdown"); }, "ok"},
        {"kind update-restart", [](auto& o) { set(o, "kind", "update-restart"); }, "ok"},
        {"id of 31 and another host",
         [](auto& o) {
             set(o, "id", repeat("a", 31));
             set(o, "hostId", "host-2");
         },
         bad_id},
        {"id of 33", [](auto& o) { set(o, "id", repeat("a", 33)); }, bad_id},
        {"id with a g", [](auto& o) { set(o, "id", repeat("a", 31) + "g"); }, bad_id},
        {"id in upper case", [](auto& o) { set(o, "id", repeat("9E", 16)); }, "ok"},
        {"another tenant and expired",
         [](auto& o) {
             set(o, "tenantId", "tenant-2");
             set(o, "expiresAt", kNow);
         },
         other},
        {"another client", [](auto& o) { set(o, "clientId", "client-2"); }, other},
        {"another host key", [](auto& o) { set(o, "hostKey", "host-key "); }, other},
        {"expires now and differs from the policy",
         [](auto& o) {
             set(o, "expiresAt", kNow);
             set(o, "policyVersion", 6);
         },
         expired},
        {"expires at +150", [](auto& o) { set(o, "expiresAt", kNow + 150); }, "ok"},
        {"expires at +151", [](auto& o) { set(o, "expiresAt", kNow + 151); }, expired},
        {"policy one revision back and blank requester",
         [](auto& o) {
             set(o, "policyVersion", 6);
             set(o, "requestedBy", " ");
         },
         differs},
        {"requester of 120 characters", [](auto& o) { set(o, "requestedBy", repeat("é", 120)); }, "ok"},
        {"requester of 121 characters", [](auto& o) { set(o, "requestedBy", repeat("é", 121)); }, invalid},
        {"empty requester", [](auto& o) { set(o, "requestedBy", ""); }, invalid},
        {"requester of white space", [](auto& o) { set(o, "requestedBy", " \t\u2003"); }, invalid},
        {"missing onlyIfNeeded", [](auto& o) { o.erase("onlyIfNeeded"); }, "missing field `onlyIfNeeded`", true},
    };
    test::run_mutations(job(), rows, verify());
    test::run_frame_refusals(job(), 16384, verify());
}

// The signed job is the untouched baseline; only the local policy names another Host. The refusal
// is therefore the policy message and not "Scheduled job is for another Host", which compares the
// job with the identity.
TEST(ScheduledJob, PolicyOfAnotherHostDiffers) {
    security::Policy policy = test::host_policy();
    policy.host_id = "host-2";
    auto out = verify_scheduled_job(test::sign(json::Value(job())), test::host_identity(), policy, kNow);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "Scheduled job differs from this Host's policy");
}

// Builds an Offer directly, without verification, so the text tests can use values that
// verification refuses, such as a requester of 121 characters or the kind "other".
Offer offer(std::string kind, std::string requested_by = "Ana Example") {
    Offer o;
    o.id = repeat("9e", 16);
    o.kind = std::move(kind);
    o.requested_by = std::move(requested_by);
    return o;
}

// These texts are shown to people or written to the audit, so they are compared in full, line
// breaks included.
TEST(ScheduledJob, Texts) {
    const std::string id = repeat("9e", 16);
    EXPECT_EQ(job_title(offer("restart")), "Scheduled restart, requested by Ana Example; job " + id);
    EXPECT_EQ(job_title(offer("shutdown")), "Scheduled shut down, requested by Ana Example; job " + id);
    EXPECT_EQ(job_title(offer("update-restart")),
              "Scheduled install updates and restart, requested by Ana Example; job " + id);
    // The title allows 120 characters for the requester. A name of 121 is cut to 119 plus the
    // ellipsis, which makes 120 again.
    EXPECT_EQ(job_title(offer("restart", repeat("x", 121))),
              "Scheduled restart, requested by " + repeat("x", 119) + "…; job " + id);
    EXPECT_EQ(job_notice(offer("update-restart")),
              "Velmora: Ana Example scheduled this PC to restart in 10 minutes to finish installing updates. Please "
              "save your work.\n\nPostpone for 1 hour? (Once only.)");
    // The notice has a tighter limit than the title: a name of 100 characters becomes 79 plus the
    // ellipsis, 80 in all.
    EXPECT_EQ(job_notice(offer("shutdown", repeat("y", 100))),
              "Velmora: " + repeat("y", 79) +
                  "… scheduled this PC to shut down in 10 minutes. Please save your work.\n\nPostpone for 1 hour? "
                  "(Once only.)");
    EXPECT_EQ(postponed_notice(offer("shutdown")),
              "Velmora: this PC will shut down in 10 minutes, as postponed. Please save your work.");
    // A kind that is not known falls back to the restart wording instead of failing.
    EXPECT_EQ(postponed_notice(offer("other")),
              "Velmora: this PC will restart in 10 minutes, as postponed. Please save your work.");
    // Takes the bare kind and not an Offer. An update-restart reads like a plain restart here,
    // with no mention of updates.
    EXPECT_EQ(final_notice("update-restart"), "Velmora: this PC will restart in 1 minute, as scheduled.");
    EXPECT_EQ(final_notice("shutdown"), "Velmora: this PC will shut down in 1 minute, as scheduled.");
}

// A report always has its four keys: a missing detail is written as null and empty lists as [].
// For the reply, only recorded being the boolean true together with stop being the boolean false
// lets the job continue. Values that merely look right, such as 1 or the string "false", stop it,
// and so do a missing field, an array and an error.
TEST(ScheduledJob, ReportBodyAndServerAnswers) {
    EXPECT_EQ(json::to_text(job_report("restarting", std::nullopt, {}, {})),
              R"({"detail":null,"failed":[],"installed":[],"state":"restarting"})");
    // The raw string needs its own delimiter x, because the text itself contains a closing
    // parenthesis followed by a quote, which would end a plain R"( literal early.
    EXPECT_EQ(json::to_text(job_report("failed", "0 update(s) installed, 1 failed", {}, {"A (error 0x00000005)"})),
              R"x({"detail":"0 update(s) installed, 1 failed","failed":["A (error 0x00000005)"],"installed":[],"state":"failed"})x");
    struct Case {
        Result<json::Value> answer;
        bool stop;
    };
    const Case cases[] = {
        {json::object({{"recorded", true}, {"stop", false}}), false},
        {json::object({{"recorded", true}, {"stop", true}}), true},
        {json::object({{"recorded", true}}), true},
        {json::object({{"recorded", false}, {"stop", false}}), true},
        {json::object({{"recorded", 1}, {"stop", false}}), true},
        {json::object({{"recorded", true}, {"stop", "false"}}), true},
        {json::Value(json::Array{}), true},
        {fail("Host API status 500"), true},
    };
    // The reply is turned into text only when there is one; the error row has no value to
    // dereference.
    for (const Case& c : cases) EXPECT_EQ(should_stop(c.answer), c.stop) << (c.answer ? json::to_text(*c.answer) : "error");
}

}  // namespace
}  // namespace velmora::power_jobs
