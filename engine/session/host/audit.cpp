#include "engine/session/host/audit.hpp"

namespace velmora::session::host {

asio::awaitable<Status> audit(std::string name, std::string detail, AuditSink& sink,
                              std::chrono::steady_clock::duration reply_limit) {
    auto [reply, answer] = direct::one_shot<bool>(co_await asio::this_coro::executor);
    AuditRequest request{std::move(name), std::move(detail), std::move(reply)};
    auto queuing = sink.send(std::move(request));
    const bool queued = co_await std::move(queuing);
    if (!queued) co_return fail(std::string(kAuditSinkClosed));
    std::optional<bool> recorded = co_await answer.wait(reply_limit);
    co_await async::throw_if_cancelled();
    if (recorded) {
        if (*recorded) co_return Status{};
        co_return fail(std::string(kAuditUnavailable));
    }
    if (answer.sender_gone()) co_return fail(std::string(kAuditReplyDropped));
    co_return fail(std::string(kTimedOut));
}

}  // namespace velmora::session::host
