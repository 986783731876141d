#include "host/daemon/command_intake.hpp"

#include <optional>
#include <utility>

#include "engine/session/clock.hpp"
#include "engine/transport/path_segment.hpp"
#include "host/commands/run_outcome.hpp"

namespace velmora::daemon {
namespace {

enum class StartAnswer : std::uint8_t { started, refused, unanswered };

StartAnswer start_answer(const Result<std::pair<std::uint16_t, json::Value>>& answer) {
    if (!answer) return StartAnswer::unanswered;
    const std::uint16_t status = answer->first;
    if (status >= 200 && status <= 299) return StartAnswer::started;
    if (status >= 400 && status <= 499 && status != 429) return StartAnswer::refused;
    return StartAnswer::unanswered;
}

commands::HostBinding host_binding(const identity::Config& c) {
    return {c.tenant_id, c.client_id, c.host_id, c.public_key};
}

}  // namespace

void cancel_command_runs(Daemon& d, const security::Policy* policy) {
    if (policy == nullptr)
        commands::cancel_every_run(d.runs);
    else
        commands::cancel_runs(d.runs, d.paused, *policy);
}

asio::awaitable<Status> take_command_offers(Daemon& d, std::vector<std::string> texts, std::set<std::string>& ids) {
    if (!d.policy || !d.steps.run_command) co_return Status{};
    const security::Policy& policy = *d.policy;
    const commands::HostBinding host = host_binding(d.config);
    for (const std::string& text : texts) {
        // With two runs active the rest of the round waits for the server to list it again.
        if (d.runs.active->load() > 1) break;
        const std::uint64_t now = session::unix_now(*d.times.clock);
        auto verified = commands::verify_command_offer(text, d.config.issuer, host, policy, now);
        if (!verified) {
            commands::forget_offers_with_text(d.kept_offers, text);
            set_problem(*d.status, std::string(kOfferRejected));
            continue;
        }
        const std::string id = verified->offer.id;
        if (!ids.insert(id).second) continue;
        std::string key = "cmd:" + id;
        if (is_consumed_key(d.config, key)) {
            commands::forget_deferred_offer(d.kept_offers, id);
            continue;
        }
        // A kept envelope is the one taken further, once it still verifies as the same offer.
        std::string envelope = commands::deferred_offer_or(d.kept_offers, id, text);
        if (envelope != text) {
            auto kept = commands::verify_command_offer(envelope, d.config.issuer, host, policy, now);
            if (!kept || kept->offer.id != id) {
                commands::forget_deferred_offer(d.kept_offers, id);
                continue;
            }
            verified = std::move(kept);
        }
        auto host_segment = transport::path_segment(d.config.host_id);
        auto id_segment = transport::path_segment(id);
        if (!host_segment || !id_segment) continue;
        const std::string path = "/v1/remote/hosts/" + *host_segment + "/commands/" + *id_segment;
        const std::uint64_t until = now + kCommandKeyLifetime;

        std::optional<commands::Refusal> refused =
            commands::refusal(verified->offer.shell, policy, d.paused, d.embedded);
        if (refused) {
            auto posted = co_await HostApi::post(d.config, d.client, path + "/result",
                                                 commands::skipped_report_body(refused->reason, refused->code));
            if (!posted) continue;
            if (auto saved = consume_key(d, std::move(key), until); !saved) co_return saved;
            continue;
        }

        const HostApi api = HostApi::of(d.config, d.client);
        auto answer = co_await api.post_json(path + "/start", commands::start_report_body(verified->offer, envelope));
        switch (start_answer(answer)) {
            case StartAnswer::unanswered:
                commands::defer_offer(d.kept_offers, id, envelope);
                set_problem(*d.status, std::string(kStartUnanswered));
                continue;
            case StartAnswer::refused:
                commands::forget_deferred_offer(d.kept_offers, id);
                if (auto saved = consume_key(d, std::move(key), until); !saved) co_return saved;
                set_problem(*d.status, std::string(kStartRefused));
                continue;
            case StartAnswer::started: break;
        }
        commands::forget_deferred_offer(d.kept_offers, id);
        if (auto saved = consume_key(d, std::move(key), until); !saved) co_return saved;
        commands::RegisteredRun run = commands::register_run(d.runs, verified->offer.policy_version);
        d.steps.run_command(d, std::move(*verified), std::move(run));
    }
    co_return Status{};
}

}  // namespace velmora::daemon
