/*
 * Gives the inventory report task its identity source and its poster, and starts it detached. The
 * function from inventory_start copies the prepared parts and spawns run_inventory_task, which
 * fills in the two callbacks and hands over to inventory::report_task; uploads go out through
 * post_inventory. Credentials are read at each upload, so a change published on the watch reaches
 * the next one without a restart.
 */
#include "host/daemon/inventory_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/transport/path_segment.hpp"
#include "host/daemon/daemon.hpp"

namespace velmora::daemon {

namespace asio = boost::asio;

// Takes client and credentials by reference, so the caller must keep both alive until the
// coroutine ends.
asio::awaitable<Status> post_inventory(const HttpClient& client, const IdentitySnapshot& credentials,
                                       std::string body) {
    ApiRequest request;
    request.method = http::verb::post;
    // The Host id reaches the path only as one segment.
    auto host = transport::path_segment(credentials.host_id);
    // A refused Host id does not return here: the error travels in the request, whose URL gets an
    // empty segment.
    if (!host) request.fault = host.error();
    request.url = credentials.server + "/v1/remote/hosts/" + (host ? *host : std::string()) + "/inventory";
    request.headers.emplace_back("X-Tenant-Id", SecretBytes(credentials.tenant_id));
    request.headers.emplace_back("X-Host-Secret", credentials.credential);
    request.body = std::move(body);
    auto sending = send_request(client, std::move(request));
    auto answer = co_await std::move(sending);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto reading = read_api_response(std::move(*answer));
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(read.error().error());
    co_return Status{};
}

asio::awaitable<void> run_inventory_task(async::CancellationToken token,
                                         std::shared_ptr<SharedProtectorKind> identity_status,
                                         async::WatchReceiver<IdentitySnapshot> credentials, HttpClient client,
                                         inventory::ReportParts base) {
    base.identity = [identity_status]() -> std::optional<inventory::IdentityFields> {
        // When the lock cannot be had, the source answers with no identity fields.
        auto lock = identity_status->lock_sound();
        if (!lock) return std::nullopt;
        return inventory::IdentityFields{(*lock)->kind, (*lock)->key_rotated_at};
    };
    // Reading updates the receiver; the shared pointer lets the const lambda do that, and copies
    // of the poster share one receiver.
    auto cell = std::make_shared<async::WatchReceiver<IdentitySnapshot>>(std::move(credentials));
    // The captures live in the lambda object, not in the coroutine's frame, so base.post must
    // outlive each upload it starts.
    base.post = [cell, client = std::move(client)](json::Value body) -> asio::awaitable<Status> {
        // The copy of the secret is a wiping buffer: it leaves nothing behind on any path.
        const IdentitySnapshot now = cell->borrow_and_update();
        auto posting = post_inventory(client, now, json::to_text(body));
        co_return co_await std::move(posting);
    };
    co_await inventory::report_task(std::move(base), std::move(token));
}

std::function<void(Daemon&, async::CancellationToken)> inventory_start(asio::any_io_executor ex,
                                                                       inventory::ReportParts base) {
    return [ex, base = std::move(base)](Daemon& d, async::CancellationToken token) {
        // Each start is a task of its own, with its own update status and threads' flags.
        inventory::ReportParts parts = base;
        parts.shared = std::make_shared<inventory::ReportShared>();
        // Daemon is read only while the arguments are built; the task owns its parameters and does
        // not hold d. Being detached, it reports its end to nobody, and the token is what stops
        // it.
        asio::co_spawn(ex,
                       run_inventory_task(std::move(token), d.protector_kind, d.identity_watch->subscribe(), d.client,
                                          std::move(parts)),
                       asio::detached);
    };
}

}  // namespace velmora::daemon
