#include "host/daemon/enrollment_receipts.hpp"

#include "engine/session/clock.hpp"
#include "engine/transport/path_segment.hpp"
#include "host/enrollment/staging.hpp"
#include "host/identity/protection.hpp"
#include "host/state/state_files.hpp"

namespace velmora::daemon {
namespace {

// The member when it is text, else null.
const std::string* text_member(const json::Value* object, std::string_view key) {
    if (object == nullptr) return nullptr;
    const json::Value* m = object->find(key);
    return m != nullptr ? m->as_string() : nullptr;
}
bool text_is(const json::Value* object, std::string_view key, std::string_view wanted) {
    const std::string* text = text_member(object, key);
    return text != nullptr && *text == wanted;
}
bool is_true(const json::Value* object, std::string_view key) {
    if (object == nullptr) return false;
    const json::Value* m = object->find(key);
    return m != nullptr && m->is_bool() && *m->as_bool();
}

enrollment::ExpectedHost expected_host(const identity::Config& c) {
    return enrollment::ExpectedHost{c.tenant_id, c.host_id, c.public_key};
}

// The receipt makes the Host a member of the offer's client: saved before the offer is let go.
Status enroll(Daemon& d, const enrollment::EnrollmentOffer& offer) {
    identity::Config& c = d.config;
    c.client_id = offer.client_id;
    c.pending = false;
    c.replaces.reset();
    c.code.reset();
    c.code_target.reset();
    c.code_expires = 0;
    c.revision = offer.policy_version;
    if (!d.steps.save_identity) return fail("No identity store to save to");
    if (auto saved = d.steps.save_identity(d); !saved) return saved;
    if (auto removed = state::remove_state_file(*d.storage, state::kApprovedEnrollmentFile); !removed) return removed;

    // Grants are now checked against the new client, so the guard starts over.
    const std::uint64_t watermark = d.replay_guard ? d.replay_guard->watermark() : 0;
    d.replay_guard.emplace(c.tenant_id, c.host_id, c.client_id, c.public_key);
    d.replay_guard->raise_policy_floor(c.revision);
    d.replay_guard->raise_watermark(std::max(watermark, c.grant_watermark));
    if (d.session) d.session->control->cancel.cancel();
    return {};
}

}  // namespace

asio::awaitable<void> post_enrollment_approval(Daemon& d, const enrollment::EnrollmentOffer& offer) {
    auto host = transport::path_segment(d.config.host_id);
    auto id = transport::path_segment(offer.id);
    if (!host || !id) co_return;
    json::Object body;
    body["approved"] = true;
    (void)co_await HostApi::post(d.config, d.client, "/v1/remote/hosts/" + *host + "/enrollment/" + *id,
                                 std::move(body));
}

asio::awaitable<Status> advance_enrollment(Daemon& d, const json::Value* enrollment) {
    const auto unix_now = [&] { return session::unix_now(*d.times.clock); };

    auto approved = state::read_approved_enrollment(*d.storage);
    if (!approved) co_return std::unexpected(std::move(approved.error()));
    if (*approved) {
        const enrollment::EnrollmentOffer& offer = **approved;
        const std::string* receipt = text_member(enrollment, "signedReceipt");
        if (text_is(enrollment, "state", "approved") && receipt != nullptr) {
            auto checked = enrollment::verify_receipt(offer, *receipt, d.config.issuer);
            if (checked) {
                if (auto r = enroll(d, offer); !r) co_return r;
            } else {
                set_problem(*d.status, std::string(kReceiptRejected) + checked.error().message());
            }
        } else if (unix_now() < offer.expires_at) {
            co_await post_enrollment_approval(d, offer);
        } else if (auto removed = state::remove_state_file(*d.storage, state::kApprovedEnrollmentFile); !removed) {
            co_return removed;
        }
    }

    const bool prompting = d.enrollment_task && !d.enrollment_task->finished();
    if (!d.config.pending || prompting) co_return Status{};
    if (!is_true(enrollment, "direct") || !text_is(enrollment, "state", "pending")) co_return Status{};
    auto again = state::read_approved_enrollment(*d.storage);
    if (!again) co_return std::unexpected(std::move(again.error()));
    // An approval on disk is still waiting for its receipt.
    if (*again) co_return Status{};

    const std::string* request = text_member(enrollment, "signedRequest");
    if (request == nullptr) {
        set_problem(*d.status, std::string(kAssignmentRejected) + std::string(kMissingAssignment));
        co_return Status{};
    }
    auto assignment = enrollment::verify_assignment(*request, d.config.issuer, expected_host(d.config), unix_now());
    if (!assignment) {
        set_problem(*d.status, std::string(kAssignmentRejected) + assignment.error().message());
        co_return Status{};
    }
    if (auto written = state::write_approved_enrollment(*d.storage, *assignment); !written) co_return written;
    co_await post_enrollment_approval(d, *assignment);
    co_return Status{};
}

}  // namespace velmora::daemon
