#include "desktop/session/drop_report.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace velmora::desktop::runtime {

RetryClock steady_retry_clock() {
    return RetryClock{[] { return std::chrono::steady_clock::now(); },
                      [](std::chrono::steady_clock::duration d) -> boost::asio::awaitable<void> {
                          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
                          co_await timer.async_wait(boost::asio::use_awaitable);
                      }};
}

json::Value drop_report_body(std::chrono::steady_clock::time_point dropped, std::chrono::steady_clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - dropped).count();
    return json::Object{{"droppedSecondsAgo", std::max(seconds, 0.0)}};
}

boost::asio::awaitable<DropReportEnd> retry_drop_report(Runtime& rt, async::BlockingPool blocking,
                                                        ApiTransport api, DropReport report, RetryClock clock) {
    const auto deadline = clock.now() + kDropReportLimit;
    std::chrono::steady_clock::duration wait = kDropReportFirstWait;
    while (clock.now() < deadline) {
        co_await clock.sleep(wait);
        wait = std::min<std::chrono::steady_clock::duration>(wait * 2, kDropReportLongestWait);
        if (clock.now() >= deadline) break;
        // Sent as a session's request either way: its refusal ends this retry and signs nobody out.
        SecretBytes token = report.token ? *report.token : *rt.sign_in_token.lock();
        auto send = [&rt, api, path = report.path, body = drop_report_body(report.dropped, clock.now()),
                     token = std::move(token)]() mutable {
            return send_api_request(SessionAuth{std::move(token)}, rt, api, "POST", path, body);
        };
        // Made apart from the co_await: g++ 12 destroys a temporary argument there twice.
        auto sending = async::run_blocking(blocking, std::move(send));
        auto sent = co_await std::move(sending);
        if (sent) co_return DropReportEnd::reported;
        if (sent.error().message() == kSessionAccessEnded) co_return DropReportEnd::refused;
    }
    co_return DropReportEnd::gave_up;
}

}  // namespace velmora::desktop::runtime
