#include "desktop/runtime/host_inventory.hpp"

#include <memory>

#include "engine/transport/path_segment.hpp"

namespace velmora::desktop::runtime {

namespace asio = boost::asio;

Result<std::string> inventory_path(std::string_view host_id) {
    auto segment = transport::path_segment(host_id);
    if (!segment) return std::unexpected(std::move(segment.error()));
    return "/v1/remote/hosts/" + *segment + "/inventory";
}

asio::awaitable<void> inventory_report_task(HostConfig config, ApiTransport transport, async::BlockingPool pool,
                                            async::CancellationToken stop, inventory::ReportParts base) {
    base.identity = nullptr;
    auto fixed = std::make_shared<const HostConfig>(std::move(config));
    base.post = [fixed, transport = std::move(transport), pool = std::move(pool)](
                    json::Value body) -> asio::awaitable<Status> {
        auto path = inventory_path(fixed->host_id);
        if (!path) co_return std::unexpected(std::move(path.error()));
        std::optional<std::expected<json::Value, retry::HostPostError>> posted;
        std::string lost;
        try {
            // Named, not a temporary of the co_await: g++ 12 mishandles those in coroutine frames. The
            // job holds its own copies: a Host that stops while it waits for a thread takes this frame
            // (and the post's closure) with it, and the job still runs.
            auto job = [fixed, transport, target = std::move(*path), body = std::move(body)] {
                return host_post(*fixed, transport, target, body);
            };
            auto running = async::run_blocking(pool, std::move(job));
            posted = co_await std::move(running);
        } catch (const std::exception& e) {
            lost = e.what();
        }
        if (!posted) co_return fail(lost);
        if (!*posted) co_return fail(retry::debug_text(posted->error()));
        co_return Status{};
    };
    co_await inventory::report_task(std::move(base), std::move(stop));
}

}  // namespace velmora::desktop::runtime
