#include "desktop/pellwin/support_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <limits>

#include "desktop/pellwin/admission.hpp"
#include "desktop/runtime/host_requests.hpp"
#include "engine/security/envelope.hpp"
#include "engine/session/clock.hpp"
#include "engine/transport/path_segment.hpp"
#include "platform/x11/display_settings.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::desktop::pellwin {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using retry::Duration;

void emit(HostRun& run, json::Object payload) {
    if (run.app) run.app->emit_all(std::string(kHostEvent), json::Value(std::move(payload)));
}

// The running session ends; `by_host` marks it as ended for a reason of the server's, so it is
// not resumable.
void end_current(HostRun& run, bool by_host) {
    if (!run.current) return;
    if (by_host) *run.current->ended_by_host = true;
    run.current->stop.cancel();
}

std::string whole_seconds(Duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

bool is_pending(const json::Value& entry) {
    const json::Value* state = entry.is_object() ? entry.find("state") : nullptr;
    return state != nullptr && state->is_string() && *state->as_string() == "pending";
}

// A finished session task is collected: its consent record kept and, in run-once support, the
// time within which a hand-over or a resume may still follow.
void collect_ended(HostRun& run, std::uint64_t now) {
    if (!run.current || !run.current->ended.is_cancelled()) return;
    CurrentSession ended = std::move(*run.current);
    run.current.reset();
    run.watcher_ids.clear();
    run.last_consent = std::move(*ended.result->lock());
    if (run.config.pellwin)
        run.dropped = DroppedSession{ended.id,
                                     grants::saturating_add(now, run.last_consent ? kDroppedWithConsentSeconds : kDroppedSeconds),
                                     !*ended.ended_by_host && !run.stop.is_cancelled(), ended.permissions};
}

// What a watcher task takes of the Host's configuration: all but the private key, which it never
// uses; the copy it gets is wiped when it lets it go, as every secret field is.
security::HostConfig without_private_key(const security::HostConfig& config) {
    security::HostConfig copy = config;
    copy.private_key.wipe();
    return copy;
}

// One watcher task per watcher request of the running session.
void dispatch_watchers(SupportLoopServices& services, HostRun& run, const json::Array& sessions,
                       const security::Policy& policy, std::uint64_t now) {
    if (!services.start_watcher) return;
    const std::string& current = run.current->id;
    for (const json::Value& entry : sessions) {
        if (!is_pending(entry)) continue;
        const json::Value* observer = entry.find("observerOf");
        if (observer == nullptr || !observer->is_string() || *observer->as_string() != current) continue;
        const std::string* id = member_text(entry, "id");
        if (id == nullptr || !run.watcher_ids.insert(*id).second) continue;
        WatcherRequest request{run.app, without_private_key(run.config), *id,
                               check_watcher_entry(entry, run.config, current, policy, now),
                               *run.watcher_slot->lock(), run.current->stop, run.session_lock};
        services.start_watcher(std::move(request));
    }
}

}  // namespace

Duration heartbeat_backoff(std::uint32_t failures, const std::function<Duration(Duration)>& jitter) {
    const std::uint32_t n = std::clamp<std::uint32_t>(failures, 1, 20);
    const Duration base = std::min<Duration>(Duration(std::chrono::seconds(5)) * (std::uint64_t{1} << (n - 1)),
                                             std::chrono::seconds(300));
    const Duration half = base / 2;
    return half + std::min(jitter(half), half);
}

json::Value heartbeat_body(const std::vector<std::string>& screens, const os::SystemLoad& load) {
    json::Array names(screens.begin(), screens.end());
    json::Object vitals;
    if (load.cpu_percent) vitals.emplace("cpuPercent", std::uint64_t{*load.cpu_percent});
    if (load.memory_used_bytes) vitals.emplace("memoryUsedBytes", *load.memory_used_bytes);
    if (load.memory_total_bytes) vitals.emplace("memoryTotalBytes", *load.memory_total_bytes);
    return json::Object{{"screens", std::move(names)},
                        {"encoder", std::string(kEncoderName)},
                        {"capabilities", json::Array{"resume"}},
                        {"vitals", std::move(vitals)}};
}

Result<security::Policy> heartbeat_policy(const json::Value& reply, const security::HostConfig& config,
                                          std::uint64_t accepted_revision, std::uint64_t now) {
    const json::Value* envelope = reply.is_object() ? reply.find("policy") : nullptr;
    if (envelope == nullptr || !envelope->is_string()) return fail("Missing policy");
    auto policy = security::open_signed_policy(*envelope->as_string(), config.issuer);
    if (!policy) return fail(std::move(policy.error()));
    if (policy->tenant_id != config.tenant_id || policy->host_id != config.host_id ||
        policy->client_id != config.client_id || now >= policy->expires_at || policy->revision < accepted_revision)
        return fail("Invalid heartbeat policy");
    return policy;
}

std::vector<std::string> display_screens() {
    std::vector<std::string> names;
    auto displays = platform::x11::RandrDisplays::open(std::string());
    if (!displays) return names;
    auto monitors = (*displays)->monitors();
    if (!monitors) return names;
    for (const auto& m : *monitors)
        names.push_back(m.name + " · " + std::to_string(m.width) + " × " + std::to_string(m.height));
    return names;
}

boost::asio::awaitable<Status> run_support_loop(SupportLoopServices& services, HostRun& run) {
    HostServices& host = *services.host;
    const runtime::HostConfig poster{run.config.server, run.config.tenant_id, run.config.host_id, run.config.credential};
    auto segment = transport::path_segment(run.config.host_id);
    if (!segment) co_return fail(std::move(segment.error()));
    const std::string path = "/v1/remote/hosts/" + *segment + "/heartbeat";
    Duration next{0};
    std::uint32_t failures = 0;
    std::optional<os::LoadSample> cpu;
    for (;;) {
        // Wait for the stop, the timer or the wake signal; the stop comes first.
        if (run.stop.is_cancelled()) co_return Status{};
        auto waited = co_await (run.stop.wait() || services.sleep(next) || run.wake->wait());
        if (waited.index() == 0 || run.stop.is_cancelled()) co_return Status{};
        next = kHeartbeatInterval;
        const std::uint64_t now = session::unix_now(*host.clock);
        collect_ended(run, now);

        // Run-once support ends once nothing followed its session in time; a support code that
        // has run out ends a Host with nothing to serve.
        if (!run.current && run.dropped && run.dropped->deadline < now) co_return Status{};
        if (!run.current && !run.dropped && run.config.code_expires_at && now >= *run.config.code_expires_at)
            co_return fail(std::string(kCodeExpired));

        // The heartbeat.
        const json::Value body = heartbeat_body(services.screens ? services.screens() : std::vector<std::string>{},
                                                services.vitals ? services.vitals(cpu) : os::SystemLoad{});
        // The job holds its own copies: it still runs when the Host stops and takes this frame with it.
        auto beat = [poster, api = host.api, path, body] { return runtime::host_post(poster, api, path, body); };
        auto reply = co_await async::run_blocking(host.blocking, std::move(beat));
        if (!reply) {
            // A failed heartbeat: refused ends the Host, anything else is retried.
            if (const auto* refused = std::get_if<retry::Rejected>(&reply.error()))
                co_return fail("The support server no longer accepts this computer (" + std::to_string(refused->status) +
                               "). Get a new code to continue.");
            if (failures != std::numeric_limits<std::uint32_t>::max()) ++failures;
            const auto* asked = std::get_if<retry::RetryAfter>(&reply.error());
            next = asked ? asked->delay : heartbeat_backoff(failures, services.jitter);
            end_current(run, false);
            const std::string seconds = whole_seconds(next);
            emit(run, {{"type", "offline"},
                       {"message", "Can\u2019t reach the support server; retrying in " + seconds + " s. " + retry::failure_message(reply.error())},
                       {"retryIn", std::stoull(seconds)}});
            continue;
        }
        // Back online.
        if (failures != 0) emit(run, {{"type", "online"}});
        failures = 0;

        // The policy.
        auto policy = heartbeat_policy(*reply, run.config, run.guard.policy_floor(), now);
        if (!policy) {
            end_current(run, true);
            emit(run, {{"type", "rejected"}, {"message", "Server policy rejected: " + policy.error().message()}});
            continue;
        }
        // The session list.
        const json::Value* sessions = reply->find("sessions");
        if (sessions == nullptr || !sessions->is_array()) {
            end_current(run, true);
            emit(run, {{"type", "rejected"}, {"message", "Server response did not list sessions"}});
            continue;
        }
        const bool serving = !policy->stopped && policy->mode != "Off";
        // The running session: ended by a stop, "Off" or a new revision; by its absence from
        // the list too, but then it may resume. No new one is taken until it is collected.
        if (run.current) {
            if (!serving || policy->revision != run.guard.policy_floor()) end_current(run, true);
            const bool listed = std::any_of(sessions->as_array()->begin(), sessions->as_array()->end(), [&](const json::Value& e) {
                const json::Value* id = e.is_object() ? e.find("id") : nullptr;
                return id != nullptr && id->is_string() && *id->as_string() == run.current->id;
            });
            if (!listed) end_current(run, false);
            if (!run.current->stop.is_cancelled()) dispatch_watchers(services, run, *sessions->as_array(), *policy, now);
            continue;
        }
        // A new session: the first pending request of its own not refused a while ago, one per
        // round.
        if (!serving || !services.admit) continue;
        std::erase_if(run.refused, [&](const auto& r) { return r.second <= now; });
        for (const json::Value& entry : *sessions->as_array()) {
            if (!is_pending(entry)) continue;
            const json::Value* observer = entry.find("observerOf");
            if (observer != nullptr && !observer->is_null()) continue;
            if (!run.refused.empty() && run.refused.contains(refusal_key(entry, run.config.issuer))) continue;
            if (auto ended = co_await services.admit(run, entry, *policy)) co_return std::move(*ended);
            break;
        }
    }
}

}  // namespace velmora::desktop::pellwin
