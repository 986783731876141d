#include "tools/devserver/command_run_routes.hpp"

#include <algorithm>
#include <chrono>
#include <charconv>
#include <set>

#include "engine/commands/command_offer.hpp"
#include "engine/commands/tool_arguments.hpp"
#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/json/json.hpp"
#include "tools/devserver/console_routes.hpp"

namespace velmora::devserver {
namespace {

bool final_state(const std::string& s) { return s == "done" || s == "failed" || s == "cancelled" || s == "skipped"; }

std::optional<std::uint64_t> number_text(const std::string& text) {
    std::uint64_t n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// The last bytes of `bytes` from `from`, at most `max`, ending on a whole UTF-8 character.
std::size_t whole_characters(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t max) {
    std::size_t end = std::min(bytes.size(), from + max);
    if (end == bytes.size()) return end;
    while (end > from && (bytes[end] & 0xC0) == 0x80) --end;
    return end;
}

}  // namespace

CommandRunRoutes::CommandRunRoutes(Accounts& accounts, RemoteApi& remote, WebsiteRoutes& website, HostWorkRoutes& work,
                                   Actor actor)
    : accounts_(accounts), remote_(remote), website_(website), work_(work), actor_(std::move(actor)) {
    remote_.add_answer_source([this](const HostKey& host) { return offers(host); });
}

json::Object CommandRunRoutes::offers(const HostKey& host) {
    if (host.first != actor_.tenant_id) return {};
    const auto facts = host_facts(accounts_, remote_, host);
    if (!facts) return {};
    const std::uint64_t now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::vector<std::pair<std::string, Run>> due;
    {
        auto kept = runs_.lock();
        for (const auto& [id, run] : *kept)
            if (!run.cancel_requested && now < run.created / 1000 + kCommandStartBySeconds &&
                std::ranges::find(run.hosts, host.second) != run.hosts.end())
                due.emplace_back(id, run);
    }
    json::Array signed_offers;
    for (const auto& [id, run] : due) {
        // Once the Host reported on it, the command is its own.
        const auto reports = work_.work_reports(host);
        if (std::ranges::any_of(reports, [&](const WorkReport& r) { return r.kind == "commands" && r.id == id; })) continue;
        const std::uint64_t start_by = run.created / 1000 + kCommandStartBySeconds;
        json::Object payload{{"version", 1},
                             {"purpose", commands::kCommandPurpose},
                             {"id", id},
                             {"tenantId", host.first},
                             {"clientId", facts->client_id},
                             {"hostId", host.second},
                             {"hostKey", facts->key},
                             {"kind", run.kind},
                             {"shell", run.shell},
                             {"runAs", run.run_as},
                             {"text", run.text},
                             {"sha256", hex::encode(crypto::sha256(run.text))},
                             {"timeout", run.timeout},
                             {"policyVersion", facts->policy_version},
                             {"expiresAt", std::min(now + kCommandOfferSeconds, start_by)},
                             {"startBy", start_by},
                             {"requestedBy", actor_.name},
                             {"technicianId", actor_.id},
                             {"grantId", run.grant_id},
                             {"targetCount", static_cast<std::uint64_t>(run.hosts.size())},
                             {"notice", false}};
        if (const auto it = run.accounts.find(host.second); it != run.accounts.end()) payload["account"] = it->second;
        if (run.kind == "tool") payload["tool"] = run.tool;
        if (auto envelope = remote_.signer().envelope(json::to_text(json::Value(std::move(payload)))))
            signed_offers.push_back(json::Object{{"signed", std::move(*envelope)}});
    }
    json::Object members;
    if (!signed_offers.empty()) members["commands"] = std::move(signed_offers);
    return members;
}

void CommandRunRoutes::add_routes(Router& router) {
    router.add(http::verb::post, "/v1/remote/commands", [this](const Request& r, const RouteParams&) { return create(r); });
    router.add(http::verb::get, "/v1/remote/commands", [this](const Request& r, const RouteParams&) { return list(r); });
    router.add(http::verb::get, "/v1/remote/commands/{id}",
               [this](const Request& r, const RouteParams& p) { return read(r, p); });
    router.add(http::verb::post, "/v1/remote/commands/{id}/cancel",
               [this](const Request& r, const RouteParams& p) { return cancel(r, p); });
    router.add(http::verb::get, "/v1/remote/commands/{id}/hosts/{host}/output",
               [this](const Request& r, const RouteParams& p) { return whole_output(r, p); });
    router.add(http::verb::post, "/v1/remote/hosts/{host}/tools",
               [this](const Request& r, const RouteParams& p) { return tool(r, p); });
}

json::Object CommandRunRoutes::result_value(const std::string& id, const Run& run, const std::string& host) const {
    std::string state = "waiting";
    json::Value exit_code, reason, started, finished;
    bool timed_out = false;
    std::uint64_t dropped = 0;
    for (const WorkReport& report : work_.work_reports({actor_.tenant_id, host})) {
        if (report.kind != "commands" || report.id != id) continue;
        if (report.step == "start" && state == "waiting") state = "running";
        if (report.step == "result") {
            if (const json::Value* s = report.body.find("state"); s != nullptr && s->as_string()) state = *s->as_string();
            if (const json::Value* e = report.body.find("exitCode")) exit_code = *e;
            if (const json::Value* r = report.body.find("reason")) reason = *r;
            if (const json::Value* t = report.body.find("timedOut"); t != nullptr && t->as_bool()) timed_out = *t->as_bool();
            if (const json::Value* d = report.body.find("outputDropped")) dropped = d->as_u64().value_or(0);
        }
    }
    if (run.cancel_requested && !final_state(state)) state = "cancel_requested";
    json::Object value{{"hostId", host},
                       {"hostName", host},
                       {"state", state},
                       {"exitCode", exit_code},
                       {"timedOut", timed_out},
                       {"reason", reason},
                       {"readableBytes", static_cast<std::uint64_t>(work_.command_output({actor_.tenant_id, host}, id).size())},
                       {"truncated", false},
                       {"outputDropped", dropped},
                       {"outputIncomplete", false}};
    if (const auto it = run.accounts.find(host); it != run.accounts.end()) value["account"] = it->second;
    return value;
}

json::Object CommandRunRoutes::run_value(const std::string& id, const Run& run) const {
    json::Array results;
    bool active = false;
    for (const std::string& host : run.hosts) {
        json::Object r = result_value(id, run, host);
        active = active || !final_state(*r.find("state")->second.as_string());
        results.push_back(std::move(r));
    }
    json::Object value{{"id", id},
                        {"kind", run.kind},
                        {"textPreview", run.text.substr(0, 200)},
                        {"unreadable", false},
                        {"text", run.text},
                        {"shell", run.shell},
                        {"runAs", run.run_as},
                        {"timeout", run.timeout},
                        {"state", active ? "active" : "finished"},
                        {"createdByName", actor_.name},
                        {"createdAt", iso_time(run.created)},
                        {"targetCount", static_cast<std::uint64_t>(run.hosts.size())},
                        {"results", std::move(results)}};
    if (run.kind == "tool") value["tool"] = run.tool;
    return value;
}

json::Value CommandRunRoutes::tool_result(const std::string& id, const std::string& host) const {
    json::Value result;
    for (const WorkReport& report : work_.work_reports({actor_.tenant_id, host}))
        if (report.kind == "commands" && report.id == id && report.step == "result")
            if (const json::Value* t = report.body.find("toolResult")) result = *t;
    return result;
}

std::optional<Response> CommandRunRoutes::commands_refusal(const Request& request, const std::string& client_id) const {
    if (!commands_off_) return std::nullopt;
    const auto off = commands_off_(client_id);
    if (!off) return std::nullopt;
    return json_error(request, http::status::conflict, "Commands are switched off for " + *off + ".");
}

asio::awaitable<Response> CommandRunRoutes::create(const Request& request) {
    auto signed_in = console_request(accounts_, request, {});
    if (!signed_in) co_return std::move(signed_in.error());
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    const json::Value* runs = body->find("runs");
    const json::Value* timeout = body->find("timeout");
    const json::Value* confirm = body->find("confirmCount");
    const std::size_t members = body->as_object()->size();
    if (runs == nullptr || !runs->is_array() || runs->as_array()->empty() || runs->as_array()->size() > 2 ||
        timeout == nullptr || !timeout->as_u64() || members != (confirm != nullptr ? 3u : 2u) ||
        (confirm != nullptr && !confirm->as_u64()))
        co_return json_error(request, http::status::bad_request, "Expected {runs, timeout, confirmCount?}");
    if (*timeout->as_u64() < 10 || *timeout->as_u64() > 600)
        co_return json_error(request, http::status::bad_request, "The timeout is 10 to 600 seconds");
    std::set<std::string> tenant, chosen;
    for (const auto& [host, _] : accounts_.tenant_hosts(actor_.tenant_id)) tenant.insert(host);
    std::vector<Run> made;
    for (const json::Value& entry : *runs->as_array()) {
        const json::Value* shell = entry.find("shell");
        const json::Value* run_as = entry.find("runAs");
        const json::Value* text = entry.find("text");
        const json::Value* hosts = entry.find("hostIds");
        const json::Value* accounts = entry.find("accounts");
        if (!entry.is_object() || shell == nullptr || !shell->as_string() || run_as == nullptr || !run_as->as_string() ||
            text == nullptr || !text->as_string() || hosts == nullptr || !hosts->is_array() ||
            entry.as_object()->size() != (accounts != nullptr ? 5u : 4u) || (accounts != nullptr && !accounts->is_object()))
            co_return json_error(request, http::status::bad_request, "Expected runs of {shell, runAs, text, hostIds, accounts?}");
        Run run{.kind = "command", .tool = {}, .shell = *shell->as_string(), .run_as = *run_as->as_string(), .text = *text->as_string(),
                .timeout = *timeout->as_u64(), .hosts = {}, .accounts = {}, .created = 0, .cancel_requested = false, .grant_id = {}};
        if (run.shell != "powershell" && run.shell != "cmd" && run.shell != "zsh")
            co_return json_error(request, http::status::bad_request, "A shell is powershell, cmd or zsh");
        if (run.run_as != "system" && (run.run_as != "user" || run.shell == "zsh"))
            co_return json_error(request, http::status::bad_request, "A run is as system, or on Windows as a user");
        if (run.text.empty() || run.text.size() > kMaxCommandTextBytes)
            co_return json_error(request, http::status::bad_request, "A command is 1 to 16384 bytes");
        if (run.shell == "cmd" &&
            (run.text.find_first_of("\r\n") != std::string::npos ||
             utf8_characters(run.text) > kMaxCmdCharacters))
            co_return json_error(request, http::status::bad_request, "Command Prompt takes one line of at most 8000 characters");
        for (const json::Value& h : *hosts->as_array()) {
            const std::string* host = h.as_string();
            if (host == nullptr || !tenant.contains(*host) || !chosen.insert(*host).second)
                co_return json_error(request, http::status::bad_request, "Every PC once, and only this organisation's");
            run.hosts.push_back(*host);
            if (run.run_as == "user") {
                const json::Value* account = accounts != nullptr ? accounts->find(*host) : nullptr;
                if (account == nullptr || !account->as_string())
                    co_return json_error(request, http::status::bad_request, "A run as a user names each PC's session");
                run.accounts[*host] = *account->as_string();
            }
        }
        if (run.hosts.empty()) co_return json_error(request, http::status::bad_request, "A run names its PCs");
        made.push_back(std::move(run));
    }
    if (chosen.size() > 200) co_return json_error(request, http::status::bad_request, "A run covers at most 200 PCs");
    if (chosen.size() > 10 && (confirm == nullptr || *confirm->as_u64() != chosen.size()))
        co_return json_error(request, http::status::bad_request, "Confirm the number of PCs of a run on more than 10");
    // Before the step-up: no fresh sign-in makes a switched-off client's PCs run anything.
    for (const std::string& host : chosen)
        if (const auto facts = host_facts(accounts_, remote_, HostKey{actor_.tenant_id, host}))
            if (auto refused = commands_refusal(request, facts->client_id)) co_return std::move(*refused);
    if (auto refused = website_.step_up_refusal(request)) co_return std::move(*refused);
    const std::string grant_id = website_.step_up_grant_id(request).value_or("");

    json::Array ids;
    const std::uint64_t now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    auto kept = runs_.lock();
    for (Run& run : made) {
        const std::string id = random_uuid();
        run.created = now;
        run.grant_id = grant_id;
        kept->emplace(id, std::move(run));
        ids.push_back(json::Object{{"id", id}});
    }
    co_return json_response(request, http::status::ok, json::to_text(json::Object{{"runs", std::move(ids)}}));
}

asio::awaitable<Response> CommandRunRoutes::list(const Request& request) {
    auto signed_in = console_request(accounts_, request, {"hostId"});
    if (!signed_in) co_return std::move(signed_in.error());
    const auto host = signed_in->query.find("hostId");
    if (host == signed_in->query.end()) co_return json_error(request, http::status::bad_request, "Expected ?hostId=");
    std::vector<std::pair<std::string, Run>> mine;
    {
        auto kept = runs_.lock();
        for (const auto& [id, run] : *kept)
            if (std::find(run.hosts.begin(), run.hosts.end(), host->second) != run.hosts.end()) mine.emplace_back(id, run);
    }
    std::sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a.second.created > b.second.created; });
    json::Array out;
    for (const auto& [id, run] : mine) out.push_back(run_value(id, run));
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(out))));
}

asio::awaitable<Response> CommandRunRoutes::read(const Request& request, const RouteParams& params) {
    auto signed_in = console_request(accounts_, request, {"host", "from"});
    if (!signed_in) co_return std::move(signed_in.error());
    const std::string id(params["id"]);
    std::optional<Run> run;
    {
        auto kept = runs_.lock();
        if (const auto it = kept->find(id); it != kept->end()) run = it->second;
    }
    if (!run) co_return json_error(request, http::status::not_found, "No such run");
    json::Object answer{{"run", run_value(id, *run)}};
    if (run->kind == "tool") answer["toolResult"] = tool_result(id, run->hosts.front());
    const auto host = signed_in->query.find("host");
    const auto from_text = signed_in->query.find("from");
    if (host != signed_in->query.end()) {
        const auto from = from_text != signed_in->query.end() ? number_text(from_text->second) : std::optional<std::uint64_t>(0);
        if (!from || std::find(run->hosts.begin(), run->hosts.end(), host->second) == run->hosts.end())
            co_return json_error(request, http::status::bad_request, "Expected one of the run's PCs and a byte offset");
        const std::vector<std::uint8_t> held = work_.command_output({actor_.tenant_id, host->second}, id);
        const std::size_t start = std::min<std::size_t>(held.size(), *from);
        const std::size_t end = whole_characters(held, start, kMaxOutputAnswer);
        answer["output"] = json::Object{{"from", static_cast<std::uint64_t>(start)},
                                        {"next", static_cast<std::uint64_t>(end)},
                                        {"data", std::string(held.begin() + static_cast<std::ptrdiff_t>(start),
                                                             held.begin() + static_cast<std::ptrdiff_t>(end))},
                                        {"readableBytes", static_cast<std::uint64_t>(held.size())}};
    } else if (from_text != signed_in->query.end()) {
        co_return json_error(request, http::status::bad_request, "An offset is read for one PC");
    }
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(answer))));
}

asio::awaitable<Response> CommandRunRoutes::cancel(const Request& request, const RouteParams& params) {
    auto signed_in = console_request(accounts_, request, {});
    if (!signed_in) co_return std::move(signed_in.error());
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    if (!body->as_object()->empty()) co_return json_error(request, http::status::bad_request, "A cancel has an empty body");
    if (auto refused = website_.step_up_refusal(request)) co_return std::move(*refused);
    const std::string id(params["id"]);
    std::vector<std::string> hosts;
    {
        auto kept = runs_.lock();
        const auto it = kept->find(id);
        if (it == kept->end()) co_return json_error(request, http::status::not_found, "No such run");
        it->second.cancel_requested = true;
        hosts = it->second.hosts;
    }
    for (const std::string& host : hosts) work_.cancel_command({actor_.tenant_id, host}, id);
    co_return json_response(request, http::status::ok, "{}");
}

asio::awaitable<Response> CommandRunRoutes::whole_output(const Request& request, const RouteParams& params) {
    auto signed_in = console_request(accounts_, request, {});
    if (!signed_in) co_return std::move(signed_in.error());
    const std::string id(params["id"]);
    const std::string host(params["host"]);
    {
        auto kept = runs_.lock();
        const auto it = kept->find(id);
        if (it == kept->end()) co_return json_error(request, http::status::not_found, "No such run");
        if (std::ranges::find(it->second.hosts, host) == it->second.hosts.end())
            co_return json_error(request, http::status::not_found, "The run is not on that PC");
    }
    const std::vector<std::uint8_t> held = work_.command_output({actor_.tenant_id, host}, id);
    Response response = json_response(request, http::status::ok, std::string(held.begin(), held.end()));
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    co_return response;
}

namespace {

// The members of each tool's request besides `tool`.
const std::map<std::string, std::vector<std::string_view>, std::less<>>& tool_members() {
    static const std::map<std::string, std::vector<std::string_view>, std::less<>> members{
        {"processes", {}},
        {"services", {}},
        {"shell_history", {}},
        {"end_process", {"pid", "startTime", "name", "confirm"}},
        {"service_start", {"name"}},
        {"service_restart", {"name"}},
        {"service_stop", {"name", "confirm"}},
        {"show_fix_steps", {"permissions", "organisation"}}};
    return members;
}

std::optional<commands::CommandTool> tool_of(std::string_view name) {
    const auto names = json_enum_names(std::type_identity<commands::CommandTool>{});
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<commands::CommandTool>(i);
    return std::nullopt;
}

bool has_capability(const HostRecords& records, std::string_view capability) {
    if (records.heartbeats.empty()) return false;
    const json::Value* listed = records.heartbeats.back().find("capabilities");
    if (listed == nullptr || !listed->is_array()) return false;
    return std::ranges::any_of(*listed->as_array(), [&](const json::Value& c) {
        return c.as_string() != nullptr && *c.as_string() == capability;
    });
}

}  // namespace

asio::awaitable<Response> CommandRunRoutes::tool(const Request& request, const RouteParams& params) {
    auto signed_in = console_request(accounts_, request, {});
    if (!signed_in) co_return std::move(signed_in.error());
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    const json::Value* named = body->find("tool");
    const std::string* name = named != nullptr ? named->as_string() : nullptr;
    const auto shape = name != nullptr ? tool_members().find(*name) : tool_members().end();
    if (shape == tool_members().end())
        co_return json_error(request, http::status::bad_request,
                             "Expected {tool} of processes, services, end_process, service_start, service_stop, "
                             "service_restart, shell_history or show_fix_steps");
    json::Object arguments;
    for (const std::string_view member : shape->second) {
        const json::Value* v = body->find(member);
        if (v == nullptr) co_return json_error(request, http::status::bad_request, "Expected the tool's arguments");
        if (member != "confirm") arguments[std::string(member)] = *v;
    }
    if (body->as_object()->size() != shape->second.size() + 1)
        co_return json_error(request, http::status::bad_request, "Expected the tool's arguments only");
    // Ending a process and stopping a service need the typed name.
    if (const json::Value* confirm = body->find("confirm");
        confirm != nullptr && (confirm->as_string() == nullptr || body->find("name")->as_string() == nullptr ||
                               *confirm->as_string() != *body->find("name")->as_string()))
        co_return json_error(request, http::status::bad_request, "Type the name to confirm");
    const std::string text = arguments.empty() ? "{}" : json::to_text(json::Value(std::move(arguments)));
    if (auto checked = commands::parse_tool_arguments(*tool_of(*name), text); !checked)
        co_return json_error(request, http::status::bad_request, checked.error().message());

    const HostKey host{actor_.tenant_id, std::string(params["host"])};
    const auto facts = host_facts(accounts_, remote_, host);
    if (!facts) co_return json_error(request, http::status::not_found, "No such PC");
    // A tool is a command run for the console: a client that switched commands off runs neither.
    if (auto refused = commands_refusal(request, facts->client_id)) co_return std::move(*refused);
    const std::string_view capability = *name == "shell_history"    ? "shellHistory"
                                        : *name == "show_fix_steps" ? "fixSteps"
                                                                    : "tools";
    if (!has_capability(remote_.records(host), capability))
        co_return json_error(request, http::status::conflict, "This PC's Velmora is too old for that tool");
    if (*name == "shell_history" && !actor_.is_admin)
        co_return json_error(request, http::status::forbidden, "Only administrators read a PC's shell history");
    std::string grant_id;
    if (*name != "processes" && *name != "services") {
        if (auto refused = website_.step_up_refusal(request)) co_return std::move(*refused);
        grant_id = website_.step_up_grant_id(request).value_or("");
    }
    const std::string id = random_uuid();
    Run run{.kind = "tool", .tool = *name, .shell = "powershell", .run_as = "system", .text = text, .timeout = 60,
            .hosts = {host.second}, .accounts = {}, .created = 0, .cancel_requested = false, .grant_id = grant_id};
    run.created = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    runs_.lock()->emplace(id, std::move(run));
    co_return json_response(request, http::status::ok, json::to_text(json::Object{{"id", id}}));
}

}  // namespace velmora::devserver
