#include "tools/devserver/console_routes.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <chrono>

#include "engine/json/json.hpp"
#include "tools/devserver/website_routes.hpp"

namespace velmora::devserver {
namespace {

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The query's parameters, each once and each among `allowed`; nothing when the query breaks that.
std::optional<std::map<std::string, std::string, std::less<>>> query_of(const Request& request,
                                                                       std::initializer_list<std::string_view> allowed) {
    auto url = boost::urls::parse_origin_form(request.target());
    if (!url) return std::nullopt;
    std::map<std::string, std::string, std::less<>> out;
    for (const auto& p : url->params()) {
        if (std::find(allowed.begin(), allowed.end(), p.key) == allowed.end() || !p.has_value) return std::nullopt;
        if (!out.emplace(p.key, p.value).second) return std::nullopt;
    }
    return out;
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

// What the console reads of a Host: its records as they are now.
struct Device {
    json::Value value;
    std::optional<std::uint64_t> uptime, booted, first_seen;
    bool online = false;
};

}  // namespace

std::expected<ConsoleRoutes::Read, Response> ConsoleRoutes::read_request(const Request& request,
                                                                         std::initializer_list<std::string_view> allowed) {
    if (request["x-tarnis"] != "1")
        return std::unexpected(json_error(request, http::status::bad_request, "Missing product header"));
    auto user = accounts_.viewer_user(request_authorization(request));
    if (!user) return std::unexpected(json_error(request, user.error(), "Sign in first"));
    if (request.method() != http::verb::post && !request.body().empty())
        return std::unexpected(json_error(request, http::status::bad_request, "This request has no body"));
    auto query = query_of(request, allowed);
    if (!query) return std::unexpected(json_error(request, http::status::bad_request, "Unknown or repeated query parameter"));
    return Read{std::move(*user), std::move(*query)};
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
                    for (const char* k : {"epoch", "name"})
                        if (const json::Value* m = member(&s, k)) entry[k] = *m;
                    sessions.push_back(std::move(entry));
                }
            }
            host["windowsSessions"] = std::move(sessions);
        }
        if (const auto registered = accounts_.registration(actor_.tenant_id, host_id); registered && registered->pending_rename)
            host["rename"] = json::Object{{"newName", *registered->pending_rename}, {"state", "pending"}};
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

void ConsoleRoutes::add_test_routes(Router& router) {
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
        std::set<std::string> ids{HostNoise{}.client_id};
        for (const auto& [host_id, key] : accounts_.tenant_hosts(actor_.tenant_id))
            if (auto noise = remote_.host_noise({actor_.tenant_id, host_id})) ids.insert(noise->client_id);
        json::Array clients;
        for (const std::string& id : ids)
            clients.push_back(json::Object{{"id", id}, {"mode", "Unattended"}, {"name", "Development client " + id}});
        co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(clients))));
    });
    router.add(http::verb::get, "/v1/remote/hosts", [this](const Request& r, const RouteParams&) { return hosts(r); });
    router.add(http::verb::get, "/v1/remote/sessions",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto read = read_request(request, {});
                   if (!read) co_return std::move(read.error());
                   json::Array sessions;
                   for (const SessionSummary& s : remote_.sessions()) {
                       if (s.user != read->user || s.host.first != actor_.tenant_id) continue;
                       sessions.push_back(json::Object{{"created", s.created},
                                                       {"hostId", s.host.second},
                                                       {"id", s.id},
                                                       {"state", s.ended ? "ended" : "active"},
                                                       {"technicianName", actor_.name}});
                   }
                   co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(sessions))));
               });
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
