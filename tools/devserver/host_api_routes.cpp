/*
 * Gives a Host a support code and answers key queries against the shared accounts, and lets tests
 * replace the answer of other routes. take() runs ahead of routing: it records the request and, if
 * a script is queued for that method and path, returns its next answer, so that the normal handler
 * is not needed. Scripts and recorded requests share one lock, since tests and connections may
 * touch them from different threads. A handler checks form and credentials first and changes or
 * reads the account record last.
 */
#include "tools/devserver/host_api_routes.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <random>

#include "engine/json/json.hpp"
#include "engine/security/grant.hpp"
#include "engine/session/clock.hpp"
#include "tools/devserver/remote_api.hpp"

namespace velmora::devserver {
namespace {

// In seconds, added to the current Unix time to give the code's expiry.
constexpr std::uint64_t kCodeLifetime = 600;  // within the Host's 1830-second window

struct CodeBody {
    security::WindowsTarget code_target;
};
constexpr auto json_schema(std::type_identity<CodeBody>) {
    using namespace json;
    return strict_record<CodeBody>("struct CodeBody", field("codeTarget", &CodeBody::code_target));
}

bool lower_hex_64(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Without a '?' find gives npos, and substr then takes the whole target.
std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

Response scripted_response(const Request& request, const ScriptedAnswer& a) {
    Response response(static_cast<http::status>(a.status), request.version());
    response.set(http::field::content_type, "application/json");
    // insert adds a field next to one of the same name instead of replacing it, so a script can
    // send repeated headers, and a scripted Content-Type joins the one set above.
    for (const auto& [name, value] : a.headers) response.insert(name, value);
    if (a.body_bytes) {
        // The two quotes count towards the size: 5 gives "aaa" with its quotes. The lower bound of
        // 2 keeps n - 2 from wrapping round when script() is called directly with a smaller
        // number.
        const std::size_t n = std::max<std::size_t>(*a.body_bytes, 2);
        response.body() = "\"" + std::string(n - 2, 'a') + "\"";
    } else {
        response.body() = a.body;
    }
    // Set after the scripted headers, so the connection closes whatever the script asks for.
    response.keep_alive(false);
    return response;
}

// {"status","body","bodyBytes","headers":{name: value},"delayMs"}, each optional.
std::optional<ScriptedAnswer> answer_of(const json::Value& v) {
    if (!v.is_object()) return std::nullopt;
    ScriptedAnswer a;
    // A known key with a value of the wrong type or out of range fails its own condition and falls
    // through to the last else. It is therefore refused just like an unknown key: "status": 99 and
    // "stat": 200 both refuse the answer.
    for (const auto& [key, member] : *v.as_object()) {
        if (key == "status" && member.as_u64() && *member.as_u64() >= 100 && *member.as_u64() <= 999) {
            a.status = static_cast<unsigned>(*member.as_u64());
        } else if (key == "body" && member.is_string()) {
            // "body" and "bodyBytes" may both be given; scripted_response then uses the size and
            // ignores the text.
            a.body = *member.as_string();
        } else if (key == "bodyBytes" && member.as_u64() && *member.as_u64() >= 2 && *member.as_u64() <= (16u << 20)) {
            // The size is from 2 bytes to 16 MiB, both included.
            a.body_bytes = static_cast<std::size_t>(*member.as_u64());
        } else if (key == "delayMs" && member.as_u64() && *member.as_u64() <= 120000) {
            // Allows up to 120000 ms, which is two minutes.
            a.delay = std::chrono::milliseconds(*member.as_u64());
        } else if (key == "headers" && member.is_object()) {
            for (const auto& [name, value] : *member.as_object()) {
                if (!value.is_string()) return std::nullopt;
                a.headers.emplace_back(name, *value.as_string());
            }
        } else {
            return std::nullopt;
        }
    }
    return a;
}

}  // namespace

void HostApiRoutes::add_routes(Router& router) {
    router.add(http::verb::post, "/v1/remote/hosts/{host}/code",
               [this](const Request& r, const RouteParams& p) { return code(r, p); });
    router.add(http::verb::get, "/v1/remote/hosts/{host}/key",
               [this](const Request& r, const RouteParams& p) { return key(r, p); });
}

void HostApiRoutes::add_test_routes(Router& router) {
    router.add(http::verb::post, "/v1/test/answers",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto v = json::from_text<json::Value>(request.body());
                   // If the body did not parse, all three pointers are null and the one check
                   // below covers that case too.
                   const json::Value* method = v ? v->find("method") : nullptr;
                   const json::Value* path = v ? v->find("path") : nullptr;
                   const json::Value* answers = v ? v->find("answers") : nullptr;
                   if (method == nullptr || !method->is_string() || path == nullptr || !path->is_string() ||
                       answers == nullptr || !answers->is_array())
                       co_return json_error(request, http::status::bad_request, "Expected a method, a path and answers");
                   // The whole list is converted before script() is called, so one invalid answer
                   // leaves the queue as it was.
                   std::vector<ScriptedAnswer> list;
                   for (const json::Value& a : *answers->as_array()) {
                       auto answer = answer_of(a);
                       if (!answer) co_return json_error(request, http::status::bad_request, "Invalid scripted answer");
                       list.push_back(std::move(*answer));
                   }
                   script(*method->as_string(), *path->as_string(), std::move(list));
                   co_return json_response(request, http::status::ok, "{}");
               });
    router.add(http::verb::get, "/v1/test/requests",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   json::Array list;
                   // seen() returns a copy, so the JSON is built without holding the lock. The
                   // tenant id is kept for callers in C++ and left out of this answer.
                   for (const SeenRequest& r : seen())
                       list.push_back(json::Object{{"method", r.method}, {"target", r.target}});
                   co_return json_response(request, http::status::ok,
                                           json::to_text(json::Value(json::Object{{"requests", std::move(list)}})));
               });
}

void HostApiRoutes::script(std::string method, std::string path, std::vector<ScriptedAnswer> answers) {
    auto kept = kept_.lock();
    // Indexing creates the queue on first use. A second script for the same method and path goes
    // behind the answers still waiting.
    auto& queue = kept->scripts[{std::move(method), std::move(path)}];
    for (ScriptedAnswer& a : answers) queue.push_back(std::move(a));
}

std::vector<SeenRequest> HostApiRoutes::seen() const { return kept_.lock()->seen; }

// An empty result means that the request is to be routed as usual, and delay is then left
// untouched. The wait itself is the caller's task, as this function only reports how long it
// should be.
std::optional<Response> HostApiRoutes::take(const Request& request, std::chrono::milliseconds& delay) {
    const std::string target(request.target());
    // The hooks' own calls are neither kept nor scripted.
    if (target.starts_with("/v1/test/")) return std::nullopt;
    auto kept = kept_.lock();
    // Recorded before the script is looked up, so requests with a scripted answer are listed as
    // well, with the query still in the target.
    kept->seen.push_back(
        SeenRequest{std::string(request.method_string()), target, std::string(request["x-tenant-id"])});
    // The lookup drops the query: a GET of "/v1/a?x=1" takes the answers scripted for GET and
    // "/v1/a".
    const auto it = kept->scripts.find({std::string(request.method_string()), path_of(target)});
    // A queue that has run out stays in the map, so finding the key is not enough and front()
    // needs the empty test. After the last scripted answer the route behaves normally again.
    if (it == kept->scripts.end() || it->second.empty()) return std::nullopt;
    ScriptedAnswer a = std::move(it->second.front());
    it->second.pop_front();
    delay = a.delay;
    return scripted_response(request, a);
}

asio::awaitable<Response> HostApiRoutes::code(const Request& request, const RouteParams& params) {
    auto host = host_of(request, params, accounts_);
    if (!host) co_return std::move(host.error());
    // Media types compare without regard to case, and parameters are cut off first, so
    // "Application/JSON; charset=utf-8" is accepted.
    std::string_view type = request[http::field::content_type];
    if (!boost::beast::iequals(type.substr(0, type.find(';')), "application/json"))
        co_return json_error(request, http::status::unsupported_media_type, "Expected a JSON body");
    // The body is parsed twice. The typed form gives the epoch to check, and the plain JSON form
    // gives the codeTarget text that is stored with the code.
    auto body = json::from_text<CodeBody>(request.body());
    auto value = json::from_text<json::Value>(request.body());
    // The order matters: the result of find is dereferenced, which is done only after the typed
    // parse succeeded and the value proved to be an object.
    if (!body || !value || !value->is_object() || !value->find("codeTarget")->is_object())
        co_return json_error(request, http::status::bad_request, "Expected {\"codeTarget\": {\"id\", \"epoch\"}}");
    if (!lower_hex_64(body->code_target.epoch))
        co_return json_error(request, http::status::bad_request, "Invalid sign-in epoch");
    // Each thread seeds its own generator once, so threads share no generator state and need no
    // lock.
    static thread_local std::mt19937 digits{std::random_device{}()};
    std::string code(9, '0');
    // Every digit is drawn by itself, so a code can begin with zeros and has to stay a string.
    for (char& c : code) c = static_cast<char>('0' + std::uniform_int_distribution<int>(0, 9)(digits));
    const std::uint64_t expires_at = session::unix_now() + kCodeLifetime;
    // The code the Host shows from now on is the one a technician joins with.
    if (!accounts_.set_support_code(host->first, host->second, code, expires_at, json::to_text(*value->find("codeTarget"))))
        co_return json_error(request, http::status::not_found, "Unknown Host");
    co_return json_response(request, http::status::ok,
                            json::to_text(json::Value(json::Object{{"code", code}, {"expiresAt", expires_at}})));
}

asio::awaitable<Response> HostApiRoutes::key(const Request& request, const RouteParams& params) {
    const std::string_view host_id = params["host"];
    // The checks run from cheap to costly, and the accounts are asked only once the id, both
    // headers and the empty body are in order. Absent headers give 401, a wrong secret 403.
    if (!valid_id(host_id)) co_return json_error(request, http::status::bad_request, "Invalid Host id");
    const std::string_view tenant = request["x-tenant-id"];
    const std::string_view secret = request["x-host-secret"];
    if (tenant.empty() || secret.empty())
        co_return json_error(request, http::status::unauthorized, "Missing Host credentials");
    if (!request.body().empty()) co_return json_error(request, http::status::bad_request, "A key query has no body");
    // Filled in by the query; it is read only after the switch has let the known case through.
    std::string public_key;
    switch (accounts_.query_host_key(tenant, host_id, secret, public_key)) {
        case Accounts::KeyQuery::unknown_host: co_return json_error(request, http::status::not_found, "Unknown Host");
        case Accounts::KeyQuery::wrong_secret: co_return json_error(request, http::status::forbidden, "Wrong Host secret");
        case Accounts::KeyQuery::known: break;
    }
    co_return json_response(request, http::status::ok,
                            json::to_text(json::Value(json::Object{{"publicKey", public_key}})));
}

}  // namespace velmora::devserver
