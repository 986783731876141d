/*
 * Takes crash summaries that Hosts upload and holds them in memory per Host, with answers that a
 * test can set beforehand. An upload passes its credential, content type and body checks first,
 * then takes the front answer of the script queue, and is stored only when that answer is 2xx. The
 * test routes fill the queue and read the stored summaries through the same methods that C++
 * callers use. The queue and the store share one lock, which is never held while a coroutine is
 * suspended.
 */
#include "tools/devserver/crash_report_routes.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/json/json.hpp"
#include "engine/transport/async.hpp"

namespace velmora::devserver {
namespace {

// The JSON form of one scripted answer. Both members have defaults, so {"stall":true} reads as
// status 200 with a stall.
struct AnswerRecord {
    std::uint16_t status = 200;
    bool stall = false;
};
constexpr auto json_schema(std::type_identity<AnswerRecord>) {
    using namespace json;
    return strict_record<AnswerRecord>("struct AnswerRecord", field("status", &AnswerRecord::status, kDefault),
                                       field("stall", &AnswerRecord::stall, kDefault));
}
struct AnswersRecord {
    std::vector<AnswerRecord> answers;
};
constexpr auto json_schema(std::type_identity<AnswersRecord>) {
    using namespace json;
    return strict_record<AnswersRecord>("struct AnswersRecord", field("answers", &AnswersRecord::answers));
}
}  // namespace

void CrashReportRoutes::add_routes(Router& router) {
    router.add(http::verb::post, "/v1/remote/hosts/{host}/crash-reports",
               [this](const Request& r, const RouteParams& p) { return upload(r, p); });
}

void CrashReportRoutes::add_test_routes(Router& router) {
    router.add(http::verb::post, "/v1/test/crash-reports/answers",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto record = json::from_text<AnswersRecord>(request.body());
                   if (!record) co_return json_error(request, http::status::bad_request, record.error().text());
                   std::vector<CrashUploadAnswer> answers;
                   for (const AnswerRecord& a : record->answers) {
                       // One bad entry refuses the whole list before script() is called, so the
                       // answers already queued stay: [503, 99] gives a 400 and changes nothing.
                       if (a.status < 100 || a.status > 599)
                           co_return json_error(request, http::status::bad_request, "A status is from 100 to 599");
                       answers.push_back({a.status, a.stall});
                   }
                   script(std::move(answers));
                   co_return json_response(request, http::status::ok, "{}");
               });
    router.add(http::verb::post, "/v1/test/hosts/crash-reports",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto host = json::from_text<HostRecord>(request.body());
                   if (!host) co_return json_error(request, http::status::bad_request, host.error().text());
                   json::Array reports;
                   for (const crash_report::CrashSummary& s : kept({host->tenant_id, host->host_id})) {
                       // write_summary gives text, so it is parsed back into a value to nest as an
                       // object in the array rather than as a quoted string. A summary that does
                       // not parse is left out.
                       if (auto value = json::from_text<json::Value>(crash_report::write_summary(s)))
                           reports.push_back(std::move(*value));
                   }
                   co_return json_response(request, http::status::ok,
                                           json::to_text(json::Value(json::Object{{"reports", std::move(reports)}})));
               });
}

void CrashReportRoutes::script(std::vector<CrashUploadAnswer> answers) {
    auto state = state_.lock();
    // Replaces what is left of an earlier script instead of adding to it; an empty list brings
    // back the plain 200 answers.
    state->script.assign(answers.begin(), answers.end());
}

std::vector<crash_report::CrashSummary> CrashReportRoutes::kept(const HostKey& host) const {
    auto state = state_.lock();
    const auto it = state->kept.find(host);
    // The result is a copy made under the lock, so later uploads cannot change it under the
    // caller. A Host without uploads gives an empty list.
    return it == state->kept.end() ? std::vector<crash_report::CrashSummary>{} : it->second;
}

asio::awaitable<Response> CrashReportRoutes::upload(const Request& request, const RouteParams& params) {
    auto host = host_of(request, params, accounts_);
    if (!host) co_return std::move(host.error());
    if (!is_json_content(request))
        co_return json_error(request, http::status::unsupported_media_type, "Expected a JSON body");
    const std::string_view body = request.body();
    // Looks past JSON whitespace for the opening brace, so " [1]" or an empty body is a 400, while
    // an object that read_summary refuses is a 422.
    const std::size_t first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || body[first] != '{')
        co_return json_error(request, http::status::bad_request, "Expected a crash summary as a JSON object");
    auto summary = crash_report::read_summary(body);
    if (!summary) co_return json_error(request, http::status::unprocessable_entity, summary.error().text());

    CrashUploadAnswer answer;
    {
        // The block ends the lock before any co_await: a stalled upload holding it would block
        // every later upload and test call. Refused uploads returned earlier, so they use up no
        // scripted answer.
        auto state = state_.lock();
        if (!state->script.empty()) {
            answer = state->script.front();
            state->script.pop_front();
        }
    }
    if (answer.stall) {
        // A timer at the maximum time point does not expire, so this coroutine stays suspended
        // here without occupying the server's thread.
        asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await timer.async_wait(transport::use_tuple);
    }
    if (answer.status < 200 || answer.status > 299)
        co_return json_error(request, static_cast<http::status>(answer.status), "Scripted answer");
    // Stored before the answer is returned, so a client that has seen the 2xx finds its report in
    // kept(). A scripted 503 has returned above and leaves nothing.
    state_.lock()->kept[*host].push_back(std::move(*summary));
    co_return json_response(request, static_cast<http::status>(answer.status), "{}");
}

}  // namespace velmora::devserver
