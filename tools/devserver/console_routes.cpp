#include "tools/devserver/console_routes.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "engine/json/json.hpp"
#include "tools/devserver/website_routes.hpp"

namespace velmora::devserver {
namespace {

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

bool one_of(const std::string& value, std::initializer_list<std::string_view> choices) {
    return std::find(choices.begin(), choices.end(), value) != choices.end();
}

const json::Value* member(const json::Value* v, std::string_view key) {
    return v != nullptr && v->is_object() ? v->find(key) : nullptr;
}

std::optional<std::uint64_t> number_member(const json::Value* v, std::string_view key) {
    const json::Value* m = member(v, key);
    return m != nullptr ? m->as_u64() : std::nullopt;
}

}  // namespace

std::optional<std::map<std::string, std::string, std::less<>>> query_parameters(
    const Request& request, std::initializer_list<std::string_view> allowed) {
    auto url = boost::urls::parse_origin_form(request.target());
    if (!url) return std::nullopt;
    std::map<std::string, std::string, std::less<>> out;
    for (const auto& p : url->params()) {
        if (std::find(allowed.begin(), allowed.end(), p.key) == allowed.end() || !p.has_value) return std::nullopt;
        if (!out.emplace(p.key, p.value).second) return std::nullopt;
    }
    return out;
}

std::optional<std::uint64_t> parse_iso_time(const std::string& text) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (end == nullptr) return std::nullopt;
    // The seconds may carry milliseconds before the Z of UTC.
    const std::string_view rest(end);
    if (rest != "Z" && !(rest.size() == 5 && rest[0] == '.' && rest.ends_with("Z"))) return std::nullopt;
    std::uint64_t ms = 0;
    for (char c : rest.substr(1, rest.size() > 1 ? 3 : 0)) {
        if (c < '0' || c > '9') return std::nullopt;
        ms = ms * 10 + static_cast<std::uint64_t>(c - '0');
    }
    const std::time_t seconds = ::timegm(&tm);
    if (seconds < 0) return std::nullopt;
    return static_cast<std::uint64_t>(seconds) * 1000 + ms;
}

std::string iso_time(std::uint64_t ms) {
    const auto seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(text + n, sizeof text - n, ".%03uZ", static_cast<unsigned>(ms % 1000));
    return text;
}

// A permission mask in the server's text form: the names of its bits, comma-separated.
std::string permission_names(std::uint32_t mask) {
    static constexpr std::array<std::string_view, 8> kNames{"View",      "Input",      "ClipboardRead", "ClipboardWrite",
                                                            "FilesRead", "FilesWrite", "Elevate",       "SigninScreen"};
    std::string out;
    for (std::size_t bit = 0; bit < kNames.size(); ++bit)
        if ((mask & (1u << bit)) != 0) out.append(out.empty() ? "" : ",").append(kNames[bit]);
    return out;
}

json::Value audit_value(const AuditEntry& e) {
    return json::Object{{"actor", e.actor},   {"at", iso_time(e.at)},   {"detail", e.detail},
                        {"hash", e.hash},     {"kind", e.kind},         {"sequence", e.sequence},
                        {"subject", e.subject}};
}

namespace {

// What the console reads of a Host: its records as they are now.
struct Device {
    json::Value value;
    std::optional<std::uint64_t> uptime, booted, first_seen;
    bool online = false;
};

}  // namespace

std::set<std::string> tenant_clients(Accounts& accounts, const RemoteApi& remote, std::string_view tenant_id) {
    std::set<std::string> ids{HostNoise{}.client_id};
    for (const auto& [host_id, key] : accounts.tenant_hosts(tenant_id))
        if (auto noise = remote.host_noise({std::string(tenant_id), host_id})) ids.insert(noise->client_id);
    return ids;
}

std::string client_name(std::string_view client_id) { return "Development client " + std::string(client_id); }

std::size_t utf8_characters(std::string_view utf8) {
    return static_cast<std::size_t>(std::ranges::count_if(utf8, [](char c) { return (c & 0xC0) != 0x80; }));
}

namespace {
std::atomic<std::uint64_t> refused_until_ms{0};
}  // namespace

void refuse_console_until(std::uint64_t unix_ms) { refused_until_ms = unix_ms; }

std::expected<ConsoleRequest, Response> console_request(Accounts& accounts, const Request& request,
                                                        std::initializer_list<std::string_view> allowed, bool with_body) {
    if (request["x-tarnis"] != "1")
        return std::unexpected(json_error(request, http::status::bad_request, "Missing product header"));
    auto user = accounts.viewer_user(request_authorization(request));
    if (!user) return std::unexpected(json_error(request, user.error(), "Sign in first"));
    if (unix_now() * 1000 < refused_until_ms) {
        Response refused = json_response(request, http::status::service_unavailable,
                                         json::to_text(json::Value(json::Object{
                                             {"error", "database_unavailable"},
                                             {"message", "The server is reconnecting to its database"}})));
        refused.set(http::field::retry_after, "10");
        return std::unexpected(std::move(refused));
    }
    if (request.method() != http::verb::post && !with_body && !request.body().empty())
        return std::unexpected(json_error(request, http::status::bad_request, "This request has no body"));
    auto query = query_parameters(request, allowed);
    if (!query) return std::unexpected(json_error(request, http::status::bad_request, "Unknown or repeated query parameter"));
    return ConsoleRequest{std::move(*user), std::move(*query)};
}

std::expected<ConsoleRequest, Response> ConsoleRoutes::read_request(const Request& request,
                                                                    std::initializer_list<std::string_view> allowed,
                                                                    bool with_body) {
    return console_request(accounts_, request, allowed, with_body);
}

json::Array ConsoleRoutes::hosts_value() {
    json::Array out;
    const std::uint64_t now = unix_now();
    for (const auto& [host_id, public_key] : accounts_.tenant_hosts(actor_.tenant_id)) {
        const HostKey key{actor_.tenant_id, host_id};
        const HostRecords records = remote_.records(key);
        const auto noise = remote_.host_noise(key);
        const json::Value* beat = records.heartbeats.empty() ? nullptr : &records.heartbeats.back();
        const json::Value* inventory = records.inventories.empty() ? nullptr : &records.inventories.back();
        const json::Value* machine = member(inventory, "machineName");

        json::Object host{{"id", host_id},
                          {"name", machine != nullptr && machine->is_string() ? *machine : json::Value(host_id)},
                          {"clientId", noise ? noise->client_id : std::string(HostNoise{}.client_id)},
                          {"installed", true},
                          {"online", records.last_heartbeat_at && now - *records.last_heartbeat_at <= kOnlineSeconds},
                          {"lastSeen", records.last_heartbeat_at ? json::Value(*records.last_heartbeat_at) : json::Value()},
                          {"publicKey", public_key.empty() ? json::Value() : json::Value(public_key)}};
        if (beat != nullptr) {
            for (const char* k : {"hostVersion", "encoder", "capabilities"})
                if (const json::Value* m = member(beat, k)) host[k] = *m;
            json::Array screens;
            if (const json::Value* names = member(beat, "screens"); names != nullptr && names->is_array())
                for (const json::Value& name : *names->as_array()) screens.push_back(json::Object{{"name", name}});
            host["screens"] = std::move(screens);
            // The heartbeat numbers a Windows session; the console names it by text.
            json::Array sessions;
            if (const json::Value* list = member(beat, "windowsSessions"); list != nullptr && list->is_array()) {
                for (const json::Value& s : *list->as_array()) {
                    json::Object entry{{"id", std::to_string(number_member(&s, "id").value_or(0))}};
                    for (const char* k : {"epoch", "name", "screen"})
                        if (const json::Value* m = member(&s, k)) entry[k] = *m;
                    sessions.push_back(std::move(entry));
                }
            }
            host["windowsSessions"] = std::move(sessions);
        }
        // The sign-in screen is offered where the Host's signed policy allows it.
        if (const auto policy = remote_.policy(key))
            host["signinScreenAllowed"] = !policy->stopped && policy->mode == security::kModeUnattended &&
                                          (policy->permissions & 128u) != 0;
        if (const auto registered = accounts_.registration(actor_.tenant_id, host_id); registered && registered->pending_rename)
            host["rename"] = json::Object{{"newName", *registered->pending_rename}, {"state", "pending"}};
        // A Mac says so in its inventory.
        if (const json::Value* platform = member(inventory, "platform"); platform != nullptr && *platform == json::Value("mac"))
            host["platform"] = "mac";
        host["inventory"] = inventory == nullptr
                                ? json::Value()
                                : json::Value(json::Object{{"data", *inventory},
                                                           {"updatedAt", *records.last_inventory_at}});
        out.push_back(std::move(host));
    }
    return out;
}

asio::awaitable<Response> ConsoleRoutes::hosts(const Request& request) {
    auto read = read_request(request, {"recent", "window", "sort", "dir"});
    if (!read) co_return std::move(read.error());
    auto get = [&](std::string_view k) { auto it = read->query.find(k); return it == read->query.end() ? std::string() : it->second; };
    const std::string recent = get("recent"), window = get("window"), sort = get("sort"), dir = get("dir");
    if (recent.empty() != window.empty() || sort.empty() != dir.empty() ||
        (!recent.empty() && (!one_of(recent, {"installed", "rebooted", "online"}) || !one_of(window, {"1h", "24h", "7d"}))) ||
        (!sort.empty() && (!one_of(sort, {"uptime", "lastBoot"}) || !one_of(dir, {"desc", "asc"}))))
        co_return json_error(request, http::status::bad_request, "Invalid recent, window, sort or dir");

    json::Array listed = hosts_value();
    if (!recent.empty()) {
        const std::uint64_t span = window == "1h" ? 3600 : window == "24h" ? 86400 : 7 * 86400;
        const std::uint64_t since = unix_now() - span;
        std::erase_if(listed, [&](const json::Value& h) {
            if (recent == "online") return *h.find("online") != json::Value(true);
            const json::Value* data = member(member(&h, "inventory"), "data");
            // A reboot shows in the inventory's boot time; an install in the Host's first inventory.
            const auto at = recent == "rebooted" ? number_member(data, "bootedAt")
                                                 : number_member(member(&h, "inventory"), "updatedAt");
            return !at || *at < since;
        });
    }
    if (!sort.empty()) {
        auto key = [&](const json::Value& h) {
            const json::Value* data = member(member(&h, "inventory"), "data");
            return number_member(data, sort == "uptime" ? "uptimeSeconds" : "bootedAt");
        };
        // Hosts without the value come last either way; ties keep the listing's order, by hand,
        // as clang refuses libstdc++'s stable_sort (a deprecated buffer).
        std::vector<std::pair<json::Value, std::size_t>> ranked;
        for (std::size_t i = 0; i < listed.size(); ++i) ranked.emplace_back(std::move(listed[i]), i);
        std::sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
            const auto ka = key(a.first), kb = key(b.first);
            if (ka.has_value() != kb.has_value()) return ka.has_value();
            if (ka && *ka != *kb) return dir == "desc" ? *ka > *kb : *ka < *kb;
            return a.second < b.second;
        });
        for (std::size_t i = 0; i < ranked.size(); ++i) listed[i] = std::move(ranked[i].first);
    }
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(listed))));
}

asio::awaitable<Response> ConsoleRoutes::search(const Request& request) {
    auto read = read_request(request, {"q"});
    if (!read) co_return std::move(read.error());
    if (!read->query.contains("q") || read->query.at("q").size() < 2)
        co_return json_error(request, http::status::bad_request, "Expected ?q= and at least two characters");
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    const std::string wanted = lower(read->query.at("q"));
    json::Array matches;
    for (const json::Value& host : hosts_value()) {
        std::vector<std::pair<std::string, bool>> users;  // name, logged in now
        if (const json::Value* list = host.find("windowsSessions"); list != nullptr && list->is_array())
            for (const json::Value& s : *list->as_array())
                if (const json::Value* n = member(&s, "name"); n != nullptr && n->is_string()) users.emplace_back(*n->as_string(), true);
        if (const json::Value* u = member(member(member(&host, "inventory"), "data"), "user"); u != nullptr && u->is_string())
            users.emplace_back(*u->as_string(), false);
        for (const auto& [name, logged_in] : users) {
            const std::string folded = lower(name);
            if (folded.find(wanted) == std::string::npos) continue;
            const bool exact = folded == wanted || folded.ends_with("\\" + wanted);
            matches.push_back(json::Object{{"hostId", *host.find("id")},
                                           {"loggedIn", logged_in},
                                           {"match", exact ? "Exact" : "Partial"},
                                           {"rank", exact ? 1 : 2},
                                           {"user", name}});
            break;
        }
    }
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(matches))));
}

asio::awaitable<Response> ConsoleRoutes::favourite(const Request& request, const RouteParams& params, bool add) {
    auto read = read_request(request, {});
    if (!read) co_return std::move(read.error());
    const std::string host(params["host"]);
    const auto hosts = accounts_.tenant_hosts(actor_.tenant_id);
    if (std::none_of(hosts.begin(), hosts.end(), [&](const auto& h) { return h.first == host; }))
        co_return json_error(request, http::status::not_found, "No such PC");
    auto favourites = favourites_.lock();
    if (add) (*favourites)[read->user].insert(host);
    else (*favourites)[read->user].erase(host);
    co_return json_response(request, http::status::ok, "{}");
}

asio::awaitable<Response> ConsoleRoutes::alert(const Request& request, const RouteParams& params, bool dismiss) {
    auto read = read_request(request, {});
    if (!read) co_return std::move(read.error());
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    if (!body->as_object()->empty()) co_return json_error(request, http::status::bad_request, "Expected an empty JSON object");
    const json::Value id{std::string(params["alert"])};
    auto alerts = alerts_.lock();
    const auto it = std::find_if(alerts->alerts.begin(), alerts->alerts.end(),
                                 [&](const json::Value& a) { return *a.find("id") == id; });
    if (it == alerts->alerts.end()) co_return json_error(request, http::status::not_found, "No such alert");
    // An unread alert that is read or dismissed leaves the unread count.
    if (*it->find("read") != json::Value(true) && alerts->unread > 0) --alerts->unread;
    if (dismiss) alerts->alerts.erase(it);
    else (*it)["read"] = true;
    co_return json_response(request, http::status::ok, "{}");
}

std::vector<SessionSummary> ConsoleRoutes::own_sessions(const std::string& user) const {
    std::vector<SessionSummary> out = remote_.sessions();
    // A run-once Host joined with its code is the technician's session, though the Host registered
    // in the built-in configuration's organisation.
    std::erase_if(out, [&](const SessionSummary& s) {
        return s.user != user || (s.host.first != actor_.tenant_id && !s.by_code);
    });
    return out;
}

std::optional<SessionSummary> ConsoleRoutes::own_session(const std::string& user, const std::string& id) const {
    for (SessionSummary& s : own_sessions(user))
        if (s.id == id) return std::move(s);
    return std::nullopt;
}

std::optional<json::Value> ConsoleRoutes::saved_quality(const std::string& session) {
    auto kept = qualities_.lock();
    const auto it = kept->find(session);
    return it == kept->end() ? std::nullopt : std::optional<json::Value>(it->second);
}

std::string ConsoleRoutes::host_name(const HostKey& host) const {
    const HostRecords records = remote_.records(host);
    if (!records.inventories.empty())
        if (const json::Value* name = records.inventories.back().find("machineName"); name != nullptr && name->is_string())
            return *name->as_string();
    // A run-once PC is not among the console's devices; it registered under its computer's name.
    if (const auto registered = accounts_.registration(host.first, host.second); registered && !registered->name.empty())
        return registered->name;
    return host.second;
}

json::Object ConsoleRoutes::session_value(const SessionSummary& s) {
    const std::string host_name = this->host_name(s.host);
    const auto noise = remote_.host_noise(s.host);
    json::Object quality{{"medianFps", nullptr}, {"medianRttMs", nullptr}};
    {
        auto kept = qualities_.lock();
        if (auto it = kept->find(s.id); it != kept->end())
            for (const char* k : {"medianFps", "medianRttMs"}) quality[k] = *it->second.find(k);
    }
    return json::Object{{"clientId", noise ? noise->client_id : std::string(HostNoise{}.client_id)},
                        {"created", iso_time(s.created * 1000)},
                        {"endReason", s.ended ? json::Value("Ended") : json::Value()},
                        {"hostId", s.host.second},
                        {"hostName", host_name},
                        {"id", s.id},
                        {"quality", std::move(quality)},
                        {"reason", s.reason},
                        {"state", s.ended ? "ended" : "active"},
                        {"technicianName", actor_.name}};
}

asio::awaitable<Response> ConsoleRoutes::report(const Request& request, const RouteParams& params) {
    auto read = read_request(request, {});
    if (!read) co_return std::move(read.error());
    auto answer = session_report(read->user, std::string(params["session"]));
    if (!answer) co_return json_error(request, http::status::not_found, "session not found");
    co_return json_response(request, http::status::ok, json::to_text(*answer));
}

std::optional<json::Value> ConsoleRoutes::session_report(const std::string& user, const std::string& id) {
    const auto it = own_session(user, id);
    if (!it) return std::nullopt;
    json::Object session = session_value(*it);
    session["started"] = it->started ? session["created"] : json::Value();
    // Its end as the ledger recorded it: when, and by whom.
    const auto standings = remote_.ledger().standings();
    const auto end = std::find_if(standings.begin(), standings.end(), [&](const AuditStanding& s) {
        return s.entry.session == id && s.entry.kind == "session.ended";
    });
    const bool end_known = it->ended && end != standings.end();
    session["ended"] = end_known ? json::Value(iso_time(end->entry.at)) : json::Value();
    if (end_known) session["endReason"] = end->entry.detail;
    session["durationSeconds"] = end_known && it->started && end->entry.at / 1000 >= it->created
                                     ? json::Value(end->entry.at / 1000 - it->created)
                                     : json::Value();
    // Recorded when the Host told of a recording in it (the notice the Viewer's recording starts with).
    const bool recorded = std::any_of(standings.begin(), standings.end(), [&](const AuditStanding& s) {
        return s.entry.session == id && s.entry.kind == "session.recording_on";
    });
    session["recording"] = recorded ? "Recorded" : "Not recorded";
    session["permissions"] = permission_names(it->permissions);
    session["control"] = (it->permissions & 2u) != 0;
    session["observerOf"] = nullptr;
    session["clientName"] = "Development client " + *session["clientId"].as_string();
    json::Object figures{{"medianFps", nullptr}, {"medianRttMs", nullptr}, {"averageMbps", nullptr}, {"encoder", nullptr}};
    {
        auto kept = qualities_.lock();
        if (auto found = kept->find(id); found != kept->end())
            for (const char* k : {"medianFps", "medianRttMs", "averageMbps", "encoder"}) figures[k] = *found->second.find(k);
    }
    session["quality"] = std::move(figures);

    json::Array events, broken;
    std::uint64_t links = 0, links_broken = 0;
    for (const AuditStanding& s : standings) {
        if (s.entry.session != id) continue;
        if (s.entry.sequence > 1) {
            ++links;
            if (!s.linked) ++links_broken;
        }
        if (!s.valid || !s.linked) broken.push_back(s.entry.sequence);
        events.push_back(json::Object{{"actorName", s.entry.actor},
                                      {"at", iso_time(s.entry.at)},
                                      {"detail", s.entry.detail},
                                      {"hash", s.entry.hash},
                                      {"kind", s.entry.kind},
                                      {"linked", s.linked},
                                      {"previousHash", s.entry.previous_hash},
                                      {"sequence", s.entry.sequence},
                                      {"subject", s.entry.subject},
                                      {"valid", s.valid}});
    }
    const std::size_t count = events.size();
    json::Object chain{{"verified", broken.empty()}, {"events", count}, {"broken", std::move(broken)},
                       {"linksChecked", links}, {"linksBroken", links_broken}};
    return json::Object{{"session", std::move(session)},
                        {"chain", std::move(chain)},
                        {"events", std::move(events)},
                        {"truncated", false}};
}

asio::awaitable<Response> ConsoleRoutes::quality(const Request& request, const RouteParams& params) {
    auto read = read_request(request, {});
    if (!read) co_return std::move(read.error());
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    const std::string id(params["session"]);
    const auto it = own_session(read->user, id);
    if (!it) co_return json_error(request, http::status::not_found, "session not found");

    const json::Object& o = *body->as_object();
    auto measured = [&](std::string_view key, bool nullable) {
        const json::Value* v = body->find(key);
        if (v == nullptr) return false;
        if (v->is_null()) return nullable;
        const json::Number* n = v->as_number();
        if (n == nullptr) return false;
        // Unsigned is never negative; a float must be a reading, not NaN or below zero.
        return n->kind == json::Number::Kind::Unsigned || (n->kind == json::Number::Kind::Float && std::isfinite(n->f) && n->f >= 0);
    };
    const json::Value* encoder = body->find("encoder");
    const auto seconds = number_member(&*body, "seconds");
    if (o.size() != 6 || !seconds || *seconds == 0 || !number_member(&*body, "droppedFrames") ||
        !measured("medianFps", true) || !measured("medianRttMs", true) || !measured("averageMbps", false) ||
        encoder == nullptr || !encoder->is_string() || encoder->as_string()->size() > 60)
        co_return json_error(request, http::status::bad_request,
                             "Expected seconds, medianFps, medianRttMs, averageMbps, droppedFrames and encoder");
    // The figures belong to a session that is over: until its end is recorded, ask again later.
    if (!it->ended) co_return json_error(request, static_cast<http::status>(425), "The session has not ended yet");
    if (!qualities_.lock()->emplace(id, *body).second)
        co_return json_error(request, http::status::conflict, "The session's figures are saved already");
    co_return json_response(request, http::status::ok, "{}");
}

asio::awaitable<Response> ConsoleRoutes::notes(const Request& request, const RouteParams& params) {
    auto read = read_request(request, {}, request.method() == http::verb::put);
    if (!read) co_return std::move(read.error());
    const std::string id(params["session"]);
    const auto it = own_session(read->user, id);
    if (!it) co_return json_error(request, http::status::not_found, "session not found");
    if (request.method() == http::verb::put) {
        auto body = json_object_body(request);
        if (!body) co_return std::move(body.error());
        auto text_or_null = [&](std::string_view key, std::size_t most) {
            const json::Value* v = body->find(key);
            return v != nullptr && (v->is_null() || (v->is_string() && !v->as_string()->empty() && v->as_string()->size() <= most));
        };
        const auto version = number_member(&*body, "version");
        if (body->as_object()->size() != 3 || !version || !text_or_null("ticketRef", 64) || !text_or_null("notes", 8000))
            co_return json_error(request, http::status::bad_request,
                                 "Expected ticketRef and notes (each text or null) and the version they change");
        auto kept = notes_.lock();
        Notes& n = (*kept)[id];
        // A save made from an older reading would overwrite someone else's.
        if (*version != n.version) co_return json_error(request, http::status::conflict, "The notes changed meanwhile");
        n.ticket_ref = *body->find("ticketRef");
        n.notes = *body->find("notes");
        ++n.version;
    }
    Notes n;
    {
        auto kept = notes_.lock();
        if (auto found = kept->find(id); found != kept->end()) n = found->second;
    }
    // The development server's sessions are all recent, within the seven days notes stay open.
    co_return json_response(request, http::status::ok,
                            json::to_text(json::Value(json::Object{{"ticketRef", n.ticket_ref},
                                                                   {"notes", n.notes},
                                                                   {"version", n.version},
                                                                   {"editable", true},
                                                                   {"hostLabel", session_value(*it).at("hostName")},
                                                                   {"summary", n.summary}})));
}

asio::awaitable<Response> ConsoleRoutes::keep_summary(const Request& request, const RouteParams& params) {
    auto read = read_request(request, {}, true);
    if (!read) co_return std::move(read.error());
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    const std::string id(params["session"]);
    if (!own_session(read->user, id)) co_return json_error(request, http::status::not_found, "session not found");
    const json::Value* summary = body->find("summary");
    const json::Value* previous = body->find("previous");
    auto text_of = [](const json::Value* v, bool empty) {
        return v != nullptr && v->is_string() && (empty || !v->as_string()->empty()) &&
               utf8_characters(*v->as_string()) <= kSummaryCharacters;
    };
    if (body->as_object()->size() != 2 || !text_of(summary, false) || !text_of(previous, true))
        co_return json_error(request, http::status::bad_request,
                             "Expected the summary (1 to 4000 characters) and the previous one it replaces");
    {
        auto kept = notes_.lock();
        Notes& n = (*kept)[id];
        // Two technicians saving at once: the second learns of the first's instead of overwriting it.
        const std::string held = n.summary.is_string() ? *n.summary.as_string() : std::string();
        if (held != *previous->as_string())
            co_return json_error(request, http::status::conflict, "Someone else saved a summary meanwhile");
        n.summary = *summary;
    }
    co_return json_response(request, http::status::ok, json::to_text(json::Value(json::Object{{"summary", *summary}})));
}

asio::awaitable<Response> ConsoleRoutes::maintenance(const Request& request) {
    auto read = read_request(request, {});
    if (!read) co_return std::move(read.error());
    if (request.method() == http::verb::post) {
        if (!actor_.is_admin) co_return json_error(request, http::status::forbidden, "Only administrators announce maintenance");
        auto body = json_object_body(request);
        if (!body) co_return std::move(body.error());
        const json::Value* starts = body->find("startsAt");
        const json::Value* message = body->find("message");
        const auto minutes = number_member(&*body, "minutes");
        const auto starts_at = starts != nullptr && starts->is_string() ? parse_iso_time(*starts->as_string()) : std::nullopt;
        if (body->as_object()->size() != 3 || !starts_at || !minutes || !one_of(std::to_string(*minutes), {"15", "30", "60", "120"}) ||
            message == nullptr || !message->is_string() || message->as_string()->size() > 140 * 4)  // 140 characters of up to four bytes
            co_return json_error(request, http::status::bad_request,
                                 "Expected startsAt (an ISO time in UTC), minutes (15, 30, 60 or 120) and message");
        const std::uint64_t start = *starts_at / 1000;
        *maintenance_.lock() = json::Object{{"announcedBy", actor_.name},
                                            {"endsAt", iso_time((start + *minutes * 60) * 1000)},
                                            {"message", *message},
                                            {"startsAt", iso_time(start * 1000)}};
    } else if (request.method() == http::verb::delete_) {
        if (!actor_.is_admin) co_return json_error(request, http::status::forbidden, "Only administrators end maintenance");
        *maintenance_.lock() = json::Value();
        co_return json_response(request, http::status::ok, "{}");
    }
    json::Value window = *maintenance_.lock();
    if (window.is_object()) {
        const std::uint64_t now = unix_now() * 1000;
        // Both times are ISO texts of one form, so they compare as texts.
        window["active"] = *window.find("startsAt")->as_string() <= iso_time(now);
    }
    co_return json_response(request, http::status::ok, json::to_text(window));
}

asio::awaitable<Response> ConsoleRoutes::audit(const Request& request) {
    auto read = read_request(request, {"limit", "before"});
    if (!read) co_return std::move(read.error());
    std::uint64_t limit = kAuditPage;
    std::optional<std::uint64_t> before;
    auto number = [](const std::string& text) -> std::optional<std::uint64_t> {
        if (text.empty() || text.size() > 15 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        return std::stoull(text);
    };
    if (auto it = read->query.find("limit"); it != read->query.end()) {
        const auto n = number(it->second);
        if (!n || *n == 0 || *n > kAuditPage) co_return json_error(request, http::status::bad_request, "Invalid limit");
        limit = *n;
    }
    if (auto it = read->query.find("before"); it != read->query.end()) {
        before = number(it->second);
        if (!before) co_return json_error(request, http::status::bad_request, "Invalid before");
    }
    const auto standings = remote_.ledger().standings();
    json::Array events;
    for (auto it = standings.rbegin(); it != standings.rend() && events.size() < limit; ++it)
        if (!before || it->entry.sequence < *before) events.push_back(audit_value(it->entry));
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(events))));
}

asio::awaitable<Response> ConsoleRoutes::verify(const Request& request) {
    auto read = read_request(request, {});
    if (!read) co_return std::move(read.error());
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    if (!body->as_object()->empty()) co_return json_error(request, http::status::bad_request, "Expected an empty JSON object");
    AuditLedger& ledger = remote_.ledger();
    const ChainCheck check = ledger.verify();
    const auto standings = ledger.standings();
    const std::uint64_t now = unix_now();
    json::Object answer{{"verified", !check.broken_at.has_value()},
                        {"events", check.broken_at ? *check.broken_at - 1 : check.events},
                        {"firstSequence", standings.empty() ? json::Value() : json::Value(standings.front().entry.sequence)},
                        {"lastSequence", standings.empty() ? json::Value() : json::Value(standings.back().entry.sequence)},
                        {"startsAtGenesis", true},
                        {"lastHash", standings.empty() ? json::Value() : json::Value(standings.back().entry.hash)},
                        {"checkedAt", iso_time(now * 1000)}};
    if (check.broken_at) {
        answer["brokenAt"] = *check.broken_at;
        answer["reason"] = check.reason;
    }
    // The check is itself recorded, after its answer was made.
    ledger.record("audit.verified", read->user, "audit", "", check.broken_at ? "Broken" : "Verified");
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(answer))));
}

void ConsoleRoutes::add_test_routes(Router& router) {
    router.add(http::verb::post, "/v1/test/audit/alter",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto body = json_object_body(request);
                   if (!body) co_return std::move(body.error());
                   const auto sequence = number_member(&*body, "sequence");
                   const json::Value* detail = body->find("detail");
                   if (body->as_object()->size() != 2 || !sequence || detail == nullptr || !detail->is_string())
                       co_return json_error(request, http::status::bad_request, "Expected sequence and detail");
                   if (!remote_.ledger().alter(*sequence, *detail->as_string()))
                       co_return json_error(request, http::status::not_found, "No such event");
                   co_return json_response(request, http::status::ok, "{}");
               });
    router.add(http::verb::post, "/v1/test/alerts",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto body = json_object_body(request);
                   if (!body) co_return std::move(body.error());
                   const json::Object& o = *body->as_object();
                   const json::Value* list = body->find("alerts");
                   const auto unread = number_member(&*body, "unread"), more = number_member(&*body, "more");
                   if (o.size() != 3 || list == nullptr || !list->is_array() || !unread || !more)
                       co_return json_error(request, http::status::bad_request, "Expected alerts, unread and more");
                   std::set<std::string> ids;
                   for (const json::Value& a : *list->as_array()) {
                       const json::Value* id = member(&a, "id");
                       const json::Value* seen = member(&a, "read");
                       if (id == nullptr || !id->is_string() || seen == nullptr || !seen->is_bool() ||
                           !ids.insert(*id->as_string()).second)
                           co_return json_error(request, http::status::bad_request,
                                                "Each alert needs an id of its own and a read flag");
                   }
                   *alerts_.lock() = Alerts{*list->as_array(), *unread, *more};
                   co_return json_response(request, http::status::ok, "{}");
               });
}

void ConsoleRoutes::add_routes(Router& router) {
    router.add(http::verb::get, "/v1/clients", [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
        auto read = read_request(request, {});
        if (!read) co_return std::move(read.error());
        json::Array clients;
        for (const std::string& id : tenant_clients(accounts_, remote_, actor_.tenant_id)) {
            json::Object client{{"id", id}, {"mode", "Unattended"}, {"name", client_name(id)}};
            if (auto hours = work_hours_ ? work_hours_(id) : std::nullopt) client["workHours"] = std::move(*hours);
            clients.push_back(std::move(client));
        }
        if (client_records_) client_records_(clients);
        co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(clients))));
    });
    router.add(http::verb::get, "/v1/remote/hosts", [this](const Request& r, const RouteParams&) { return hosts(r); });
    router.add(http::verb::get, "/v1/remote/sessions",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto read = read_request(request, {});
                   if (!read) co_return std::move(read.error());
                   json::Array sessions;
                   for (const SessionSummary& s : own_sessions(read->user)) sessions.push_back(session_value(s));
                   co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(sessions))));
               });
    router.add(http::verb::get, "/v1/remote/sessions/{session}/report",
               [this](const Request& r, const RouteParams& p) { return report(r, p); });
    router.add(http::verb::get, "/v1/remote/sessions/{session}/notes",
               [this](const Request& r, const RouteParams& p) { return notes(r, p); });
    router.add(http::verb::put, "/v1/remote/sessions/{session}/notes",
               [this](const Request& r, const RouteParams& p) { return notes(r, p); });
    router.add(http::verb::put, "/v1/remote/sessions/{session}/summary",
               [this](const Request& r, const RouteParams& p) { return keep_summary(r, p); });
    router.add(http::verb::post, "/v1/remote/sessions/{session}/quality",
               [this](const Request& r, const RouteParams& p) { return quality(r, p); });
    for (const http::verb verb : {http::verb::get, http::verb::post, http::verb::delete_})
        router.add(verb, "/v1/remote/maintenance", [this](const Request& r, const RouteParams&) { return maintenance(r); });
    router.add(http::verb::get, "/v1/remote/audit", [this](const Request& r, const RouteParams&) { return audit(r); });
    router.add(http::verb::post, "/v1/remote/audit/verify", [this](const Request& r, const RouteParams&) { return verify(r); });
    router.add(http::verb::get, "/v1/remote/recent",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto read = read_request(request, {});
                   if (!read) co_return std::move(read.error());
                   json::Array recent;
                   const auto sessions = remote_.sessions();
                   for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
                       if (it->user != read->user || it->host.first != actor_.tenant_id) continue;
                       const json::Value id(it->host.second);
                       if (std::find(recent.begin(), recent.end(), id) == recent.end()) recent.push_back(id);
                   }
                   co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(recent))));
               });
    router.add(http::verb::get, "/v1/remote/favourites",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto read = read_request(request, {});
                   if (!read) co_return std::move(read.error());
                   json::Array ids;
                   {
                       auto favourites = favourites_.lock();
                       if (auto it = favourites->find(read->user); it != favourites->end())
                           for (const std::string& id : it->second) ids.push_back(id);
                   }
                   co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(ids))));
               });
    router.add(http::verb::put, "/v1/remote/favourites/{host}",
               [this](const Request& r, const RouteParams& p) { return favourite(r, p, true); });
    router.add(http::verb::delete_, "/v1/remote/favourites/{host}",
               [this](const Request& r, const RouteParams& p) { return favourite(r, p, false); });
    router.add(http::verb::get, "/v1/remote/alerts",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto read = read_request(request, {"clientId"});
                   if (!read) co_return std::move(read.error());
                   json::Value answer;
                   {
                       auto alerts = alerts_.lock();
                       answer = json::Object{{"alerts", alerts->alerts}, {"more", alerts->more}, {"unread", alerts->unread}};
                   }
                   co_return json_response(request, http::status::ok, json::to_text(answer));
               });
    router.add(http::verb::post, "/v1/remote/alerts/{alert}/read",
               [this](const Request& r, const RouteParams& p) { return alert(r, p, false); });
    router.add(http::verb::post, "/v1/remote/alerts/{alert}/dismiss",
               [this](const Request& r, const RouteParams& p) { return alert(r, p, true); });
    router.add(http::verb::post, "/v1/remote/alerts/read-all",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto read = read_request(request, {"clientId"});
                   if (!read) co_return std::move(read.error());
                   auto body = json_object_body(request);
                   if (!body) co_return std::move(body.error());
                   if (!body->as_object()->empty()) co_return json_error(request, http::status::bad_request, "Expected an empty JSON object");
                   {
                       auto alerts = alerts_.lock();
                       for (json::Value& a : alerts->alerts) a["read"] = true;
                       alerts->unread = 0;
                   }
                   co_return json_response(request, http::status::ok, "{}");
               });
    router.add(http::verb::get, "/v1/remote/search/users", [this](const Request& r, const RouteParams&) { return search(r); });
}

}  // namespace velmora::devserver
