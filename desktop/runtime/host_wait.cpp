#include "desktop/runtime/host_wait.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <limits>

#include "engine/json/codec.hpp"
#include "engine/transport/async.hpp"
#include "engine/transport/origin.hpp"
#include "engine/transport/path_segment.hpp"

namespace velmora::desktop::runtime {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

std::uint32_t one_more(std::uint32_t failures) {
    return failures == std::numeric_limits<std::uint32_t>::max() ? failures : failures + 1;
}

bool header_safe(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The "version" of a 2xx body: an integer that fits 64 signed bits, nothing else.
std::optional<std::int64_t> version_of(const std::string& body) {
    auto value = json::read<json::Value>(body);
    if (!value || !value->is_object()) return std::nullopt;
    const json::Value* version = value->find("version");
    if (version == nullptr) return std::nullopt;
    return version->as_i64();
}

}  // namespace

void HostWake::notify_one() {
    if (waiting_ > 0) {
        // Releases the earliest waiter only; a later one still waits.
        if (signal_.cancel_one() > 0) return;
    }
    pending_ = true;
}

asio::awaitable<void> HostWake::wait() {
    if (std::exchange(pending_, false)) co_return;
    ++waiting_;
    co_await signal_.async_wait(transport::use_tuple);
    --waiting_;
    co_await async::throw_if_cancelled();
}

retry::Duration host_wait_backoff_base(std::uint32_t failures) {
    const auto n = std::min<std::uint32_t>(failures, 20);
    const auto base = std::chrono::milliseconds(2500) * (std::int64_t{1} << n);
    return std::min<retry::Duration>(base, std::chrono::seconds(300));
}

retry::Duration host_wait_backoff(std::uint32_t failures) {
    const auto half = host_wait_backoff_base(failures) / 2;
    return half + velmora::retry::jitter(half);
}

Result<ApiRequest> host_wait_request(const HostConfig& config, std::int64_t seen) {
    // The Host's secret goes only to an HTTPS origin, as for every Host request.
    auto origin = transport::parse_server_origin(config.server);
    if (!origin) return fail(origin.error());
    // The Host id is the server's: it reaches the path only as one segment.
    auto host = transport::path_segment(config.host_id);
    if (!host) return fail("Invalid Host id");
    ApiRequest request;
    request.method = "GET";
    request.target = "/v1/remote/hosts/" + *host + "/wait?seen=" + std::to_string(seen);
    request.url = origin->origin() + request.target;
    request.headers.emplace_back("X-Tenant-Id", config.tenant_id);
    request.headers.emplace_back("X-Host-Secret", std::string(config.credential.view()));
    request.timeout = kHostWaitTimeout;
    for (const auto& [name, value] : request.headers) {
        if (!header_safe(value)) return fail("Invalid header value for " + name);
    }
    return request;
}

asio::awaitable<void> watch_host_events(HostConfig config, async::CancellationToken cancel,
                                        std::shared_ptr<HostWake> wake, HostWaitClient client) {
    std::int64_t seen = -1;
    std::uint32_t failures = 0;
    while (!cancel.is_cancelled()) {
        auto request = host_wait_request(config, seen);
        if (!request) co_return;  // the configuration never changes, so neither would the answer
        auto outcome = co_await (client.send(*request) || cancel.wait());
        for (auto& [name, value] : request->headers) secure_wipe(value.data(), value.size());
        if (outcome.index() == 1) co_return;
        const Result<ApiReply>& reply = std::get<0>(outcome);
        retry::Duration pause{};
        if (!reply) {
            failures = one_more(failures);
            pause = host_wait_backoff(failures);
        } else if (reply->status >= 200 && reply->status <= 299) {
            if (auto version = version_of(reply->body)) {
                // The first version after a start or a pause is only noted: nothing is known to have moved.
                if (seen >= 0 && *version != seen) wake->notify_one();
                seen = *version;
                failures = 0;
                continue;
            }
            pause = kHostWaitBadBody;
        } else if (reply->status == 404) {
            pause = kHostWaitUnknownHost;
        } else {
            failures = one_more(failures);
            std::optional<std::string_view> retry_after;
            if (reply->retry_after) retry_after = *reply->retry_after;
            auto asked = velmora::retry::retry_after_delay(static_cast<std::uint16_t>(std::min(reply->status, 65535u)), retry_after);
            pause = asked ? *asked : host_wait_backoff(failures);
        }
        seen = -1;
        auto slept = co_await (client.sleep(pause) || cancel.wait());
        if (slept.index() == 1) co_return;
    }
}

asio::awaitable<void> watch_host_events(HostConfig config, async::CancellationToken cancel,
                                        std::shared_ptr<HostWake> wake) {
    auto tls = transport::tls_client_config();
    if (!tls) co_return;
    HostWaitClient client;
    client.send = [tls = *tls](const ApiRequest& request) -> asio::awaitable<Result<ApiReply>> {
        auto reply = co_await transport::with_timeout(https_exchange(request, tls), request.timeout);
        if (!reply) co_return fail("The server did not answer in time");
        co_return std::move(*reply);
    };
    client.sleep = [](retry::Duration pause) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, pause);
        co_await timer.async_wait(transport::use_tuple);
    };
    co_await watch_host_events(std::move(config), std::move(cancel), std::move(wake), std::move(client));
}

}  // namespace velmora::desktop::runtime
