#include "host/daemon/power_requests_step.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "engine/session/clock.hpp"
#include "engine/transport/path_segment.hpp"

namespace velmora::daemon {
namespace {

constexpr std::string_view kRequestStopped = "The request stopped unexpectedly";

bool acknowledged(const json::Value& answer, const std::string& envelope) {
    if (!answer.is_object()) return false;
    const json::Value* accepted = answer.find("accepted");
    const json::Value* echoed = answer.find("signed");
    return accepted != nullptr && accepted->is_bool() && *accepted->as_bool() && echoed != nullptr &&
           echoed->is_string() && *echoed->as_string() == envelope;
}

}  // namespace

json::Value completion_body(const Status& outcome) {
    return json::Object{{"completed", outcome.has_value()},
                        {"detail", outcome ? json::Value(nullptr) : json::Value(outcome.error().message())}};
}

asio::awaitable<void> run_request_task(identity::Config config, HttpClient client, std::string host_id,
                                       power::Offer request, std::string path, async::BlockingPool pool,
                                       std::shared_ptr<const power::PowerRequestServices> services, RetryWait wait) {
    auto handle = async::spawn_blocking(pool, [services, host_id, request]() {
        return power::run_power_request(*services, host_id, request);
    });
    auto joined = co_await handle.join();
    const Status outcome = joined ? *joined : Status(fail(std::string(kRequestStopped)));
    co_await post_completion(std::move(config), std::move(client), std::move(path), completion_body(outcome),
                             std::move(wait));
}

PowerRequestStarter power_request_starter(std::shared_ptr<const power::PowerRequestServices> services,
                                          RetryWait wait) {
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
        if (d.config.pending) continue;
        std::string key = "power:" + request->id;
        if (is_consumed_key(d.config, key)) continue;
        auto host = transport::path_segment(d.config.host_id);
        auto id = transport::path_segment(request->id);
        if (!host || !id) continue;
        const std::string path = "/v1/remote/hosts/" + *host + "/power/" + *id;
        const std::optional<std::string> reason = power::power_request_refusal(*d.policy, d.paused);

        auto answer = co_await HostApi::post(d.config, d.client, path + "/accept", json::Object{});
        if (!answer) {
            const std::string text = answer.error().text();
            if (refused_for_good(text))
                if (auto saved = consume_key(d, key, now + kPowerKeyLifetime); !saved) co_return saved;
            set_problem(*d.status, std::string(kPowerNotAcknowledged) + text);
            continue;
        }
        if (auto saved = consume_key(d, key, now + kPowerKeyLifetime); !saved) co_return saved;
        if (!acknowledged(*answer, *envelope)) {
            set_problem(*d.status, std::string(kPowerAckDiffers));
            continue;
        }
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
