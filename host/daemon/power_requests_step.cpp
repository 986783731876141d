/*
 * Carries signed power requests from a heartbeat answer to their completion. handle_power_requests
 * first works out whether this PC declines, for a pending PC by checking the sealed password as
 * well, then acknowledges the request, saves its key, and either posts the refusal or hands the
 * request to the starter. The started task runs the blocking work on the pool and posts the
 * outcome with the retries of the scheduled-job step. The step and the task share no mutable
 * state: the task gets its own identity, request and path.
 */
#include "host/daemon/power_requests_step.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "engine/core/base64.hpp"
#include "engine/pc_password/seal.hpp"
#include "engine/pc_password/verifier.hpp"
#include "engine/session/clock.hpp"
#include "engine/transport/path_segment.hpp"
#include "host/daemon/session_requests.hpp"

namespace velmora::daemon {
namespace {

constexpr std::string_view kRequestStopped = "The request stopped unexpectedly";

// The echoed text must equal the envelope byte for byte. An answer that says accepted but carries
// a different "signed" value, or none, does not count.
bool acknowledged(const json::Value& answer, const std::string& envelope) {
    if (!answer.is_object()) return false;
    const json::Value* accepted = answer.find("accepted");
    const json::Value* echoed = answer.find("signed");
    return accepted != nullptr && accepted->is_bool() && *accepted->as_bool() && echoed != nullptr &&
           echoed->is_string() && *echoed->as_string() == envelope;
}

// Why a PC that is not enrolled declines a request before its password is looked at; none when
// nothing does. Such a PC needs no unattended mode: the password stands for the person's consent.
std::optional<std::string> pending_refusal(const Daemon& d) {
    if (d.embedded) return std::string(kPowerNoPasswordEmbedded);
    if (d.paused) return std::string(power::kPausedRefusal);
    if (d.policy->stopped || d.policy->mode == "Off") return std::string(power::kStoppedRefusal);
    // All bits of the mask must be present, not just one: were the mask 6, permissions of 4 would
    // give 4 and be refused, while 7 would give 6 and pass.
    if ((d.policy->permissions & power::kRestartPermissions) != power::kRestartPermissions)
        return std::string(power::kPolicyRefusal);
    return std::nullopt;
}

// The checks before the derivation, in their order: the opened password, or why not. The
// decoded key goes with its frame, wiped.
Result<pc_password::Payload> open_power_password(const Daemon& d, const power::Offer& request, std::uint64_t now) {
    const identity::Config& config = d.config;
    // Comes first, so that while tries are barred the private key is not even decoded.
    if (auto may = password_may_be_tried(d, now); !may) return std::unexpected(std::move(may.error()));
    auto key = base64::decode_secret(config.private_key.view());
    if (!key) return std::unexpected(std::move(key.error()));
    auto label = pc_password::power_request_label(request.request_key.value_or(""));
    if (!label) return std::unexpected(std::move(label.error()));
    auto opened = pc_password::open_sealed_password(key->span(), config.tenant_id, config.host_id, *label,
                                                    request.password_seal.value_or(""));
    if (!opened) return std::unexpected(std::move(opened.error()));
    // Age and earlier use can only be judged now, because they are read from the opened payload.
    if (auto fresh = check_password_use(config, *opened, now, kPowerPasswordTooOld, kPowerPasswordUsed); !fresh)
        return std::unexpected(std::move(fresh.error()));
    return opened;
}

// The PC's password of a request for a PC that is not enrolled; the acknowledgement's save keeps
// the nonce it marks used.
asio::awaitable<Status> check_power_password(Daemon& d, const power::Offer& request, std::uint64_t now) {
    auto opened = open_power_password(d, request, now);
    // The whole error chain is folded into one message here, since the caller shows only message()
    // and would otherwise lose the causes.
    if (!opened) co_return fail(opened.error().chain());
    co_return co_await verify_opened_password(d, std::move(*opened), now);
}

}  // namespace

json::Value completion_body(const Status& outcome) {
    return json::Object{{"completed", outcome.has_value()},
                        {"detail", outcome ? json::Value(nullptr) : json::Value(outcome.error().message())}};
}

// Takes everything by value because it is spawned detached: the caller's variables may be gone by
// the time the pool runs the request or a retry of the completion is due.
asio::awaitable<void> run_request_task(identity::Config config, HttpClient client, std::string host_id,
                                       power::Offer request, std::string path, async::BlockingPool pool,
                                       std::shared_ptr<const power::PowerRequestServices> services, RetryWait wait) {
    // The job holds its own copies and a share of the services, so it depends on nothing in this
    // coroutine's frame while it runs on another thread.
    auto handle = async::spawn_blocking(pool, [services, host_id, request]() {
        return power::run_power_request(*services, host_id, request);
    });
    auto joined = co_await handle.join();
    // A join failure means the job ended without a result. It is turned into an ordinary failed
    // outcome, so that the server still gets a completion.
    const Status outcome = joined ? *joined : Status(fail(std::string(kRequestStopped)));
    co_await post_completion(std::move(config), std::move(client), std::move(path), completion_body(outcome),
                             std::move(wait));
}

PowerRequestStarter power_request_starter(std::shared_ptr<const power::PowerRequestServices> services,
                                          RetryWait wait) {
    // The daemon is read only while this closure runs; what the task needs from it is copied into
    // the coroutine's parameters. An empty wait selects the runtime's timer.
    return [services, wait](const asio::any_io_executor& ex, Daemon& d, identity::Config config, power::Offer request,
                            std::string path) {
        asio::co_spawn(ex,
                       run_request_task(std::move(config), d.client, d.config.host_id, std::move(request),
                                        std::move(path), d.pool, services, wait ? wait : timer_wait()),
                       asio::detached);
    };
}

asio::awaitable<Status> handle_power_requests(Daemon& d, const json::Value* power, const PowerRequestStarter& start) {
    if (power == nullptr || !power->is_array() || !d.policy) co_return Status{};
    for (const json::Value& element : *power->as_array()) {
        const std::string* envelope = element.as_string();
        if (envelope == nullptr) continue;
        const std::uint64_t now = session::unix_now(*d.times.clock);
        auto request = power::verify_power_request(*envelope, identity_fields(d.config), *d.policy, now);
        if (!request) {
            set_problem(*d.status, std::string(kPowerRejected) + request.error().message());
            continue;
        }
        std::string key = "power:" + request->id;
        // Tested before the password check, so a request that is already dealt with does not cost
        // another password attempt.
        if (is_consumed_key(d.config, key)) continue;
        auto host = transport::path_segment(d.config.host_id);
        auto id = transport::path_segment(request->id);
        if (!host || !id) continue;
        const std::string path = "/v1/remote/hosts/" + *host + "/power/" + *id;
        // The reason is only remembered at this point. A declined request is still acknowledged
        // and its key consumed, and the reason then goes out as its completion.
        std::optional<std::string> reason =
            d.config.pending ? pending_refusal(d) : power::power_request_refusal(*d.policy, d.paused);
        // A password is looked at only when nothing else declines the request, which saves the
        // derivation and leaves the password unused.
        if (d.config.pending && !reason) {
            if (auto checked = co_await check_power_password(d, *request, now); !checked) {
                const std::string error = checked.error().message();
                if (d.log != nullptr)
                    (void)audit::report_event(*d.log, "host=" + d.config.host_id + " power=" + request->id +
                                                          " PC password refused: " + error);
                reason = "PC password refused: " + error;
            }
        }

        // For a pending PC this must follow the password check, because the save after the
        // acknowledgement also stores the used nonce.
        auto answer = co_await HostApi::post(d.config, d.client, path + "/accept", json::Object{});
        if (!answer) {
            const std::string text = answer.error().text();
            // Only a final refusal consumes the key here; after a passing failure the request may
            // be tried again from a later answer.
            if (refused_for_good(text))
                if (auto saved = consume_key(d, key, now + kPowerKeyLifetime); !saved) co_return saved;
            set_problem(*d.status, std::string(kPowerNotAcknowledged) + text);
            continue;
        }
        // Saved before the echo is compared and before anything starts, so even a request with a
        // differing acknowledgement is not taken twice. With now at 1,000,000 the key is kept
        // until 1,003,600. If the save fails, nothing is started.
        if (auto saved = consume_key(d, key, now + kPowerKeyLifetime); !saved) co_return saved;
        if (!acknowledged(*answer, *envelope)) {
            set_problem(*d.status, std::string(kPowerAckDiffers));
            continue;
        }
        // Posted once and without retries, whose waits would hold up the rest of the array.
        if (reason) {
            (void)co_await HostApi::post(d.config, d.client, path + "/complete",
                                         completion_body(fail(std::string(*reason))));
            continue;
        }
        if (start) start(co_await asio::this_coro::executor, d, identity::clone_config(d.config), std::move(*request), path);
    }
    co_return Status{};
}

}  // namespace velmora::daemon
