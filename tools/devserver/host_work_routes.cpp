#include "tools/devserver/host_work_routes.hpp"

#include "engine/core/base64.hpp"
#include "engine/json/json.hpp"

namespace velmora::devserver {

std::optional<HostFacts> host_facts(Accounts& accounts, const RemoteApi& remote, const HostKey& host) {
    std::optional<HostFacts> out;
    for (const auto& [id, key] : accounts.tenant_hosts(host.first))
        if (id == host.second) out = HostFacts{key, {}, 0, std::nullopt};
    if (!out) return std::nullopt;
    if (const auto policy = remote.policy(host)) {
        out->client_id = policy->client_id;
        out->policy_version = policy->revision;
    } else {
        const HostNoise noise = remote.host_noise(host).value_or(HostNoise{});
        out->client_id = noise.client_id;
        out->policy_version = noise.policy_version;
    }
    const HostRecords records = remote.records(host);
    if (!records.inventories.empty())
        if (const json::Value* zone = records.inventories.back().find("timeZone"); zone != nullptr && zone->is_object())
            if (const json::Value* offset = zone->find("offsetMinutes"))
                if (const auto minutes = offset->as_i64()) out->offset_minutes = *minutes;
    return out;
}

std::string random_uuid() {
    std::string hex = random_hex(16);
    hex[12] = '4';
    hex[16] = "89ab"[hex[16] % 4];
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}
namespace {

struct ApprovalBody {
    bool approved = false;
};
constexpr auto json_schema(std::type_identity<ApprovalBody>) {
    using namespace json;
    return strict_record<ApprovalBody>("struct ApprovalBody", field("approved", &ApprovalBody::approved));
}

// The Host the request's credentials name and the piece of work the path names.
struct WorkItem {
    HostKey host;
    std::string id;
};

std::expected<WorkItem, Response> work_item(const Request& request, const RouteParams& params, Accounts& accounts,
                                            std::string_view key, std::string_view invalid) {
    auto host = host_of(request, params, accounts);
    if (!host) return std::unexpected(std::move(host.error()));
    std::string id(params[key]);
    if (!valid_id(id)) return std::unexpected(json_error(request, http::status::bad_request, invalid));
    return WorkItem{std::move(*host), std::move(id)};
}

}  // namespace

void HostWorkRoutes::add_routes(Router& router) {
    router.add(http::verb::post, "/v1/remote/hosts/{host}/enrollment/{offer}",
               [this](const Request& r, const RouteParams& p) { return enrollment(r, p); });
    for (const char* step : {"start", "result"})
        router.add(http::verb::post, std::string("/v1/remote/hosts/{host}/jobs/{id}/") + step,
                   [this, step](const Request& r, const RouteParams& p) { return job(r, p, step); });
    for (const char* step : {"accept", "report"})
        router.add(http::verb::post, std::string("/v1/remote/hosts/{host}/power-jobs/{id}/") + step,
                   [this, step](const Request& r, const RouteParams& p) { return power_job(r, p, step); });
    for (const char* step : {"accept", "complete"})
        router.add(http::verb::post, std::string("/v1/remote/hosts/{host}/power/{id}/") + step,
                   [this, step](const Request& r, const RouteParams& p) { return power_request(r, p, step); });
    for (const char* step : {"accept", "complete"})
        router.add(http::verb::post, std::string("/v1/remote/hosts/{host}/renames/{id}/") + step,
                   [this, step](const Request& r, const RouteParams& p) { return rename_order(r, p, step); });
    for (const char* step : {"accept", "complete"})
        router.add(http::verb::post, std::string("/v1/remote/hosts/{host}/actions/{id}/") + step,
                   [this, step](const Request& r, const RouteParams& p) { return host_action(r, p, step); });
    for (const char* step : {"start", "result"})
        router.add(http::verb::post, std::string("/v1/remote/hosts/{host}/commands/{id}/") + step,
                   [this, step](const Request& r, const RouteParams& p) { return command(r, p, step); });
    router.add(http::verb::post, "/v1/remote/hosts/{host}/commands/{id}/output",
               [this](const Request& r, const RouteParams& p) { return command_output_chunk(r, p); });
    router.add(http::verb::get, "/v1/remote/hosts/{host}/commands/{id}/control",
               [this](const Request& r, const RouteParams& p) { return command_control(r, p); });
}

void HostWorkRoutes::offer_power_request(const HostKey& host, std::string id, std::string envelope) {
    kept_.lock()->power_offers[{host, std::move(id)}] = std::move(envelope);
}

void HostWorkRoutes::offer_rename_order(const HostKey& host, std::string id, std::string name) {
    kept_.lock()->rename_names[{host, std::move(id)}] = std::move(name);
}

void HostWorkRoutes::offer_host_action(const HostKey& host, std::string id, std::string envelope) {
    kept_.lock()->action_offers[{host, std::move(id)}] = std::move(envelope);
}

// An accept is the empty object and echoes the action this server signed for the Host
// ({"accepted": false} for one it did not); a completion is exactly {"completed", "detail" (text or
// null), "restarting"}.
asio::awaitable<Response> HostWorkRoutes::host_action(const Request& request, const RouteParams& params,
                                                      std::string step) {
    auto item = work_item(request, params, accounts_, "id", "Invalid action id");
    if (!item) co_return std::move(item.error());
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    const json::Object& members = *body->as_object();
    if (step == "accept" && !members.empty())
        co_return json_error(request, http::status::bad_request, "An accept has an empty body");
    if (step == "complete") {
        const json::Value* completed = body->find("completed");
        const json::Value* detail = body->find("detail");
        const json::Value* restarting = body->find("restarting");
        if (members.size() != 3 || completed == nullptr || !completed->is_bool() || detail == nullptr ||
            !(detail->is_string() || detail->is_null()) || restarting == nullptr || !restarting->is_bool())
            co_return json_error(request, http::status::bad_request,
                                 "Expected {\"completed\", \"detail\", \"restarting\"}");
    }
    std::optional<std::string> envelope;
    {
        auto kept = kept_.lock();
        if (const auto it = kept->action_offers.find({item->host, item->id}); it != kept->action_offers.end())
            envelope = it->second;
        kept->work[item->host].push_back({"actions", item->id, step, std::move(*body)});
    }
    if (step == "complete") co_return json_response(request, http::status::ok, "{}");
    const json::Value answer = envelope ? json::Value(json::Object{{"accepted", true}, {"signedRequest", *envelope}})
                                        : json::Value(json::Object{{"accepted", false}});
    co_return json_response(request, http::status::ok, json::to_text(answer));
}

// An accept is the empty object and names the new name of the order this server signed for the
// Host ({"accepted": false} for one it did not); a completion is exactly {"completed", "detail"}.
asio::awaitable<Response> HostWorkRoutes::rename_order(const Request& request, const RouteParams& params,
                                                       std::string step) {
    auto item = work_item(request, params, accounts_, "id", "Invalid order id");
    if (!item) co_return std::move(item.error());
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    const json::Object& members = *body->as_object();
    if (step == "accept" && !members.empty())
        co_return json_error(request, http::status::bad_request, "An accept has an empty body");
    if (step == "complete") {
        const json::Value* completed = body->find("completed");
        const json::Value* detail = body->find("detail");
        if (members.size() != 2 || completed == nullptr || !completed->is_bool() || detail == nullptr ||
            !detail->is_string())
            co_return json_error(request, http::status::bad_request, "Expected {\"completed\", \"detail\"}");
    }
    std::optional<std::string> name;
    {
        auto kept = kept_.lock();
        if (const auto it = kept->rename_names.find({item->host, item->id}); it != kept->rename_names.end())
            name = it->second;
        kept->work[item->host].push_back({"renames", item->id, step, std::move(*body)});
    }
    if (step == "complete") co_return json_response(request, http::status::ok, "{}");
    const json::Value answer = name ? json::Value(json::Object{{"accepted", true}, {"name", *name}})
                                    : json::Value(json::Object{{"accepted", false}});
    co_return json_response(request, http::status::ok, json::to_text(answer));
}

// An accept echoes the request this server signed for the Host ({"accepted": false} for one it
// did not); a completion is exactly {"completed", "detail" (text or null)}.
asio::awaitable<Response> HostWorkRoutes::power_request(const Request& request, const RouteParams& params,
                                                        std::string step) {
    auto item = work_item(request, params, accounts_, "id", "Invalid request id");
    if (!item) co_return std::move(item.error());
    const HostKey& host = item->host;
    const std::string& id = item->id;
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    if (step == "complete") {
        const json::Value* completed = body->find("completed");
        const json::Value* detail = body->find("detail");
        if (body->as_object()->size() != 2 || completed == nullptr || !completed->is_bool() || detail == nullptr ||
            !(detail->is_string() || detail->is_null()))
            co_return json_error(request, http::status::bad_request, "Expected {\"completed\", \"detail\"}");
    }
    std::optional<std::string> envelope;
    {
        auto kept = kept_.lock();
        if (const auto it = kept->power_offers.find({host, id}); it != kept->power_offers.end()) envelope = it->second;
        kept->work[host].push_back({"power", id, step, std::move(*body)});
    }
    if (step == "complete") co_return json_response(request, http::status::ok, "{}");
    const json::Value answer = envelope ? json::Value(json::Object{{"accepted", true}, {"signed", *envelope}})
                                        : json::Value(json::Object{{"accepted", false}});
    co_return json_response(request, http::status::ok, json::to_text(answer));
}

// An accept takes whatever object the Host sends and accepts the job; a report is exactly
// {"state", "detail" (text or null), "installed", "failed" (arrays of texts)}, recorded without
// asking the Host to stop.
asio::awaitable<Response> HostWorkRoutes::power_job(const Request& request, const RouteParams& params,
                                                    std::string step) {
    auto item = work_item(request, params, accounts_, "id", "Invalid job id");
    if (!item) co_return std::move(item.error());
    const HostKey& host = item->host;
    const std::string& id = item->id;
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    if (step == "report") {
        const json::Object& members = *body->as_object();
        const json::Value* state = body->find("state");
        const json::Value* detail = body->find("detail");
        const auto texts = [](const json::Value* list) {
            if (list == nullptr || !list->is_array()) return false;
            for (const json::Value& v : *list->as_array())
                if (!v.is_string()) return false;
            return true;
        };
        if (members.size() != 4 || state == nullptr || !state->is_string() || detail == nullptr ||
            !(detail->is_string() || detail->is_null()) || !texts(body->find("installed")) ||
            !texts(body->find("failed")))
            co_return json_error(request, http::status::bad_request,
                                 "Expected {\"state\", \"detail\", \"installed\", \"failed\"}");
    }
    kept_.lock()->work[host].push_back({"power-jobs", std::string(id), step, std::move(*body)});
    co_return json_response(request, http::status::ok,
                            step == "accept" ? R"({"accepted":true})" : R"({"recorded":true,"stop":false})");
}

std::vector<WorkReport> HostWorkRoutes::work_reports(const HostKey& host) const {
    auto kept = kept_.lock();
    const auto it = kept->work.find(host);
    return it == kept->work.end() ? std::vector<WorkReport>{} : it->second;
}

namespace {

bool has_members(const json::Object& members, std::initializer_list<std::string_view> names) {
    if (members.size() != names.size()) return false;
    for (std::string_view n : names)
        if (!members.contains(n)) return false;
    return true;
}

// A script's answer: its exit code (null when it gave none), its output's tail and two flags, one
// of which says whether its timeout ended it.
bool valid_job_answer(const json::Value& body) {
    if (!has_members(*body.as_object(), {"exitCode", "output", "state", "timedOut", "truncated"})) return false;
    const json::Value* code = body.find("exitCode");
    return (code->is_null() || code->as_i64()) && body.find("output")->is_string() &&
           body.find("timedOut")->is_bool() && body.find("truncated")->is_bool();
}

}  // namespace

// A start is the empty object; a result is {"state": "skipped", "reason"}, {"state": "failed",
// "reason"} or {"state": "done", ...} with the run's members.
asio::awaitable<Response> HostWorkRoutes::job(const Request& request, const RouteParams& params, std::string step) {
    auto item = work_item(request, params, accounts_, "id", "Invalid job id");
    if (!item) co_return std::move(item.error());
    const HostKey& host = item->host;
    const std::string& id = item->id;
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    const json::Object& members = *body->as_object();
    if (step == "start" && !members.empty())
        co_return json_error(request, http::status::bad_request, "A start has an empty body");
    if (step == "result") {
        const json::Value* state = body->find("state");
        const json::Value* reason = body->find("reason");
        const std::string* text = state != nullptr ? state->as_string() : nullptr;
        if (text == nullptr || (*text != "skipped" && *text != "failed" && *text != "done"))
            co_return json_error(request, http::status::bad_request, "Expected a state of skipped, failed or done");
        if (*text != "done" && (reason == nullptr || !reason->is_string() || members.size() != 2))
            co_return json_error(request, http::status::bad_request, "Expected {\"state\", \"reason\"}");
        if (*text == "done" && !valid_job_answer(*body))
            co_return json_error(request, http::status::bad_request,
                                 "Expected {\"exitCode\", \"output\", \"state\", \"timedOut\", \"truncated\"}");
    }
    kept_.lock()->work[host].push_back({"jobs", std::string(id), std::move(step), std::move(*body)});
    co_return json_response(request, http::status::ok, "{}");
}

namespace {

bool is_text_or_null(const json::Value* v) { return v != nullptr && (v->is_string() || v->is_null()); }

// The start report names the offer it starts: its id, expiry, notice, policy version and
// the SHA-256 of the envelope the Host verified.
bool valid_command_start(const json::Value& body, std::string_view id) {
    const json::Object& m = *body.as_object();
    if (!has_members(m, {"expiresAt", "id", "notice", "policyVersion", "sha256"})) return false;
    const std::string* named = body.find("id")->as_string();
    const std::string* digest = body.find("sha256")->as_string();
    return named != nullptr && *named == id && body.find("expiresAt")->as_u64() && body.find("notice")->is_bool() &&
           body.find("policyVersion")->as_u64() && digest != nullptr && digest->size() == 64;
}

// A skip {"reason", "reasonCode", "state": "skipped"} or a run's result with its eight members.
bool valid_command_result(const json::Value& body) {
    const json::Object& m = *body.as_object();
    const json::Value* state = body.find("state");
    const std::string* text = state != nullptr ? state->as_string() : nullptr;
    if (text == nullptr) return false;
    if (*text == "skipped")
        return has_members(m, {"reason", "reasonCode", "state"}) && body.find("reason")->is_string() &&
               body.find("reasonCode")->is_string();
    if (*text != "done" && *text != "failed" && *text != "cancelled") return false;
    if (!has_members(m, {"exitCode", "finalBytes", "outputDropped", "reason", "reasonCode", "state", "timedOut",
                         "toolResult"}))
        return false;
    const json::Value* exit = body.find("exitCode");
    return (exit->is_null() || exit->as_i64()) && body.find("finalBytes")->as_u64() &&
           body.find("outputDropped")->as_u64() && is_text_or_null(body.find("reason")) &&
           is_text_or_null(body.find("reasonCode")) && body.find("timedOut")->is_bool();
}

}  // namespace

asio::awaitable<Response> HostWorkRoutes::command(const Request& request, const RouteParams& params,
                                                  std::string step) {
    auto item = work_item(request, params, accounts_, "id", "Invalid command id");
    if (!item) co_return std::move(item.error());
    const HostKey& host = item->host;
    const std::string& id = item->id;
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    if (step == "start" && !valid_command_start(*body, id))
        co_return json_error(request, http::status::bad_request,
                             "Expected {\"expiresAt\", \"id\", \"notice\", \"policyVersion\", \"sha256\"}");
    if (step == "result" && !valid_command_result(*body))
        co_return json_error(request, http::status::bad_request, "Expected a skip or a run's result");
    kept_.lock()->work[host].push_back({"commands", std::string(id), std::move(step), std::move(*body)});
    co_return json_response(request, http::status::ok, "{}");
}

// The output a command may leave on this server.
constexpr std::size_t kMaxCommandOutput = 1048576;

struct OutputChunkBody {
    std::string data;
    std::uint64_t offset = 0;
};
constexpr auto json_schema(std::type_identity<OutputChunkBody>) {
    using namespace json;
    return strict_record<OutputChunkBody>("struct OutputChunkBody", field("data", &OutputChunkBody::data),
                                          field("offset", &OutputChunkBody::offset));
}

// Every chunk is kept in the reports as its offset and size. A chunk at the end of what is held is appended, one that overlaps it adds only its new bytes,
// one beyond it is a gap; the answer names the next offset expected.
asio::awaitable<Response> HostWorkRoutes::command_output_chunk(const Request& request, const RouteParams& params) {
    auto item = work_item(request, params, accounts_, "id", "Invalid command id");
    if (!item) co_return std::move(item.error());
    const HostKey& host = item->host;
    const std::string& id = item->id;
    auto body = json_body<OutputChunkBody>(request);
    if (!body) co_return std::move(body.error());
    auto bytes = base64::decode(body->data);
    if (!bytes || bytes->empty() || bytes->size() > 65536)
        co_return json_error(request, http::status::bad_request, "Expected 1 to 65,536 bytes in base64");
    auto kept = kept_.lock();
    kept->work[host].push_back({"commands", std::string(id), "output",
                                 json::Value(json::Object{{"bytes", static_cast<unsigned long long>(bytes->size())},
                                                          {"offset", static_cast<unsigned long long>(body->offset)}})});
    std::vector<std::uint8_t>& held = kept->output[{host, std::string(id)}];
    if (body->offset > held.size()) {
        const std::string answer = R"({"error":"command_gap","message":"Expected byte )" +
                                   std::to_string(held.size()) + R"(."})";
        co_return json_response(request, http::status::conflict, answer);
    }
    const std::size_t overlap = held.size() - static_cast<std::size_t>(body->offset);
    if (overlap < bytes->size()) held.insert(held.end(), bytes->begin() + static_cast<std::ptrdiff_t>(overlap), bytes->end());
    if (held.size() > kMaxCommandOutput) held.resize(kMaxCommandOutput);
    const bool truncated = held.size() >= kMaxCommandOutput;
    co_return json_response(request, http::status::ok,
                            json::to_text(json::Value(json::Object{
                                {"nextOffset", static_cast<unsigned long long>(held.size())}, {"truncated", truncated}})));
}

asio::awaitable<Response> HostWorkRoutes::command_control(const Request& request, const RouteParams& params) {
    auto item = work_item(request, params, accounts_, "id", "Invalid command id");
    if (!item) co_return std::move(item.error());
    const HostKey& host = item->host;
    const std::string& id = item->id;
    const bool cancelled = kept_.lock()->cancelled.contains({host, std::string(id)});
    co_return json_response(request, http::status::ok,
                            json::to_text(json::Value(json::Object{{"cancel", cancelled}, {"launch", !cancelled}})));
}

std::vector<std::uint8_t> HostWorkRoutes::command_output(const HostKey& host, const std::string& id) const {
    auto kept = kept_.lock();
    const auto it = kept->output.find({host, id});
    return it == kept->output.end() ? std::vector<std::uint8_t>{} : it->second;
}

void HostWorkRoutes::cancel_command(const HostKey& host, const std::string& id) {
    kept_.lock()->cancelled.insert({host, id});
}

std::vector<EnrollmentAnswer> HostWorkRoutes::enrollment_answers(const HostKey& host) const {
    auto kept = kept_.lock();
    const auto it = kept->enrollment.find(host);
    return it == kept->enrollment.end() ? std::vector<EnrollmentAnswer>{} : it->second;
}

asio::awaitable<Response> HostWorkRoutes::enrollment(const Request& request, const RouteParams& params) {
    auto item = work_item(request, params, accounts_, "offer", "Invalid offer id");
    if (!item) co_return std::move(item.error());
    const HostKey& host = item->host;
    const std::string& offer = item->id;
    auto body = json_body<ApprovalBody>(request);
    if (!body) co_return std::move(body.error());
    kept_.lock()->enrollment[host].push_back({std::string(offer), body->approved});
    co_return json_response(request, http::status::ok, "{}");
}

}  // namespace velmora::devserver
