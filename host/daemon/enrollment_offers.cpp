#include "host/daemon/enrollment_offers.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "engine/session/clock.hpp"
#include "engine/transport/path_segment.hpp"
#include "host/daemon/policy_clock.hpp"
#include "host/daemon/prompts.hpp"
#include "host/daemon/status.hpp"
#include "host/enrollment/staging.hpp"

namespace velmora::daemon {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kClientChars = 80;

bool text_is(const json::Value& object, std::string_view key, std::string_view wanted) {
    const json::Value* m = object.find(key);
    const std::string* text = m != nullptr ? m->as_string() : nullptr;
    return text != nullptr && *text == wanted;
}

asio::awaitable<Status> post_answer(const EnrollmentApproval& t, bool approved) {
    auto host = transport::path_segment(t.identity.host_id);
    if (!host) co_return std::unexpected(std::move(host.error()));
    auto id = transport::path_segment(t.offer.id);
    if (!id) co_return std::unexpected(std::move(id.error()));
    json::Object body;
    body["approved"] = approved;
    auto posted =
        co_await HostApi::post(t.identity, t.client, "/v1/remote/hosts/" + *host + "/enrollment/" + *id, std::move(body));
    if (!posted) co_return fail(posted.error().text());
    co_return Status{};
}

// The answer once the hold is up: the question, the person's answer kept and posted.
asio::awaitable<Status> ask_and_report(const EnrollmentApproval& t) {
    PromptHandle prompt = ask_enroll_this_pc(t.pool, t.prompts, t.windows_session, enrollment_question(t.offer));
    auto answer = co_await answer_unless_cancelled(std::move(prompt), t.cancel);
    if (!answer) co_return fail(std::string(kEndedBeforeApproval));
    if (!*answer) co_return fail(answer->error().text);
    if (!**answer) co_return std::unexpected(std::move((**answer).error()));
    // The answer may have come in the same moment as the session's end.
    if (t.cancel.is_cancelled()) co_return fail(std::string(kEndedBeforeApproval));
    const bool yes = ***answer;
    // The receipt is accepted only against what was kept here, so nothing is posted without it.
    if (yes)
        if (auto kept = state::write_approved_enrollment(*t.storage, t.offer); !kept) co_return kept;
    co_return co_await post_answer(t, yes);
}

asio::awaitable<void> run_prompt(EnrollmentApproval task, std::shared_ptr<Guarded<std::string>> error) {
    Status result = co_await ask_enrollment_approval(std::move(task));
    if (!result) *error->lock() = result.error().message();
}

}  // namespace

Result<enrollment::EnrollmentOffer> verify_enrollment_offer_now(const Result<std::string>& signed_text,
                                                               const identity::Config& identity,
                                                               std::string_view session_id, const Clock& clock) {
    if (!signed_text) return std::unexpected(signed_text.error());
    return enrollment::verify_offer(*signed_text, identity.issuer,
                                    {identity.tenant_id, identity.host_id, identity.public_key}, session_id,
                                    session::unix_now(clock));
}

std::string enrollment_question(const enrollment::EnrollmentOffer& offer) {
    const std::string_view sentence = offer.mode == "Unattended"
                                          ? "Technicians may connect without asking after enrollment."
                                          : "You will be asked before each connection.";
    return clean_prompt_text(offer.technician_name, kTechnicianChars) + " requests permanent enrollment into " +
           clean_prompt_text(offer.client_name, kClientChars) + ".\n\nAccess: " + offer.mode +
           "\nPermissions: " + permission_names(offer.permissions) + "\n\n" + std::string(sentence) +
           "\n\nEnroll this PC?";
}

asio::awaitable<Status> ask_enrollment_approval(EnrollmentApproval task) {
    // Once the hold is up it comes down on every way out, a Yes and a failure included: a receipt
    // that never comes must not leave the technician's input held for the rest of the session.
    InputHoldScope hold(co_await asio::this_coro::executor, task.control, task.hold);
    if (auto released = co_await hold.release(*task.desktop, task.hold_limits); !released) co_return released;
    Status result = co_await ask_and_report(task);
    co_await hold.end();
    co_return result;
}

asio::awaitable<Status> consider_enrollment_offer(Daemon& d, const json::Value* enrollment,
                                                  EnrollmentPromptSetup setup) {
    if (!d.config.pending || !d.session || d.session->control->cancel.is_cancelled() || d.enrollment_task)
        co_return Status{};
    if (enrollment == nullptr || !text_is(*enrollment, "state", "pending")) co_return Status{};
    const json::Value* signed_request = enrollment->find("signedRequest");
    Result<std::string> text = fail(std::string(kMissingEnrollmentOffer));
    if (signed_request != nullptr && signed_request->is_string()) text = *signed_request->as_string();
    LiveSession& live = *d.session;
    auto offer = verify_enrollment_offer_now(text, d.config, live.id, *d.times.clock);
    if (!offer) {
        set_problem(*d.status, std::string(kEnrollmentOfferRejected) + offer.error().message());
        co_return Status{};
    }
    if (d.prompted_offer == offer->id) co_return Status{};
    PromptPlace place = prompt_place(d, live, std::move(setup.prompts));
    // A session whose workers are not up yet is asked in a later pass.
    if (!place.desktop) co_return Status{};

    d.prompted_offer = offer->id;
    EnrollmentApproval task;
    static_cast<PromptPlace&>(task) = std::move(place);
    task.hold_limits = setup.hold_limits;
    task.offer = std::move(*offer);
    task.identity = d.config;
    task.identity.private_key = SecretBytes();
    task.client = d.client;
    task.storage = d.storage;
    task.cancel = live.control->cancel.child();
    d.enrollment_error->lock()->clear();
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    d.enrollment_task = TaskHandle::spawn(ex, run_prompt(std::move(task), d.enrollment_error));
    co_return Status{};
}

void reap_enrollment_prompt(Daemon& d) {
    if (!d.enrollment_task || !d.enrollment_task->finished()) return;
    d.enrollment_task.reset();
    const std::string error = std::exchange(*d.enrollment_error->lock(), std::string());
    if (!error.empty()) set_problem(*d.status, std::string(kEnrollmentFailed) + error);
}

}  // namespace velmora::daemon
