#include "tools/devserver/policy_routes.hpp"

#include <algorithm>
#include <array>
#include <regex>

#include "engine/json/json.hpp"
#include "engine/session/clock.hpp"
#include "tools/devserver/console_routes.hpp"
#include "tools/devserver/host_work_routes.hpp"

namespace velmora::devserver {
namespace {

using session::unix_now;

constexpr std::uint32_t kView = 1, kSigninScreen = 128, kAllPermissions = 255;
constexpr std::size_t kMaxClientName = 120;
constexpr std::uint64_t kMinDays = 7, kMaxDays = 365, kMaxAlertDays = 365;
constexpr std::string_view kAnthropicEndpoint = "https://api.anthropic.com";
constexpr std::string_view kOpenAiEndpoint = "https://api.openai.com/v1";
constexpr std::string_view kAnthropicModel = "claude-sonnet-4-5";

struct NewClient {
    std::string name, mode;
};
constexpr auto json_schema(std::type_identity<NewClient>) {
    using namespace json;
    return strict_record<NewClient>("struct NewClient", field("name", &NewClient::name), field("mode", &NewClient::mode));
}

struct Expected {
    bool allowed = false;
    std::string notice;
    std::optional<bool> shell_history;
};
constexpr auto json_schema(std::type_identity<Expected>) {
    using namespace json;
    using B = Expected;
    return strict_record<B>("struct Expected", field("allowed", &B::allowed), field("notice", &B::notice),
                            field("shellHistory", &B::shell_history));
}

struct CommandChange {
    std::optional<bool> allowed;
    std::optional<std::string> notice;
    std::optional<bool> shell_history;
    std::optional<Expected> expected;
};
constexpr auto json_schema(std::type_identity<CommandChange>) {
    using namespace json;
    using B = CommandChange;
    return strict_record<B>("struct CommandChange", field("allowed", &B::allowed), field("notice", &B::notice),
                            field("shellHistory", &B::shell_history), field("expected", &B::expected));
}

struct Capabilities {
    std::string mode;
    std::uint32_t permissions = 0;
    bool relay_only = false, password_off = false, restart = false;
    std::optional<bool> signin_screen;
    std::optional<CommandChange> commands;
};
constexpr auto json_schema(std::type_identity<Capabilities>) {
    using namespace json;
    using B = Capabilities;
    return strict_record<B>("struct Capabilities", field("mode", &B::mode), field("permissions", &B::permissions),
                            field("relayOnly", &B::relay_only), field("passwordOff", &B::password_off),
                            field("restart", &B::restart), field("signinScreen", &B::signin_screen),
                            field("commands", &B::commands));
}

struct StopAsk {
    std::optional<std::string> client_id;
};
constexpr auto json_schema(std::type_identity<StopAsk>) {
    using namespace json;
    return strict_record<StopAsk>("struct StopAsk", field("clientId", &StopAsk::client_id));
}

struct Enabled {
    bool enabled = false;
};
constexpr auto json_schema(std::type_identity<Enabled>) {
    using namespace json;
    return strict_record<Enabled>("struct Enabled", field("enabled", &Enabled::enabled));
}

struct MicrosoftAsk {
    bool enabled = false;
    std::string directory_id, client_id;
    std::optional<std::string> client_secret;
};
constexpr auto json_schema(std::type_identity<MicrosoftAsk>) {
    using namespace json;
    using B = MicrosoftAsk;
    return strict_record<B>("struct MicrosoftAsk", field("enabled", &B::enabled), field("directoryId", &B::directory_id),
                            field("clientId", &B::client_id), field("clientSecret", &B::client_secret));
}

struct AiAsk {
    bool enabled = false;
    std::string provider, model;
    std::optional<std::string> endpoint;
    bool include_chat = false;
    std::optional<std::string> api_key;
};
constexpr auto json_schema(std::type_identity<AiAsk>) {
    using namespace json;
    using B = AiAsk;
    return strict_record<B>("struct AiAsk", field("enabled", &B::enabled), field("provider", &B::provider),
                            field("model", &B::model), field("endpoint", &B::endpoint),
                            field("includeChat", &B::include_chat), field("apiKey", &B::api_key));
}

struct CleanupAsk {
    bool enabled = false;
    std::uint64_t days = 0;
    std::optional<std::uint64_t> unattended_alert_days, alert_days;
};
constexpr auto json_schema(std::type_identity<CleanupAsk>) {
    using namespace json;
    using B = CleanupAsk;
    return strict_record<B>("struct CleanupAsk", field("enabled", &B::enabled), field("days", &B::days),
                            field("unattendedAlertDays", &B::unattended_alert_days), field("alertDays", &B::alert_days));
}

bool good_name(std::string_view text) {
    const std::size_t n = utf8_characters(text);
    if (n == 0 || n > kMaxClientName || text.front() == ' ' || text.back() == ' ') return false;
    return std::ranges::none_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool is_mode(std::string_view m) { return m == "AskFirst" || m == "Unattended" || m == "Off"; }
bool is_notice(std::string_view n) { return n == "auto" || n == "always" || n == "never"; }

bool is_guid(const std::string& text) {
    static const std::regex guid("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
    return std::regex_match(text, guid);
}

// An https:// address with a host and no user, password, query or fragment.
bool good_endpoint(const std::string& url) {
    static const std::regex https("^https://[A-Za-z0-9.-]+(:[0-9]{1,5})?(/[A-Za-z0-9._~%!$&'()*+,;=:@/-]*)?$");
    return std::regex_match(url, https);
}

bool good_model(const std::string& model) {
    static const std::regex allowed("^[A-Za-z0-9._:/-]{1,100}$");
    return std::regex_match(model, allowed);
}

std::string without_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

std::string endpoint_or_default(const std::string& provider, const std::string& endpoint) {
    return without_trailing_slashes(endpoint.empty() ? std::string(provider == "openai" ? kOpenAiEndpoint : kAnthropicEndpoint)
                                                     : endpoint);
}

std::string hint_of(const std::string& secret) { return secret.size() > 4 ? secret.substr(secret.size() - 4) : ""; }

json::Value time_or_null(std::uint64_t ms) { return ms == 0 ? json::Value() : json::Value(iso_time(ms)); }

std::uint64_t now_ms() { return unix_now() * 1000; }

Response conflict(const Request& request) {
    return json_response(request, http::status::conflict,
                         json::to_text(json::Object{{"error", "command_settings_changed"},
                                                    {"message", "The command settings were changed by someone else"}}));
}

// The command settings of `change` put on `c`, unless `expected` is not what `c` holds: false then.
bool apply_commands(PolicyRoutes::Client& c, const CommandChange& change) {
    if (change.expected && (change.expected->allowed != c.commands_allowed || change.expected->notice != c.command_notice ||
                            (change.expected->shell_history && *change.expected->shell_history != c.shell_history)))
        return false;
    if (change.allowed) c.commands_allowed = *change.allowed;
    if (change.notice) c.command_notice = *change.notice;
    if (change.shell_history) c.shell_history = *change.shell_history;
    return true;
}

std::optional<std::string_view> command_change_problem(const CommandChange& change) {
    if (!change.allowed && !change.notice && !change.shell_history) return "Nothing to change";
    if (change.notice && !is_notice(*change.notice)) return "The notice is auto, always or never";
    if (change.expected && !is_notice(change.expected->notice)) return "The expected notice is auto, always or never";
    return std::nullopt;
}

}  // namespace

std::expected<std::string, Response> PolicyRoutes::administrator(const Request& request, bool with_body, bool step_up) {
    auto read = console_request(accounts_, request, {}, with_body);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!actor_.is_admin)
        return std::unexpected(json_error(request, http::status::forbidden, "Only administrators may do this"));
    if (step_up)
        if (auto refused = website_.step_up_refusal(request)) return std::unexpected(std::move(*refused));
    return std::move(read->user);
}

PolicyRoutes::Client* PolicyRoutes::find_client(State& state, const std::string& id) {
    if (state.removed.contains(id)) return nullptr;
    if (auto it = state.clients.find(id); it != state.clients.end()) return &it->second;
    if (!tenant_clients(accounts_, remote_, actor_.tenant_id).contains(id)) return nullptr;
    Client c;
    c.name = client_name(id);
    // The first revision above what its Hosts hold, so a change always moves them on.
    for (const std::string& host : client_hosts(id))
        if (auto facts = host_facts(accounts_, remote_, {actor_.tenant_id, host}))
            c.policy_version = std::max(c.policy_version, facts->policy_version);
    return &state.clients.emplace(id, std::move(c)).first->second;
}

std::optional<std::string> PolicyRoutes::commands_off(const std::string& client_id) {
    auto state = state_.lock();
    const Client* c = find_client(*state, client_id);
    if (c == nullptr || c->commands_allowed) return std::nullopt;
    return c->name;
}

json::Object PolicyRoutes::client_value(const std::string& id, const Client& c) const {
    return json::Object{{"id", id},
                        {"name", c.name},
                        {"mode", c.mode},
                        {"permissions", permission_names(c.permissions)},
                        {"relayOnly", c.relay_only},
                        {"passwordOff", c.password_off},
                        {"restartOff", c.restart_off},
                        {"commandsAllowed", c.commands_allowed},
                        {"commandNotice", c.command_notice},
                        {"shellHistoryAllowed", c.shell_history},
                        {"stopped", c.stopped},
                        {"policyVersion", c.policy_version}};
}

std::vector<std::string> PolicyRoutes::client_hosts(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& [host, key] : accounts_.tenant_hosts(actor_.tenant_id)) {
        auto facts = host_facts(accounts_, remote_, {actor_.tenant_id, host});
        if (facts && facts->client_id == id) out.push_back(host);
    }
    return out;
}

void PolicyRoutes::publish(const std::string& id, Client& c, bool end) {
    ++c.policy_version;
    const std::vector<std::string> hosts = client_hosts(id);
    for (const std::string& host : hosts) {
        const HostKey key{actor_.tenant_id, host};
        security::Policy p = remote_.policy(key).value_or(security::Policy{});
        p.version = 1;
        p.tenant_id = actor_.tenant_id;
        p.host_id = host;
        p.client_id = id;
        p.permissions = c.permissions | kView;
        p.mode = c.mode;
        p.stopped = c.stopped;
        p.revision = c.policy_version;
        p.expires_at = 0;
        remote_.set_policy(key, p);
        if (auto noise = remote_.host_noise(key)) {
            noise->policy_version = c.policy_version;
            remote_.set_host_noise(key, *noise);
        }
    }
    if (end)
        for (const SessionSummary& s : remote_.sessions())
            if (!s.ended && s.host.first == actor_.tenant_id && std::ranges::find(hosts, s.host.second) != hosts.end())
                remote_.end_by_server(s.id);
    for (const std::string& host : hosts) remote_.bump({actor_.tenant_id, host});
}

void PolicyRoutes::amend_clients(json::Array& clients) {
    auto state = state_.lock();
    std::erase_if(clients, [&](const json::Value& v) {
        const json::Value* id = v.find("id");
        return id != nullptr && id->is_string() && state->removed.contains(*id->as_string());
    });
    for (json::Value& v : clients) {
        json::Object* o = v.as_object();
        const json::Value* id = v.find("id");
        if (o == nullptr || id == nullptr || !id->is_string()) continue;
        const std::string key = *id->as_string();
        Client* c = find_client(*state, key);
        if (c == nullptr) continue;
        for (auto& [k, value] : client_value(key, *c)) (*o)[k] = value;
    }
    for (const std::string& id : state->made) {
        if (state->removed.contains(id)) continue;
        const bool listed = std::ranges::any_of(clients, [&](const json::Value& v) {
            const json::Value* i = v.find("id");
            return i != nullptr && i->is_string() && *i->as_string() == id;
        });
        if (!listed) clients.push_back(client_value(id, state->clients.at(id)));
    }
}

asio::awaitable<Response> PolicyRoutes::create(const Request& request) {
    auto user = administrator(request, true, false);
    if (!user) co_return std::move(user.error());
    auto ask = json_body<NewClient>(request);
    if (!ask) co_return std::move(ask.error());
    if (!good_name(ask->name))
        co_return json_error(request, http::status::bad_request, "A client's name is 1 to 120 characters with no space around it");
    if (ask->mode != "Unattended" && ask->mode != "AskFirst")
        co_return json_error(request, http::status::bad_request, "A new client is Unattended or AskFirst");
    auto state = state_.lock();
    for (const std::string& id : tenant_clients(accounts_, remote_, actor_.tenant_id))
        if (Client* c = find_client(*state, id); c != nullptr && c->name == ask->name)
            co_return json_error(request, http::status::conflict, "A client with this name exists");
    for (const std::string& id : state->made)
        if (!state->removed.contains(id) && state->clients.at(id).name == ask->name)
            co_return json_error(request, http::status::conflict, "A client with this name exists");
    const std::string id = "client-" + random_hex(6);
    Client c;
    c.name = ask->name;
    c.mode = ask->mode;
    state->made.insert(id);
    const json::Object value = client_value(id, state->clients.emplace(id, std::move(c)).first->second);
    co_return json_response(request, http::status::created, json::to_text(json::Value(value)));
}

asio::awaitable<Response> PolicyRoutes::capabilities(const Request& request, const RouteParams& params) {
    auto user = administrator(request, true, true);
    if (!user) co_return std::move(user.error());
    auto ask = json_body<Capabilities>(request);
    if (!ask) co_return std::move(ask.error());
    if (!is_mode(ask->mode)) co_return json_error(request, http::status::bad_request, "The mode is AskFirst, Unattended or Off");
    if (ask->permissions > kAllPermissions || (ask->permissions & kView) == 0)
        co_return json_error(request, http::status::bad_request, "The permissions are a mask of 1 to 255 that holds View");
    if (ask->commands)
        if (auto problem = command_change_problem(*ask->commands)) co_return json_error(request, http::status::bad_request, *problem);
    auto state = state_.lock();
    Client* c = find_client(*state, std::string(params["client"]));
    if (c == nullptr) co_return json_error(request, http::status::not_found, "No such client");
    std::uint32_t mask = ask->permissions;
    if (ask->signin_screen) mask = *ask->signin_screen ? mask | kSigninScreen : mask & ~kSigninScreen;
    if ((mask & kSigninScreen) != 0 && (ask->mode != "Unattended" || !state->signin_screen))
        co_return json_error(request, http::status::bad_request,
                             "Sign-in screen access needs unattended access and the organisation's sign-in screen access on");
    Client next = *c;
    if (ask->commands && !apply_commands(next, *ask->commands)) co_return conflict(request);
    next.mode = ask->mode;
    next.permissions = mask;
    next.relay_only = ask->relay_only;
    next.password_off = ask->password_off;
    next.restart_off = !ask->restart;
    *c = next;
    publish(std::string(params["client"]), *c, true);
    co_return json_response(request, http::status::ok, json::to_text(json::Value(client_value(std::string(params["client"]), *c))));
}

asio::awaitable<Response> PolicyRoutes::commands(const Request& request, const RouteParams& params) {
    auto user = administrator(request, true, true);
    if (!user) co_return std::move(user.error());
    auto ask = json_body<CommandChange>(request);
    if (!ask) co_return std::move(ask.error());
    if (auto problem = command_change_problem(*ask)) co_return json_error(request, http::status::bad_request, *problem);
    auto state = state_.lock();
    Client* c = find_client(*state, std::string(params["client"]));
    if (c == nullptr) co_return json_error(request, http::status::not_found, "No such client");
    if (!apply_commands(*c, *ask)) co_return conflict(request);
    co_return json_response(request, http::status::ok, json::to_text(json::Value(client_value(std::string(params["client"]), *c))));
}

asio::awaitable<Response> PolicyRoutes::resume(const Request& request, const RouteParams& params) {
    auto user = administrator(request, false, true);
    if (!user) co_return std::move(user.error());
    if (auto refused = refuse_unless_empty(request)) co_return std::move(*refused);
    auto state = state_.lock();
    Client* c = find_client(*state, std::string(params["client"]));
    if (c == nullptr) co_return json_error(request, http::status::not_found, "No such client");
    if (c->stopped) {
        c->stopped = false;
        publish(std::string(params["client"]), *c, false);
    }
    co_return json_response(request, http::status::ok, json::to_text(json::Value(client_value(std::string(params["client"]), *c))));
}

asio::awaitable<Response> PolicyRoutes::remove(const Request& request, const RouteParams& params) {
    auto user = administrator(request, false, true);
    if (!user) co_return std::move(user.error());
    const std::string id(params["client"]);
    auto state = state_.lock();
    if (find_client(*state, id) == nullptr) co_return json_error(request, http::status::not_found, "No such client");
    std::uint64_t revoked = 0;
    const std::vector<std::string> hosts = client_hosts(id);
    for (const SessionSummary& s : remote_.sessions())
        if (!s.ended && s.host.first == actor_.tenant_id && std::ranges::find(hosts, s.host.second) != hosts.end())
            remote_.end_by_server(s.id);
    for (const std::string& host : hosts)
        if (accounts_.remove_host(actor_.tenant_id, host)) ++revoked;
    state->removed.insert(id);
    state->clients.erase(id);
    co_return json_response(request, http::status::ok, json::to_text(json::Object{{"revokedHosts", revoked}}));
}

asio::awaitable<Response> PolicyRoutes::stop(const Request& request) {
    auto user = administrator(request, false, true);
    if (!user) co_return std::move(user.error());
    auto ask = json_body<StopAsk>(request);
    if (!ask) co_return std::move(ask.error());
    auto state = state_.lock();
    std::vector<std::string> ids;
    if (ask->client_id) {
        if (find_client(*state, *ask->client_id) == nullptr) co_return json_error(request, http::status::not_found, "No such client");
        ids.push_back(*ask->client_id);
    } else {
        for (const std::string& id : tenant_clients(accounts_, remote_, actor_.tenant_id))
            if (find_client(*state, id) != nullptr) ids.push_back(id);
        for (const std::string& id : state->made)
            if (!state->removed.contains(id) && std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
    }
    for (const std::string& id : ids) {
        Client& c = state->clients.at(id);
        c.stopped = true;
        publish(id, c, true);
    }
    co_return json_response(request, http::status::ok, json::to_text(json::Object{{"stopped", static_cast<std::uint64_t>(ids.size())}}));
}

asio::awaitable<Response> PolicyRoutes::signin_screen(const Request& request) {
    const bool put = request.method() == http::verb::put;
    auto user = administrator(request, put, put);
    if (!user) co_return std::move(user.error());
    auto state = state_.lock();
    if (put) {
        auto ask = json_body<Enabled>(request);
        if (!ask) co_return std::move(ask.error());
        state->signin_screen = ask->enabled;
        // Turned off for the organisation: taken from every client, their sign-in screen sessions ended.
        if (!ask->enabled)
            for (const std::string& id : tenant_clients(accounts_, remote_, actor_.tenant_id))
                if (Client* c = find_client(*state, id); c != nullptr && (c->permissions & kSigninScreen) != 0) {
                    c->permissions &= ~kSigninScreen;
                    publish(id, *c, true);
                }
    }
    std::uint64_t eligible = 0;
    if (state->signin_screen)
        for (auto& [id, c] : state->clients)
            if (!state->removed.contains(id) && c.mode == "Unattended" && (c.permissions & kSigninScreen) == 0) ++eligible;
    co_return json_response(request, http::status::ok,
                            json::to_text(json::Object{{"enabled", state->signin_screen}, {"eligibleClients", eligible}}));
}

asio::awaitable<Response> PolicyRoutes::enable_elevate(const Request& request) {
    auto user = administrator(request, false, true);
    if (!user) co_return std::move(user.error());
    if (auto refused = refuse_unless_empty(request)) co_return std::move(*refused);
    auto state = state_.lock();
    if (!state->signin_screen)
        co_return json_error(request, http::status::conflict, "Sign-in screen access is off for the organisation");
    std::uint64_t count = 0;
    for (auto& [id, c] : state->clients)
        if (!state->removed.contains(id) && c.mode == "Unattended" && (c.permissions & kSigninScreen) == 0) {
            c.permissions |= kSigninScreen;
            publish(id, c, false);
            ++count;
        }
    co_return json_response(request, http::status::ok, json::to_text(json::Object{{"count", count}}));
}

asio::awaitable<Response> PolicyRoutes::microsoft(const Request& request) {
    const bool put = request.method() == http::verb::put;
    auto user = administrator(request, put, false);
    if (!user) co_return std::move(user.error());
    auto state = state_.lock();
    Microsoft& m = state->microsoft;
    if (put) {
        auto ask = json_body<MicrosoftAsk>(request);
        if (!ask) co_return std::move(ask.error());
        if (!is_guid(ask->directory_id) || !is_guid(ask->client_id))
            co_return json_error(request, http::status::bad_request, "The directory ID and the client ID are GUIDs");
        if (ask->client_secret && (ask->client_secret->empty() || ask->client_secret->size() > 512))
            co_return json_error(request, http::status::bad_request, "A client secret is 1 to 512 characters");
        if (ask->enabled && !ask->client_secret && m.secret.empty())
            co_return json_error(request, http::status::bad_request, "Turning sign in with Microsoft on needs a client secret");
        m.enabled = ask->enabled;
        m.saved = true;
        m.directory_id = ask->directory_id;
        m.client_id = ask->client_id;
        if (ask->client_secret) m.secret = *ask->client_secret;
        m.updated_at = now_ms();
    }
    json::Object answer{{"enabled", m.enabled},
                        {"source", m.saved ? "database" : "none"},
                        {"directoryId", m.directory_id.empty() ? json::Value() : json::Value(m.directory_id)},
                        {"clientId", m.client_id.empty() ? json::Value() : json::Value(m.client_id)},
                        {"secretSet", !m.secret.empty()},
                        {"secretHint", m.secret.empty() ? json::Value() : json::Value(hint_of(m.secret))},
                        {"updatedAt", time_or_null(m.updated_at)},
                        {"updatedBy", m.saved ? json::Value(actor_.name) : json::Value()},
                        {"redirectUris", json::Array{json::Value(origin_ + "/auth/microsoft/callback")}}};
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(answer))));
}

bool PolicyRoutes::ai_enabled() { return state_.lock()->ai.enabled; }

asio::awaitable<Response> PolicyRoutes::ai(const Request& request, bool test) {
    const bool put = request.method() == http::verb::put || test;
    auto user = administrator(request, put, false);
    if (!user) co_return std::move(user.error());
    auto state = state_.lock();
    Ai& a = state->ai;
    if (put) {
        auto ask = json_body<AiAsk>(request);
        if (!ask) co_return std::move(ask.error());
        if (ask->provider != "anthropic" && ask->provider != "openai")
            co_return json_error(request, http::status::bad_request, "The provider is anthropic or openai");
        const std::string model = ask->model.empty() && ask->provider == "anthropic" ? std::string(kAnthropicModel) : ask->model;
        if (!good_model(model)) co_return json_error(request, http::status::bad_request, "The model name is 1 to 100 letters, digits and . _ : / -");
        const std::string endpoint = ask->endpoint.value_or("");
        if (ask->endpoint && !good_endpoint(endpoint))
            co_return json_error(request, http::status::bad_request,
                                 "The endpoint is an https:// address with no user name, password, query or fragment");
        if (ask->api_key && (ask->api_key->empty() || ask->api_key->size() > 512))
            co_return json_error(request, http::status::bad_request, "An API key is 1 to 512 characters");
        const bool key_fits = ask->provider == a.provider &&
                              endpoint_or_default(ask->provider, endpoint) == endpoint_or_default(a.provider, a.endpoint);
        if (!ask->api_key && !a.key.empty() && !key_fits)
            co_return json_error(request, http::status::bad_request, "Enter the API key again when you change the provider or the endpoint");
        if (!ask->api_key && (a.key.empty() || !key_fits) && (ask->enabled || test))
            co_return json_error(request, http::status::bad_request, "An API key is needed");
        if (test)
            co_return json_response(request, http::status::ok,
                                    json::to_text(json::Object{{"ok", true},
                                                               {"message", "The settings are complete. This development server does not call the provider."}}));
        a.enabled = ask->enabled;
        a.provider = ask->provider;
        a.model = model;
        a.endpoint = endpoint;
        a.include_chat = ask->include_chat;
        if (ask->api_key) a.key = *ask->api_key;
        a.updated_at = now_ms();
    }
    json::Object answer{{"enabled", a.enabled},
                        {"provider", a.provider},
                        {"model", a.model.empty() ? json::Value(std::string(kAnthropicModel)) : json::Value(a.model)},
                        {"endpoint", endpoint_or_default(a.provider, a.endpoint)},
                        {"includeChat", a.include_chat},
                        {"keySet", !a.key.empty()},
                        {"keyHint", a.key.empty() ? json::Value() : json::Value(hint_of(a.key))},
                        {"updatedAt", time_or_null(a.updated_at)},
                        {"updatedBy", a.updated_at == 0 ? json::Value() : json::Value(actor_.name)}};
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(answer))));
}

asio::awaitable<Response> PolicyRoutes::cleanup(const Request& request) {
    const bool put = request.method() == http::verb::put;
    auto user = administrator(request, put, false);
    if (!user) co_return std::move(user.error());
    auto state = state_.lock();
    Cleanup& c = state->cleanup;
    if (put) {
        auto ask = json_body<CleanupAsk>(request);
        if (!ask) co_return std::move(ask.error());
        if (ask->days < kMinDays || ask->days > kMaxDays)
            co_return json_error(request, http::status::bad_request, "The days are 7 to 365");
        if (ask->alert_days.has_value() != ask->unattended_alert_days.has_value() ||
            ask->alert_days.value_or(0) > kMaxAlertDays || ask->unattended_alert_days.value_or(0) > kMaxAlertDays)
            co_return json_error(request, http::status::bad_request, "Both alert days, each 0 to 365, or neither");
        c.enabled = ask->enabled;
        c.days = ask->days;
        if (ask->alert_days) {
            c.alert_days = *ask->alert_days;
            c.unattended_alert_days = *ask->unattended_alert_days;
        }
    }
    // Out of contact: enrolled PCs not heard from for the days set (since they registered, when never).
    json::Array out;
    const std::uint64_t now = unix_now();
    for (const auto& [host, key] : accounts_.tenant_hosts(actor_.tenant_id)) {
        const auto registration = accounts_.registration(actor_.tenant_id, host);
        if (!registration || registration->pending || registration->pellwin) continue;
        const HostRecords records = remote_.records({actor_.tenant_id, host});
        const std::uint64_t seen = records.last_heartbeat_at.value_or(registration->registered_at);
        if (seen == 0 || now < seen || now - seen < c.days * 86400) continue;
        const auto facts = host_facts(accounts_, remote_, {actor_.tenant_id, host});
        const json::Value* machine = records.inventories.empty() ? nullptr : records.inventories.back().find("machineName");
        Client* owner = facts ? find_client(*state, facts->client_id) : nullptr;
        out.push_back(json::Object{{"id", host},
                                   {"name", machine != nullptr && machine->is_string() ? *machine : json::Value(host)},
                                   {"client", owner != nullptr ? json::Value(owner->name) : json::Value()},
                                   {"integrated", false},
                                   {"lastSeen", iso_time(seen * 1000)}});
    }
    json::Object answer{{"enabled", c.enabled},       {"days", c.days},
                        {"minDays", kMinDays},        {"maxDays", kMaxDays},
                        {"alertDays", c.alert_days},  {"unattendedAlertDays", c.unattended_alert_days},
                        {"maxAlertDays", kMaxAlertDays}, {"outOfContact", std::move(out)}};
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(answer))));
}

void PolicyRoutes::add_routes(Router& router) {
    using R = const Request&;
    using P = const RouteParams&;
    auto self = shared_from_this();
    router.add(http::verb::post, "/v1/clients", [self](R r, P) { return self->create(r); });
    router.add(http::verb::put, "/v1/clients/{client}/capabilities", [self](R r, P p) { return self->capabilities(r, p); });
    router.add(http::verb::put, "/v1/clients/{client}/commands", [self](R r, P p) { return self->commands(r, p); });
    router.add(http::verb::post, "/v1/clients/{client}/resume", [self](R r, P p) { return self->resume(r, p); });
    router.add(http::verb::delete_, "/v1/clients/{client}", [self](R r, P p) { return self->remove(r, p); });
    router.add(http::verb::post, "/v1/remote/stop", [self](R r, P) { return self->stop(r); });
    for (const http::verb verb : {http::verb::get, http::verb::put}) {
        router.add(verb, "/v1/remote/signin-screen-settings", [self](R r, P) { return self->signin_screen(r); });
        router.add(verb, "/v1/identity/microsoft", [self](R r, P) { return self->microsoft(r); });
        router.add(verb, "/v1/remote/ai", [self](R r, P) { return self->ai(r, false); });
        router.add(verb, "/v1/remote/host-cleanup", [self](R r, P) { return self->cleanup(r); });
    }
    router.add(http::verb::post, "/v1/remote/signin-screen-settings/enable-elevate-clients",
               [self](R r, P) { return self->enable_elevate(r); });
    router.add(http::verb::post, "/v1/remote/ai/test", [self](R r, P) { return self->ai(r, true); });
}

}  // namespace velmora::devserver
