#include "tools/devserver/script_library_routes.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "engine/commands/library_script.hpp"
#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/json/json.hpp"
#include "tools/devserver/console_routes.hpp"
#include "tools/devserver/remote_api.hpp"

namespace velmora::devserver {
namespace {

constexpr std::uint64_t kRecentEditMs = 24ull * 3600 * 1000;
constexpr std::uint64_t kPastStartMs = 60'000;

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

std::string text_sha256(std::string_view text) { return hex::encode(crypto::sha256(text)); }

const std::string* text_member(const json::Value& body, std::string_view key) {
    const json::Value* v = body.find(key);
    return v != nullptr ? v->as_string() : nullptr;
}

// Exactly these members, the optional ones allowed to be absent.
bool only_members(const json::Value& body, std::initializer_list<std::string_view> required,
                  std::initializer_list<std::string_view> optional = {}) {
    const json::Object& members = *body.as_object();
    std::size_t known = 0;
    for (std::string_view k : required) {
        if (!members.contains(k)) return false;
        ++known;
    }
    for (std::string_view k : optional) known += members.contains(k) ? 1 : 0;
    return known == members.size();
}

Response stale(const Request& request) {
    return json_error(request, http::status::conflict, "The script changed since this run was set up. Reload the library.");
}

bool final_run(const std::string& state) {
    return state == "done" || state == "cancelled" || state == "superseded" || state == "cancelled-rollback";
}

}  // namespace

void ScriptLibraryRoutes::add_routes(Router& router) {
    router.add(http::verb::get, "/v1/remote/scripts", [this](const Request& r, const RouteParams&) { return list(r); });
    router.add(http::verb::post, "/v1/remote/scripts", [this](const Request& r, const RouteParams&) { return save(r); });
    router.add(http::verb::delete_, "/v1/remote/scripts/{id}",
               [this](const Request& r, const RouteParams& p) { return remove(r, p); });
    router.add(http::verb::get, "/v1/remote/scripts/{id}/versions",
               [this](const Request& r, const RouteParams& p) { return versions(r, p); });
    router.add(http::verb::post, "/v1/remote/scripts/{id}/restore",
               [this](const Request& r, const RouteParams& p) { return restore(r, p); });
    router.add(http::verb::get, "/v1/remote/script-jobs", [this](const Request& r, const RouteParams&) { return runs(r); });
    router.add(http::verb::post, "/v1/remote/script-jobs", [this](const Request& r, const RouteParams&) { return start(r); });
    router.add(http::verb::get, "/v1/remote/script-jobs/{id}",
               [this](const Request& r, const RouteParams& p) { return run(r, p); });
    router.add(http::verb::post, "/v1/remote/script-jobs/{id}/cancel",
               [this](const Request& r, const RouteParams& p) { return cancel(r, p); });
    router.add(http::verb::post, "/v1/remote/script-jobs/{id}/confirm",
               [this](const Request& r, const RouteParams& p) { return confirm(r, p); });
}

std::optional<Response> ScriptLibraryRoutes::refuse_change(const Request& request) {
    if (!actor_.is_admin)
        return json_error(request, http::status::forbidden, "Only administrators change the library or run its scripts");
    return website_.step_up_refusal(request);
}

Status ScriptLibraryRoutes::add_version(const std::string& id, Script& script, Version version) {
    commands::ScriptStatement statement{.version = 1,
                                        .purpose = std::string(commands::kScriptPurpose),
                                        .tenant_id = actor_.tenant_id,
                                        .id = id,
                                        .name = script.name,
                                        .shell = version.shell == "cmd" ? commands::Shell::cmd : commands::Shell::power_shell,
                                        .sha256 = text_sha256(version.text),
                                        .revision = version.revision};
    auto envelope = signer_.envelope(json::to_text(statement));
    if (!envelope) return fail("The script could not be signed", std::move(envelope.error()));
    script.signed_statement = std::move(*envelope);
    script.versions.push_back(std::move(version));
    // A repeating run set up on an earlier revision waits for a technician to confirm the new one.
    for (auto& [_, run] : kept_.lock()->runs)
        if (run.script_id == id && run.repeat != "none" && !final_run(run.state)) run.state = "paused-edited";
    return {};
}

json::Object ScriptLibraryRoutes::script_value(const std::string& id, const Script& script) const {
    const Version& v = script.versions.back();
    return json::Object{{"id", id},
                        {"name", script.name},
                        {"description", script.description},
                        {"shell", v.shell},
                        {"text", v.text},
                        {"revision", v.revision},
                        {"sha256", text_sha256(v.text)},
                        {"updated", iso_time(v.at)},
                        {"updatedBy", v.editor},
                        {"signed", script.signed_statement}};
}

asio::awaitable<Response> ScriptLibraryRoutes::list(const Request& request) {
    auto read = console_request(accounts_, request, {});
    if (!read) co_return std::move(read.error());
    json::Array out;
    {
        auto kept = kept_.lock();
        for (const auto& [id, script] : kept->scripts) out.push_back(script_value(id, script));
    }
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(out))));
}

asio::awaitable<Response> ScriptLibraryRoutes::save(const Request& request) {
    auto read = console_request(accounts_, request, {});
    if (!read) co_return std::move(read.error());
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    const std::string* name = text_member(*body, "name");
    const std::string* description = text_member(*body, "description");
    const std::string* shell = text_member(*body, "shell");
    const std::string* text = text_member(*body, "text");
    const std::string* id = text_member(*body, "id");
    if (!only_members(*body, {"name", "description", "shell", "text"}, {"id"}) || name == nullptr ||
        description == nullptr || shell == nullptr || text == nullptr || (body->find("id") != nullptr && id == nullptr))
        co_return json_error(request, http::status::bad_request, "Expected {id?, name, description, shell, text}");
    if (utf8_characters(*name) == 0 || utf8_characters(*name) > 120 || utf8_characters(*description) > 500 ||
        (*shell != "powerShell" && *shell != "cmd") || text->empty() || text->size() > kMaxScriptBytes)
        co_return json_error(request, http::status::bad_request,
                             "A script has a name of 1 to 120 characters, a description of at most 500, a shell of "
                             "powerShell or cmd and a text");
    if (auto refused = refuse_change(request)) co_return std::move(*refused);

    std::string key;
    Script script;
    {
        auto kept = kept_.lock();
        if (id != nullptr) {
            const auto it = kept->scripts.find(*id);
            if (it == kept->scripts.end()) co_return json_error(request, http::status::not_found, "No such script");
            key = *id;
            script = it->second;
        } else {
            key = "script-" + random_hex(8);
        }
    }
    script.name = *name;
    script.description = *description;
    const std::uint64_t revision = script.versions.empty() ? 1 : script.versions.back().revision + 1;
    if (auto added = add_version(key, script, Version{revision, *text, *shell, actor_.name, now_ms()}); !added)
        co_return json_error(request, http::status::internal_server_error, added.error().message());
    json::Object value = script_value(key, script);
    kept_.lock()->scripts.insert_or_assign(key, std::move(script));
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(value))));
}

asio::awaitable<Response> ScriptLibraryRoutes::remove(const Request& request, const RouteParams& params) {
    auto read = console_request(accounts_, request, {});
    if (!read) co_return std::move(read.error());
    if (auto refused = refuse_change(request)) co_return std::move(*refused);
    if (kept_.lock()->scripts.erase(std::string(params["id"])) == 0)
        co_return json_error(request, http::status::not_found, "No such script");
    co_return json_response(request, http::status::ok, "{}");
}

asio::awaitable<Response> ScriptLibraryRoutes::versions(const Request& request, const RouteParams& params) {
    auto read = console_request(accounts_, request, {});
    if (!read) co_return std::move(read.error());
    json::Array out;
    {
        auto kept = kept_.lock();
        const auto it = kept->scripts.find(params["id"]);
        if (it == kept->scripts.end()) co_return json_error(request, http::status::not_found, "No such script");
        const auto& all = it->second.versions;
        for (auto v = all.rbegin(); v != all.rend(); ++v)
            out.push_back(json::Object{{"revision", v->revision},
                                       {"text", v->text},
                                       {"shell", v->shell},
                                       {"editorName", v->editor},
                                       {"at", iso_time(v->at)},
                                       {"current", v == all.rbegin()}});
    }
    co_return json_response(request, http::status::ok, json::to_text(json::Object{{"versions", std::move(out)}}));
}

asio::awaitable<Response> ScriptLibraryRoutes::restore(const Request& request, const RouteParams& params) {
    auto read = console_request(accounts_, request, {});
    if (!read) co_return std::move(read.error());
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    const json::Value* revision = body->find("revision");
    if (!only_members(*body, {"revision"}) || !revision->as_u64())
        co_return json_error(request, http::status::bad_request, "Expected {revision}");
    if (auto refused = refuse_change(request)) co_return std::move(*refused);
    const std::string id(params["id"]);
    Script script;
    {
        auto kept = kept_.lock();
        const auto it = kept->scripts.find(id);
        if (it == kept->scripts.end()) co_return json_error(request, http::status::not_found, "No such script");
        script = it->second;
    }
    const auto old = std::find_if(script.versions.begin(), script.versions.end(),
                                  [&](const Version& v) { return v.revision == *revision->as_u64(); });
    if (old == script.versions.end()) co_return json_error(request, http::status::not_found, "No such revision");
    if (std::next(old) == script.versions.end())
        co_return json_error(request, http::status::conflict, "This revision is the current one");
    const std::uint64_t next = script.versions.back().revision + 1;
    Version restored{next, old->text, old->shell, actor_.name, now_ms()};
    if (auto added = add_version(id, script, std::move(restored)); !added)
        co_return json_error(request, http::status::internal_server_error, added.error().message());
    kept_.lock()->scripts.insert_or_assign(id, std::move(script));
    co_return json_response(request, http::status::ok, json::to_text(json::Object{{"revision", next}}));
}

json::Object ScriptLibraryRoutes::run_value(const std::string& id, const Run& run, bool with_results) const {
    std::map<std::string, std::uint64_t> counts;
    json::Array results;
    for (const std::string& host : run.hosts) {
        std::string state = "waiting", reason;
        // What the Host's answer said of the run: its exit code, its output's tail and its flags.
        json::Object ran{{"exitCode", json::Value()}, {"hasOutput", false}, {"timedOut", false}, {"truncated", false}};
        for (const WorkReport& report : work_.work_reports({actor_.tenant_id, host})) {
            if (report.kind != "jobs" || report.id != id) continue;
            if (report.step == "start") state = "running";
            if (report.step == "result") {
                if (const std::string* s = text_member(report.body, "state")) state = *s;
                if (const std::string* r = text_member(report.body, "reason")) reason = *r;
                for (const char* member : {"exitCode", "timedOut", "truncated"})
                    if (const json::Value* v = report.body.find(member)) ran[member] = *v;
                if (const std::string* output = text_member(report.body, "output")) {
                    ran["output"] = *output;
                    ran["hasOutput"] = !output->empty();
                }
            }
        }
        // A run its timeout ended is done as a run goes, but the script never finished: it failed,
        // timed out, with what it printed.
        if (state == "done" && ran["timedOut"] == json::Value(true))
            state = "failed", reason = "Timed out after " + std::to_string(run.timeout) + " s.";
        if (state == "waiting" && run.state == "cancelled") state = "skipped", reason = "The run was cancelled.";
        ++counts[state];
        if (with_results) {
            json::Object result{{"hostId", host}, {"hostName", host}, {"state", state},
                                {"reason", reason.empty() ? json::Value() : json::Value(reason)},
                                {"outputDropped", false}};
            result.merge(ran);
            results.push_back(std::move(result));
        }
    }
    json::Object counted;
    std::uint64_t finished = 0;
    for (auto& [state, n] : counts) {
        counted[state] = n;
        if (state != "waiting" && state != "running") finished += n;
    }
    // A run once, every PC of which has finished, has finished itself.
    const bool over = run.state == "running" && run.repeat == "none" && finished == run.hosts.size();
    json::Object value{{"id", id},
                       {"seriesId", id},
                       {"scriptId", run.script_id},
                       {"scriptName", run.script_name},
                       {"state", over ? std::string("done") : run.state},
                       {"runAt", iso_time(run.run_at)},
                       {"repeat", run.repeat},
                       {"timeout", run.timeout},
                       {"revision", run.revision},
                       {"createdByName", run.created_by},
                       {"cancelledBy", run.cancelled_by.empty() ? json::Value() : json::Value(run.cancelled_by)},
                       {"targetCount", static_cast<std::uint64_t>(run.hosts.size())},
                       {"counts", std::move(counted)}};
    if (with_results) value["results"] = std::move(results);
    return value;
}

asio::awaitable<Response> ScriptLibraryRoutes::runs(const Request& request) {
    auto read = console_request(accounts_, request, {});
    if (!read) co_return std::move(read.error());
    std::vector<std::pair<std::string, Run>> all;
    {
        auto kept = kept_.lock();
        all.assign(kept->runs.begin(), kept->runs.end());
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second.created > b.second.created; });
    json::Array out;
    for (const auto& [id, run] : all) out.push_back(run_value(id, run, false));
    co_return json_response(request, http::status::ok, json::to_text(json::Object{{"jobs", std::move(out)}}));
}

asio::awaitable<Response> ScriptLibraryRoutes::run(const Request& request, const RouteParams& params) {
    auto read = console_request(accounts_, request, {});
    if (!read) co_return std::move(read.error());
    std::optional<Run> found;
    const std::string id(params["id"]);
    {
        auto kept = kept_.lock();
        if (const auto it = kept->runs.find(id); it != kept->runs.end()) found = it->second;
    }
    if (!found) co_return json_error(request, http::status::not_found, "No such run");
    co_return json_response(request, http::status::ok, json::to_text(json::Value(run_value(id, *found, true))));
}

asio::awaitable<Response> ScriptLibraryRoutes::start(const Request& request) {
    auto read = console_request(accounts_, request, {});
    if (!read) co_return std::move(read.error());
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    const std::string* script_id = text_member(*body, "scriptId");
    const std::string* repeat = text_member(*body, "repeat");
    const std::string* sha = text_member(*body, "sha256");
    const json::Value* hosts = body->find("hostIds");
    const json::Value* run_at = body->find("runAt");
    const json::Value* timeout = body->find("timeout");
    const json::Value* revision = body->find("revision");
    const json::Value* acknowledged = body->find("acknowledgeRecentEdit");
    if (!only_members(*body, {"scriptId", "hostIds", "runAt", "repeat", "timeout", "revision", "sha256"},
                      {"acknowledgeRecentEdit"}) ||
        script_id == nullptr || repeat == nullptr || sha == nullptr || !hosts->is_array() ||
        !(run_at->is_null() || run_at->is_string()) || !timeout->as_u64() || !revision->as_u64() ||
        (acknowledged != nullptr && !acknowledged->is_bool()))
        co_return json_error(request, http::status::bad_request,
                             "Expected {scriptId, hostIds, runAt, repeat, timeout, revision, sha256, acknowledgeRecentEdit?}");
    const std::uint64_t now = now_ms();
    std::optional<std::uint64_t> at = run_at->is_null() ? std::optional<std::uint64_t>(now)
                                                        : parse_iso_time(*run_at->as_string());
    if (!at || *at + kPastStartMs < now)
        co_return json_error(request, http::status::bad_request, "A run starts now or at a time at most a minute past");
    if (*repeat != "none" && *repeat != "daily" && *repeat != "weekly")
        co_return json_error(request, http::status::bad_request, "A run repeats none, daily or weekly");
    if (*timeout->as_u64() < 10 || *timeout->as_u64() > 600)
        co_return json_error(request, http::status::bad_request, "The timeout is 10 to 600 seconds");
    std::set<std::string> tenant;
    for (const auto& [host, _] : accounts_.tenant_hosts(actor_.tenant_id)) tenant.insert(host);
    std::vector<std::string> chosen;
    for (const json::Value& h : *hosts->as_array()) {
        const std::string* host = h.as_string();
        if (host == nullptr || !tenant.contains(*host) || std::find(chosen.begin(), chosen.end(), *host) != chosen.end())
            co_return json_error(request, http::status::bad_request, "Every PC once, and only this organisation's");
        chosen.push_back(*host);
    }
    if (chosen.empty() || chosen.size() > kMaxRunHosts)
        co_return json_error(request, http::status::bad_request, "A run covers 1 to 200 PCs");
    if (auto refused = refuse_change(request)) co_return std::move(*refused);

    Run run{.script_id = *script_id,
            .script_name = {},
            .state = *at > now ? "scheduled" : "running",
            .run_at = *at,
            .repeat = *repeat,
            .timeout = *timeout->as_u64(),
            .revision = *revision->as_u64(),
            .created_by = actor_.name,
            .cancelled_by = {},
            .hosts = std::move(chosen),
            .created = now};
    auto kept = kept_.lock();
    const auto it = kept->scripts.find(*script_id);
    if (it == kept->scripts.end()) co_return json_error(request, http::status::not_found, "No such script");
    const Version& current = it->second.versions.back();
    if (current.revision != run.revision || text_sha256(current.text) != *sha) co_return stale(request);
    if (run.hosts.size() > 1 && now - current.at < kRecentEditMs && !(acknowledged != nullptr && *acknowledged->as_bool()))
        co_return json_error(request, http::status::conflict, "Review the script's recent edit before running it on several PCs");
    run.script_name = it->second.name;
    const std::string id = "job-" + random_hex(8);
    json::Object value = run_value(id, run, true);
    kept->runs.emplace(id, std::move(run));
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(value))));
}

asio::awaitable<Response> ScriptLibraryRoutes::cancel(const Request& request, const RouteParams& params) {
    auto read = console_request(accounts_, request, {});
    if (!read) co_return std::move(read.error());
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    if (!body->as_object()->empty()) co_return json_error(request, http::status::bad_request, "A cancel has an empty body");
    if (auto refused = refuse_change(request)) co_return std::move(*refused);
    auto kept = kept_.lock();
    const auto it = kept->runs.find(params["id"]);
    if (it == kept->runs.end()) co_return json_error(request, http::status::not_found, "No such run");
    const json::Object now = run_value(it->first, it->second, false);
    if (final_run(*now.find("state")->second.as_string())) co_return json_error(request, http::status::conflict, "This run has ended");
    it->second.state = "cancelled";
    it->second.cancelled_by = actor_.name;
    co_return json_response(request, http::status::ok, "{}");
}

asio::awaitable<Response> ScriptLibraryRoutes::confirm(const Request& request, const RouteParams& params) {
    auto read = console_request(accounts_, request, {});
    if (!read) co_return std::move(read.error());
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    const json::Value* revision = body->find("revision");
    const std::string* sha = text_member(*body, "sha256");
    const json::Value* acknowledged = body->find("acknowledgeRecentEdit");
    if (!only_members(*body, {"revision", "sha256"}, {"acknowledgeRecentEdit"}) || !revision->as_u64() ||
        sha == nullptr || (acknowledged != nullptr && !acknowledged->is_bool()))
        co_return json_error(request, http::status::bad_request, "Expected {revision, sha256, acknowledgeRecentEdit?}");
    if (auto refused = refuse_change(request)) co_return std::move(*refused);
    auto kept = kept_.lock();
    const auto it = kept->runs.find(params["id"]);
    if (it == kept->runs.end()) co_return json_error(request, http::status::not_found, "No such run");
    Run& run = it->second;
    if (run.state != "paused-edited") co_return json_error(request, http::status::conflict, "This run is not paused");
    const auto script = kept->scripts.find(run.script_id);
    if (script == kept->scripts.end()) co_return json_error(request, http::status::gone, "The script was removed");
    const Version& current = script->second.versions.back();
    if (current.revision != *revision->as_u64() || text_sha256(current.text) != *sha) co_return stale(request);
    if (run.hosts.size() > 1 && now_ms() - current.at < kRecentEditMs && !(acknowledged != nullptr && *acknowledged->as_bool()))
        co_return json_error(request, http::status::conflict, "Review the script's recent edit first");
    run.revision = current.revision;
    run.state = "scheduled";
    co_return json_response(request, http::status::ok, "{}");
}

}  // namespace velmora::devserver
