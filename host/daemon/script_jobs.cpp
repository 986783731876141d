#include "host/daemon/script_jobs.hpp"

#include <algorithm>

#include "engine/session/clock.hpp"
#include "engine/transport/path_segment.hpp"
#include "host/jobs/script_run.hpp"

namespace velmora::daemon {
namespace {

const std::string* text_of(const json::Value& object, std::string_view key) {
    const json::Value* m = object.find(key);
    return m != nullptr ? m->as_string() : nullptr;
}

}  // namespace

std::optional<std::string_view> script_skip_reason(bool embedded, bool paused, const security::Policy& policy) {
    if (embedded) return kIntegrationRunsScripts;
    if (paused) return kPausedOnThisPc;
    if (policy.stopped) return kClientStopped;
    if (policy.mode == "Unattended" && (policy.permissions & 0x43u) == 0x43u) return std::nullopt;
    if (policy.mode == "Off") return kClientStopped;
    return kNoUnattendedScripts;
}

asio::awaitable<Status> handle_script_jobs(Daemon& d, const json::Value* jobs) {
    if (jobs == nullptr || !jobs->is_array() || !d.policy) co_return Status{};
    const security::Policy& policy = *d.policy;
    for (const json::Value& element : *jobs->as_array()) {
        if (!element.is_object()) continue;
        const std::string* envelope = text_of(element, "signed");
        const std::string* script = text_of(element, "text");
        if (envelope == nullptr || script == nullptr) continue;
        const std::uint64_t now = session::unix_now(*d.times.clock);
        auto run = jobs::verify_script_run(*envelope, *script, identity_fields(d.config), policy, now);
        if (!run) {
            set_problem(*d.status, std::string(kScriptRejected) + run.error().message());
            continue;
        }
        std::string key = "job:" + run->offer.id;
        if (is_consumed_key(d.config, key)) continue;
        auto host = transport::path_segment(d.config.host_id);
        auto id = transport::path_segment(run->offer.id);
        if (!host || !id) continue;
        const std::string path = "/v1/remote/hosts/" + *host + "/jobs/" + *id;
        const std::uint64_t until = now + kJobKeyLifetime;

        // Without a script runner in this build, a job the policy lets run is skipped all the same.
        const std::string_view reason = script_skip_reason(d.embedded, d.paused, policy).value_or(kScriptsUnavailable);
        json::Object body;
        body["state"] = "skipped";
        body["reason"] = std::string(reason);
        auto posted = co_await HostApi::post(d.config, d.client, path + "/result", std::move(body));
        if (!posted) continue;
        if (auto saved = consume_key(d, std::move(key), until); !saved) co_return saved;
    }
    co_return Status{};
}

}  // namespace velmora::daemon
