#include "tools/devserver/crash_report_routes.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/transport/async.hpp"

namespace velmora::devserver {

void CrashReportRoutes::add_routes(Router& router) {
    router.add(http::verb::post, "/v1/remote/hosts/{host}/crash-reports",
               [this](const Request& r, const RouteParams& p) { return upload(r, p); });
}

void CrashReportRoutes::script(std::vector<CrashUploadAnswer> answers) {
    auto state = state_.lock();
    state->script.assign(answers.begin(), answers.end());
}

std::vector<crash_report::CrashSummary> CrashReportRoutes::kept(const HostKey& host) const {
    auto state = state_.lock();
    const auto it = state->kept.find(host);
    return it == state->kept.end() ? std::vector<crash_report::CrashSummary>{} : it->second;
}

asio::awaitable<Response> CrashReportRoutes::upload(const Request& request, const RouteParams& params) {
    auto host = host_of(request, params, accounts_);
    if (!host) co_return std::move(host.error());
    if (!is_json_content(request))
        co_return json_error(request, http::status::unsupported_media_type, "Expected a JSON body");
    const std::string_view body = request.body();
    const std::size_t first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || body[first] != '{')
        co_return json_error(request, http::status::bad_request, "Expected a crash summary as a JSON object");
    auto summary = crash_report::read_summary(body);
    if (!summary) co_return json_error(request, http::status::unprocessable_entity, summary.error().text());

    CrashUploadAnswer answer;
    {
        auto state = state_.lock();
        if (!state->script.empty()) {
            answer = state->script.front();
            state->script.pop_front();
        }
    }
    if (answer.stall) {
        asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await timer.async_wait(transport::use_tuple);
    }
    if (answer.status < 200 || answer.status > 299)
        co_return json_error(request, static_cast<http::status>(answer.status), "Scripted answer");
    state_.lock()->kept[*host].push_back(std::move(*summary));
    co_return json_response(request, static_cast<http::status>(answer.status), "{}");
}

}  // namespace velmora::devserver
