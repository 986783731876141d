/*
 * Takes in error reports, crash summaries and feedback over HTTP and keeps them in memory behind
 * one lock. A report passes a chain of refusals, namely the product header, the body's form, the
 * switch and the field checks, and what gets through is stored as the JSON that was sent rather
 * than as the parsed struct. The structs exist for checking, so a handler parses the same body
 * once as a typed record and once as plain JSON. The test routes set the two switches and read the
 * kept lists back, and the lists live as long as the FeedbackLoopRoutes object.
 */
#include "tools/devserver/feedback_loop_routes.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "engine/json/json.hpp"
#include "tools/devserver/sign_in_api.hpp"
#include "tools/devserver/website_routes.hpp"

namespace velmora::devserver {
namespace {

// The fields with a closed set of values, such as severity, source and os, are plain strings here.
// Parsing therefore proves only the shape of a report, and report_problem must run before one is
// kept.
struct ErrorReport {
    std::string severity, message, stack, name, source, route, version, channel, os;
    std::vector<std::string> breadcrumbs;
};
// The argument carries no data and only selects the overload by type. Argument-dependent lookup
// finds this function through ErrorReport, so the two must stay in the same namespace.
constexpr auto json_schema(std::type_identity<ErrorReport>) {
    using namespace json;
    return strict_record<ErrorReport>(
        "struct ErrorReport", field("severity", &ErrorReport::severity), field("message", &ErrorReport::message),
        field("stack", &ErrorReport::stack), field("name", &ErrorReport::name), field("source", &ErrorReport::source),
        field("route", &ErrorReport::route), field("version", &ErrorReport::version),
        field("channel", &ErrorReport::channel), field("os", &ErrorReport::os),
        field("breadcrumbs", &ErrorReport::breadcrumbs));
}

struct Feedback {
    std::string category, message, route, version;
    std::string report_id;
    std::string severity;
};
constexpr auto json_schema(std::type_identity<Feedback>) {
    using namespace json;
    // The JSON name and the C++ name differ for one member: "reportId" fills report_id.
    return strict_record<Feedback>("struct Feedback", field("category", &Feedback::category),
                                   field("message", &Feedback::message), field("route", &Feedback::route),
                                   field("version", &Feedback::version), field("reportId", &Feedback::report_id),
                                   field("severity", &Feedback::severity));
}

struct Switches {
    bool feedback_loop = false;
    bool feedback = false;
};
constexpr auto json_schema(std::type_identity<Switches>) {
    using namespace json;
    return strict_record<Switches>("struct Switches", field("feedbackLoop", &Switches::feedback_loop),
                                   field("feedback", &Switches::feedback));
}

// N is deduced from the array, so a caller that adds an allowed value must also raise the count
// written in the array's type.
template <std::size_t N>
bool one_of(std::string_view v, const std::array<std::string_view, N>& allowed) {
    return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// Accepts 1 to 51 ASCII letters and digits, the first of them a letter: "TypeError" passes, while
// "2Fast" and "My_Error" do not. The size test comes first because v[0] may not be read from an
// empty view.
bool identifier(std::string_view v) {
    if (v.empty() || v.size() > 51) return false;
    if (!((v[0] >= 'A' && v[0] <= 'Z') || (v[0] >= 'a' && v[0] <= 'z'))) return false;
    // The ranges are spelled out rather than left to std::isalnum, whose answer depends on the
    // locale and which must not be given a negative char, as a UTF-8 byte can be.
    return std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

bool breadcrumb(std::string_view v) {
    return !v.empty() && v.size() <= 60 && std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '+' || c == '-';
    });
}

// Lengths in UTF-16 units as the page counts them are at most the UTF-8 bytes.
std::string_view report_problem(const ErrorReport& r) {
    // Each refusal returns a string literal, so the view stays valid after this function ends. The
    // first failed check decides the text, and an empty view means that the report is accepted.
    if (!one_of(r.severity, std::array<std::string_view, 2>{"error", "warning"})) return "Unknown severity";
    // The factor 4 turns a limit in characters into a byte limit that cannot refuse what the page
    // allowed. 2000 characters of three bytes each are 6000 bytes, under the 8000 taken here.
    if (r.message.empty() || r.message.size() > 4 * 2000) return "A message is 1 to 2000 characters";
    if (r.stack.size() > 4 * 8000) return "A stack is at most 8000 characters";
    if (!identifier(r.name)) return "A name is an identifier";
    if (!one_of(r.source,
                std::array<std::string_view, 5>{"window_error", "unhandled_rejection", "api", "csp", "render"}))
        return "Unknown source";
    // The empty test must stand before route[0]. The rest asks only for a leading slash and at
    // most 800 bytes.
    if (r.route.empty() || r.route[0] != '/' || r.route.size() > 4 * 200) return "A route is a path";
    if (!one_of(r.channel, std::array<std::string_view, 2>{"viewer", "web"})) return "Unknown channel";
    if (!one_of(r.os, std::array<std::string_view, 6>{"windows", "macos", "android", "ios", "linux", "unknown"}))
        return "Unknown operating system";
    // An empty list passes, since all_of over nothing is true. With 20 entries or fewer each one
    // is checked, and a single bad one refuses the whole report.
    if (r.breadcrumbs.size() > 20 || !std::all_of(r.breadcrumbs.begin(), r.breadcrumbs.end(),
                                                   [](const std::string& b) { return breadcrumb(b); }))
        return "At most 20 breadcrumbs of 1 to 60 name characters";
    return {};
}

// Takes exactly 32 lowercase hex digits; an uppercase digit is refused.
bool hex32(std::string_view v) {
    return v.size() == 32 && std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

}  // namespace

void FeedbackLoopRoutes::add_config(json::Object& config) const {
    auto state = state_.lock();
    // A switch that is off adds no member at all, so a reader of the config has to take a missing
    // member as false.
    if (state->loop) config.emplace("feedbackLoop", true);
    if (state->feedback) config.emplace("feedback", true);
}

void FeedbackLoopRoutes::add_routes(Router& router) {
    router.add(http::verb::post, "/v1/feedback-loop/errors",
               [this](const Request& r, const RouteParams&) { return error_report(r); });
    router.add(http::verb::post, "/v1/feedback-loop/feedback",
               [this](const Request& r, const RouteParams&) { return feedback(r); });
}

void FeedbackLoopRoutes::add_test_routes(Router& router) {
    router.add(http::verb::post, "/v1/test/feedback-loop",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto switches = json_body<Switches>(request);
                   // The error side of json_body already holds a finished Response, which is moved
                   // out as the answer.
                   if (!switches) co_return std::move(switches.error());
                   // Both switches are set under one lock, so a request that takes the lock
                   // meanwhile sees both old values or both new ones.
                   auto state = state_.lock();
                   state->loop = switches->feedback_loop;
                   state->feedback = switches->feedback;
                   co_return json_response(request, http::status::ok, "{}");
               });
    router.add(http::verb::get, "/v1/test/feedback-loop",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   json::Object out;
                   {
                       // The three lists are copied within one lock, so they show the same moment.
                       // The block ends before the JSON text is made, which keeps reports from
                       // waiting on that work.
                       auto state = state_.lock();
                       out.emplace("errors", json::Array(state->errors.begin(), state->errors.end()));
                       out.emplace("crashes", json::Array(state->crashes.begin(), state->crashes.end()));
                       out.emplace("feedback", json::Array(state->feedback_kept.begin(), state->feedback_kept.end()));
                   }
                   co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(out))));
               });
}

asio::awaitable<Response> FeedbackLoopRoutes::error_report(const Request& request) {
    if (!product_call(request)) co_return json_error(request, http::status::bad_request, kProductHeaderMissing);
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    if (!state_.lock()->loop) co_return json_error(request, http::status::not_found, "Error reports are off");
    // A body with a "crash" member takes this path and never reaches the ErrorReport checks.
    if (const json::Value* crash = body->find("crash")) {
        // "crash" has to be the only member and an object, so {"crash": {}, "os": "linux"} is
        // refused.
        if (body->as_object()->size() != 1 || !crash->is_object())
            co_return json_error(request, http::status::bad_request, "A crash report is {\"crash\": summary}");
        // Only the inner summary is kept, without the object around it.
        state_.lock()->crashes.push_back(*crash);
        co_return json_response(request, http::status::ok, "{}");
    }
    // The body is read a second time as an ErrorReport for the checks, while the JSON value from
    // the first reading is what gets stored.
    auto report = json::from_text<ErrorReport>(request.body());
    if (!report) co_return json_error(request, http::status::bad_request, report.error().text());
    if (std::string_view problem = report_problem(*report); !problem.empty())
        co_return json_error(request, http::status::bad_request, problem);
    state_.lock()->errors.push_back(std::move(*body));
    co_return json_response(request, http::status::ok, "{}");
}

asio::awaitable<Response> FeedbackLoopRoutes::feedback(const Request& request) {
    if (!product_call(request)) co_return json_error(request, http::status::bad_request, kProductHeaderMissing);
    // The result serves only as proof of a signed-in user; nothing of the user is added to the
    // kept feedback.
    auto user = accounts_.viewer_user(request_authorization(request));
    if (!user) co_return json_error(request, user.error(), "Sign in first");
    auto record = json_body<Feedback>(request);
    if (!record) co_return std::move(record.error());
    // The switch is looked at after sign-in and parsing, so a bad body gets its own error even
    // while feedback is off.
    if (!state_.lock()->feedback) co_return json_error(request, http::status::not_found, "Feedback is off");
    // The message may have up to 16000 bytes, four for each of 4000 characters. Severity "p1" is
    // accepted only together with category "bug", while "normal" goes with any category.
    if (record->message.empty() || record->message.size() > 4 * 4000 || !hex32(record->report_id) ||
        !one_of(record->severity, std::array<std::string_view, 2>{"p1", "normal"}) ||
        (record->severity == "p1" && record->category != "bug"))
        co_return json_error(request, http::status::bad_request, "Feedback needs a message, a report id and a severity");
    auto body = json_object_body(request);
    std::string reference;
    {
        auto state = state_.lock();
        // The counter is raised before it is used, so the first reference is FB-1. Raising it and
        // storing the entry under the same lock keeps the numbers unique and in the order of the
        // list.
        reference = "FB-" + std::to_string(++state->references);
        json::Value kept = std::move(*body);
        // The reference is written into the kept copy as well, so a test can match the answer it
        // got to the stored entry.
        kept["reference"] = reference;
        state->feedback_kept.push_back(std::move(kept));
    }
    co_return json_response(request, http::status::ok,
                            json::to_text(json::Value(json::Object{{"reference", json::Value(reference)}})));
}

}  // namespace velmora::devserver
