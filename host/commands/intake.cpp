#include "host/commands/intake.hpp"

#include <algorithm>

#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/manage/list.hpp"
#include "host/commands/run_outcome.hpp"

namespace velmora::commands {
namespace {

bool stops_every_run(bool paused, const security::Policy& policy) {
    return paused || policy.stopped || policy.mode == "Off";
}

void sweep(RunRegistry& registry) {
    std::erase_if(registry.runs, [](const RunEntry& e) { return e.finished->load(); });
}

}  // namespace

std::optional<Refusal> refusal(CommandShell shell, const security::Policy& policy, bool paused, bool embedded) {
    const auto refused = [](std::string_view reason, std::string_view code) {
        return Refusal{std::string(reason), std::string(code)};
    };
    if (embedded) return refused(kRefusedEmbedded, kCodeRefusedPolicy);
    if (paused) return refused(kRefusedPaused, kCodeRefusedPolicy);
    if (policy.stopped || policy.mode == "Off") return refused(kRefusedStopped, kCodeRefusedPolicy);
    if ((policy.permissions & kCommandPermissions) != kCommandPermissions)
        return refused(kRefusedPermissions, kCodeRefusedPolicy);
    if (shell == CommandShell::zsh) return refused(kRefusedZsh, kCodeOther);
    return std::nullopt;
}

json::Value start_report_body(const CommandOffer& offer, std::string_view envelope) {
    json::Object body;
    body["expiresAt"] = json::Value(static_cast<unsigned long long>(offer.expires_at));
    body["id"] = offer.id;
    body["notice"] = offer.notice;
    body["policyVersion"] = json::Value(static_cast<unsigned long long>(offer.policy_version));
    body["sha256"] = hex::encode(crypto::sha256(envelope));
    return json::Value(std::move(body));
}

json::Value skipped_report_body(std::string_view reason, std::string_view code) {
    return json::Value(json::Object{{"reason", reason}, {"reasonCode", code}, {"state", "skipped"}});
}

RegisteredRun register_run(RunRegistry& registry, std::uint64_t policy_version) {
    sweep(registry);
    registry.active->fetch_add(1);
    RunEntry entry{async::CancellationToken(), std::make_shared<std::atomic<bool>>(false), policy_version};
    RegisteredRun run{registry.active, entry.finished, entry.token};
    registry.runs.push_back(std::move(entry));
    return run;
}

void cancel_runs(RunRegistry& registry, bool paused, const security::Policy& policy) {
    sweep(registry);
    const bool all = stops_every_run(paused, policy);
    for (const RunEntry& e : registry.runs)
        if (all || e.policy_version != policy.revision) e.token.cancel();
}

void cancel_every_run(RunRegistry& registry) {
    sweep(registry);
    for (const RunEntry& e : registry.runs) e.token.cancel();
}

std::string deferred_offer_or(const KeptOffers& kept, std::string_view id, std::string_view envelope) {
    const auto it = std::find_if(kept.begin(), kept.end(), [&](const KeptOffer& k) { return k.id == id; });
    return std::string(it != kept.end() ? std::string_view(it->envelope) : envelope);
}

void defer_offer(KeptOffers& kept, std::string_view id, std::string_view envelope) {
    if (std::any_of(kept.begin(), kept.end(), [&](const KeptOffer& k) { return k.id == id; })) return;
    if (kept.size() >= kMaxKeptOffers) return;
    kept.push_back({std::string(id), std::string(envelope)});
}

void forget_deferred_offer(KeptOffers& kept, std::string_view id) {
    std::erase_if(kept, [&](const KeptOffer& k) { return k.id == id; });
}

void forget_offers_with_text(KeptOffers& kept, std::string_view envelope) {
    std::erase_if(kept, [&](const KeptOffer& k) { return k.envelope == envelope; });
}

std::vector<std::string> deferred_offer_texts(const KeptOffers& kept) {
    std::vector<std::string> texts;
    texts.reserve(kept.size());
    for (const KeptOffer& k : kept) texts.push_back(k.envelope);
    return texts;
}

std::string audit_event_name(const CommandOffer& offer) {
    if (offer.kind != CommandKind::tool || !offer.tool) return "manage.command";
    const auto names = json_enum_names(std::type_identity<CommandTool>{});
    return "manage." + std::string(names[static_cast<std::size_t>(*offer.tool)]);
}

std::string audit_quote(std::string_view text, std::size_t max_chars) {
    const std::string shown = manage::display_text(text, max_chars);
    std::string out = "\"";
    out.reserve(shown.size() + 2);
    for (const char c : shown) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string audit_text(std::string_view host_id, const CommandOffer& offer) {
    std::string text = "host=" + std::string(host_id) + " command=" + offer.id + " event=" + audit_event_name(offer);
    text += " technician=" + audit_quote(offer.requested_by, 120);
    text += " technicianId=" + audit_quote(offer.technician_id, 64);
    text += " grant=" + (offer.grant_id ? audit_quote(*offer.grant_id, 64) : std::string("none"));
    text += " sha256=" + offer.sha256.substr(0, 16);
    text += std::string(" runAs=") + (offer.run_as == RunAs::user ? "user" : "system");
    text += " targets=" + std::to_string(offer.target_count);
    return text;
}

}  // namespace velmora::commands
