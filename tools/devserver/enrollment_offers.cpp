/*
 * Takes a Host from a signed offer to a signed receipt, with offers_ holding the open offer in
 * between. Both entry points build on prepare, add their own members to the payload and pass it to
 * keep, which signs and stores it. After that, nothing moves until a heartbeat answer for the Host
 * is put together: member then looks up the Host's reply in work_ and lists the offer, drops it or
 * enrols the Host. Accounts and policy therefore stay as they were until a Yes has been read.
 */
#include "tools/devserver/enrollment_offers.hpp"

#include <algorithm>

#include "engine/session/clock.hpp"
#include "tools/devserver/console_routes.hpp"

namespace velmora::devserver {
namespace {

// As long as a Host takes an offer made during a session, and an assignment.
constexpr std::uint64_t kSessionOfferSeconds = 300;
// Seven days: 7 * 86400 seconds.
constexpr std::uint64_t kAssignmentSeconds = 604800;

}  // namespace

EnrollmentOffers::EnrollmentOffers(Accounts& accounts, RemoteApi& remote, const HostWorkRoutes& work)
    : accounts_(accounts), remote_(remote), work_(work) {
    // The callback keeps a pointer to this object, so the object must outlive every heartbeat
    // answer remote_ builds.
    remote_.add_answer_source([this](const HostKey& host) { return member(host); });
}

Result<std::pair<EnrollmentOffers::Offer, json::Object>> EnrollmentOffers::prepare(const HostKey& host,
                                                                                   const std::string& client_id,
                                                                                   std::uint64_t lifetime) {
    const auto registration = accounts_.registration(host.first, host.second);
    const auto facts = host_facts(accounts_, remote_, host);
    // A Host without a registration or without facts gets the same failure as one already
    // enrolled.
    if (!registration || !registration->pending || !facts) return fail(std::string(kAlreadyEnrolled));
    Offer offer;
    offer.id = random_uuid();
    offer.client_id = client_id;
    offer.created_at = session::unix_now();
    offer.expires_at = offer.created_at + lifetime;
    security::Policy& p = offer.policy;
    // Starts from the policy the Host has now, so settings not overwritten below carry over;
    // without one, the defaults apply.
    p = remote_.policy(host).value_or(security::Policy{});
    p.version = 1;
    p.tenant_id = host.first;
    p.host_id = host.second;
    p.client_id = client_id;
    p.stopped = false;
    p.expires_at = 0;
    // Unattended mode survives; any other mode, an empty one included, becomes ask-first.
    if (p.mode != security::kModeUnattended) p.mode = std::string(security::kModeAskFirst);
    // Keeps the low nine bits and always sets the lowest: 0x206 becomes 0x007, and 0 becomes 1.
    p.permissions = (p.permissions & 0x1FF) | 1;
    // One above the version the Host has, so 4 gives 5. The payload, the stored policy and the
    // receipt all carry this same number.
    p.revision = facts->policy_version + 1;
    json::Object payload{{"version", 1},
                         {"id", offer.id},
                         {"tenantId", host.first},
                         {"hostId", host.second},
                         {"hostKey", facts->key},
                         {"clientId", client_id},
                         {"clientName", client_name(client_id)},
                         {"mode", p.mode},
                         {"permissions", p.permissions},
                         {"policyVersion", p.revision},
                         {"expiresAt", offer.expires_at}};
    return std::pair{std::move(offer), std::move(payload)};
}

Status EnrollmentOffers::keep(const HostKey& host, Offer offer, json::Object payload) {
    // The signature covers this exact text, so every payload member must be in place before keep
    // is called. If signing fails, an offer already open for the Host stays as it was.
    auto envelope = remote_.signer().envelope(json::to_text(json::Value(std::move(payload))));
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    offer.envelope = std::move(*envelope);
    // A new offer replaces one still open for the same PC.
    offers_.lock()->insert_or_assign(host, std::move(offer));
    return {};
}

Status EnrollmentOffers::offer_in_session(const HostKey& host, const std::string& session,
                                          const std::string& technician, const std::string& client_id) {
    auto prepared = prepare(host, client_id, kSessionOfferSeconds);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    // These are references into prepared; the moves below empty it, so it is not read afterwards.
    auto& [offer, payload] = *prepared;
    payload["purpose"] = "host-enrollment";
    payload["sessionId"] = session;
    payload["technicianName"] = technician;
    return keep(host, std::move(offer), std::move(payload));
}

Status EnrollmentOffers::assign(const HostKey& host, const std::string& administrator, const std::string& client_id,
                                std::optional<std::string> name) {
    auto prepared = prepare(host, client_id, kAssignmentSeconds);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    auto& [offer, payload] = *prepared;
    offer.direct = true;
    // The name is not part of the signed payload. It waits in the stored offer until enroll hands
    // it to the account.
    offer.name = std::move(name);
    payload["purpose"] = "host-assignment";
    payload["administratorName"] = administrator;
    return keep(host, std::move(offer), std::move(payload));
}

Result<std::string> EnrollmentOffers::enroll(const HostKey& host, const Offer& offer, std::uint64_t now) {
    // The Host is the client's from the Yes on: its account record, its grants and its policy.
    if (!accounts_.enroll_host(host.first, host.second, offer.client_id, offer.name)) return fail("No such PC");
    if (auto noise = remote_.host_noise(host)) {
        noise->client_id = offer.client_id;
        noise->policy_version = offer.policy.revision;
        remote_.set_host_noise(host, std::move(*noise));
    }
    remote_.set_policy(host, offer.policy);
    const json::Object receipt{{"version", 1},
                               {"purpose", "host-enrollment-accepted"},
                               {"id", offer.id},
                               {"tenantId", host.first},
                               {"hostId", host.second},
                               {"clientId", offer.client_id},
                               {"policyVersion", offer.policy.revision},
                               {"acceptedAt", std::clamp(now, offer.created_at, offer.expires_at)}};
    // acceptedAt is clamped to the offer's lifetime: with an offer made at 1000 that expires at
    // 1300, a Yes read at 1320 is receipted as 1300.
    return remote_.signer().envelope(json::to_text(json::Value(receipt)));
}

json::Object EnrollmentOffers::member(const HostKey& host) {
    // Works on a copy, so the lock is not held while the answers are read and the Host is
    // enrolled. Whatever is written back later must check that the stored offer is still this one.
    std::optional<Offer> offer;
    {
        auto offers = offers_.lock();
        if (const auto it = offers->find(host); it != offers->end()) offer = it->second;
    }
    if (!offer) return {};
    const std::uint64_t now = session::unix_now();
    std::optional<bool> approved;
    // Only answers to this offer's id count, so a reply to a replaced offer has no effect. If
    // there are several, the last one decides.
    for (const EnrollmentAnswer& a : work_.enrollment_answers(host))
        if (a.offer_id == offer->id) approved = a.approved;
    const auto forget = [&] {
        auto offers = offers_.lock();
        // The id is compared because a new offer may have replaced this one since the copy was
        // taken; that one must stay.
        if (const auto it = offers->find(host); it != offers->end() && it->second.id == offer->id) offers->erase(it);
    };
    // Reached with a No or with no answer yet. A No drops the offer at once, silence drops it at
    // expires_at. A Yes skips this block, even when it is first read after the expiry.
    if (!offer->receipt && (!approved || !*approved)) {
        if (approved || now >= offer->expires_at) {
            forget();
            return {};
        }
        json::Object listed{{"state", "pending"}, {"signedRequest", offer->envelope}};
        if (offer->direct) listed.emplace("direct", true);
        return json::Object{{"enrollment", std::move(listed)}};
    }
    // The first answer built after the Yes enrols the Host; later ones find the receipt stored and
    // only repeat it.
    if (!offer->receipt) {
        auto receipt = enroll(host, *offer, now);
        if (!receipt) {
            forget();
            return {};
        }
        offer->receipt = *receipt;
        auto offers = offers_.lock();
        if (const auto it = offers->find(host); it != offers->end() && it->second.id == offer->id)
            it->second.receipt = offer->receipt;
    } else if (now >= offer->expires_at + kSessionOfferSeconds) {
        // The Host has long had the receipt: it takes no enrolment any more.
        forget();
        return {};
    }
    return json::Object{{"enrollment", json::Object{{"state", "approved"}, {"signedReceipt", *offer->receipt}}}};
}

}  // namespace velmora::devserver
