/*
 * Verifies a signed power job and builds the texts and report bodies for its stages.
 * verify_scheduled_job() opens the envelope with the issuer's key first and then compares the job
 * with this Host's identity and policy, so the text functions work on fields that have passed
 * those checks. The wording for the kinds comes from one table in texts_of(). should_stop() reads
 * the server's reply to a report and decides whether the job may go on.
 */
#include "host/power_jobs/scheduled_job.hpp"

#include "engine/commands/text_rules.hpp"
#include "engine/manage/describe.hpp"
#include "host/signed/request_checks.hpp"

namespace velmora::power_jobs {
namespace {

struct KindTexts {
    std::string_view title;
    std::string_view verb;
    std::string_view suffix;
};

// Any kind that is not one of the two others reads as a restart.
KindTexts texts_of(std::string_view kind) {
    // For "update-restart" the parts join into "restart in 10 minutes to finish installing
    // updates"; the suffix carries its own leading space, so an empty one leaves no gap.
    if (kind == "shutdown") return {"Scheduled shut down", "shut down", ""};
    if (kind == "update-restart")
        return {"Scheduled install updates and restart", "restart", " to finish installing updates"};
    return {"Scheduled restart", "restart", ""};
}

json::Value texts(const std::vector<std::string>& list) {
    json::Array out;
    for (const std::string& t : list) out.emplace_back(t);
    return out;
}

}  // namespace

Result<Offer> verify_scheduled_job(std::string_view envelope, const signed_requests::IdentityFields& identity,
                                   const security::Policy& policy, std::uint64_t now) {
    auto job = signed_requests::open_record<Offer>(envelope, identity.issuer);
    if (!job) return fail(std::move(job.error()));
    const Offer& j = *job;
    // Other kinds are refused here, because texts_of() would describe them as a restart.
    if (j.version != 1 || j.purpose != kJobPurpose ||
        (j.kind != "restart" && j.kind != "shutdown" && j.kind != "update-restart"))
        return fail("Unsupported scheduled job");
    if (!signed_requests::is_request_id(j.id)) return fail("Invalid scheduled job ID");
    // The key is compared besides the ids, so a job made out to the same host id under another key
    // is refused.
    if (j.tenant_id != identity.tenant_id || j.client_id != identity.client_id || j.host_id != identity.host_id ||
        j.host_key != identity.public_key)
        return fail("Scheduled job is for another Host");
    if (!signed_requests::within_lifetime(now, j.expires_at, kMaxJobLifetime)) return fail("Scheduled job expired");
    // The revision must be equal, not just recent: a job signed before a policy change no longer
    // passes after it.
    if (j.policy_version != policy.revision || j.tenant_id != policy.tenant_id || j.client_id != policy.client_id ||
        j.host_id != policy.host_id)
        return fail("Scheduled job differs from this Host's policy");
    if (!commands::is_display_name(j.requested_by, kMaxRequester)) return fail("Invalid scheduled job");
    return job;
}

std::string job_title(const Offer& job) {
    return std::string(texts_of(job.kind).title) + ", requested by " + manage::ellipsize(job.requested_by, 120) +
           "; job " + job.id;
}

// The times in the notices are plain text. "10 minutes" holds while kQuestionSeconds and
// kPostponedLastWait are 600, and "1 hour" while the two postponed waits add up to 3600 seconds.
std::string job_notice(const Offer& job) {
    const KindTexts t = texts_of(job.kind);
    return "Velmora: " + manage::ellipsize(job.requested_by, 80) + " scheduled this PC to " + std::string(t.verb) +
           " in 10 minutes" + std::string(t.suffix) + ". Please save your work.\n\nPostpone for 1 hour? (Once only.)";
}

std::string postponed_notice(const Offer& job) {
    return "Velmora: this PC will " + std::string(texts_of(job.kind).verb) +
           " in 10 minutes, as postponed. Please save your work.";
}

std::string final_notice(std::string_view kind) {
    return "Velmora: this PC will " + std::string(texts_of(kind).verb) + " in 1 minute, as scheduled.";
}

json::Value job_report(std::string_view state, const std::optional<std::string>& detail,
                       const std::vector<std::string>& installed, const std::vector<std::string>& failed) {
    // All four keys are present at each stage: a missing detail becomes null and an empty list an
    // empty array.
    return json::Object{{"state", std::string(state)},
                        {"detail", detail ? json::Value(*detail) : json::Value(nullptr)},
                        {"installed", texts(installed)},
                        {"failed", texts(failed)}};
}

bool should_stop(const Result<json::Value>& answer) {
    if (!answer || !answer->is_object()) return true;
    const json::Value* recorded = answer->find("recorded");
    const json::Value* stop = answer->find("stop");
    // The types are checked before the values are read. A reply with "recorded" true but no "stop"
    // therefore stops the job, as does "stop" given as the number 0.
    if (recorded == nullptr || stop == nullptr || !recorded->is_bool() || !stop->is_bool()) return true;
    return !(*recorded->as_bool() && !*stop->as_bool());
}

Status write_audit_event(audit::EventLog& log, std::string_view host_id, std::string_view title) {
    return audit::report_event(log, "host=" + std::string(host_id) + " event=host.power_job " + std::string(title));
}

}  // namespace velmora::power_jobs
