#include "tools/devserver/record_routes.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <set>

#include "engine/json/json.hpp"
#include "tools/devserver/website_routes.hpp"

namespace velmora::devserver {
namespace {

constexpr std::uint64_t kDay = 86400;

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// "YYYY-MM-DD" of a Unix time, in UTC.
std::string utc_date(std::uint64_t seconds) { return iso_time(seconds * 1000).substr(0, 10); }

std::optional<std::uint64_t> whole_number(const std::string& text, std::uint64_t low, std::uint64_t high) {
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const std::uint64_t n = std::stoull(text);
    if (n < low || n > high) return std::nullopt;
    return n;
}

bool one_of_export(std::string_view key) { return key == "from" || key == "to" || key == "client" || key == "format"; }

std::optional<double> reading(const json::Value* v) {
    const json::Number* n = v != nullptr ? v->as_number() : nullptr;
    if (n == nullptr) return std::nullopt;
    if (n->kind == json::Number::Kind::Unsigned) return static_cast<double>(n->u);
    if (n->kind == json::Number::Kind::Float && std::isfinite(n->f) && n->f >= 0) return n->f;
    return std::nullopt;
}

json::Value median(std::vector<double> values) {
    if (values.empty()) return nullptr;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    const double m = values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
    return std::round(m * 10) / 10;
}

// A CSV field: quoted, its quotes doubled, and a leading sign that a spreadsheet would take for a
// formula made text.
std::string csv_field(const std::string& value) {
    std::string out = "\"";
    if (!value.empty() && std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos) out += '\'';
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::vector<RecordRoutes::Counted> RecordRoutes::recent(std::uint64_t days, const std::string& client) const {
    const std::uint64_t since = unix_now() - days * kDay;
    std::vector<Counted> out;
    for (SessionSummary& s : remote_.sessions()) {
        if (s.host.first != actor_.tenant_id && !s.by_code) continue;
        if (s.created < since) continue;
        const auto noise = remote_.host_noise(s.host);
        std::string of = noise ? noise->client_id : std::string(HostNoise{}.client_id);
        if (!client.empty() && of != client) continue;
        out.push_back(Counted{std::move(s), std::move(of)});
    }
    return out;
}

asio::awaitable<Response> RecordRoutes::chart(const Request& request, std::string_view which) {
    const bool weekly = which == "quality";
    auto read = console_.read_request(request, {weekly ? "weeks" : "days", "clientId"});
    if (!read) co_return std::move(read.error());
    const auto span_it = read->query.find(weekly ? "weeks" : "days");
    const auto span = span_it == read->query.end() ? std::nullopt
                                                   : whole_number(span_it->second, 1, weekly ? 52 : 90);
    if (!span) co_return json_error(request, http::status::bad_request, weekly ? "Expected weeks from 1 to 52" : "Expected days from 1 to 90");
    std::string client;
    if (auto it = read->query.find("clientId"); it != read->query.end()) {
        client = it->second;
        if (!tenant_clients(accounts_, remote_, actor_.tenant_id).contains(client))
            co_return json_error(request, http::status::not_found, "No such client");
    }
    const std::uint64_t now = unix_now();
    const std::uint64_t days = weekly ? *span * 7 : *span;
    const std::vector<Counted> sessions = recent(days, client);
    json::Object answer;

    if (which == "sessions") {
        std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> per_day;  // date -> unattended, run-once
        for (const Counted& c : sessions) {
            auto& day = per_day[utc_date(c.session.created)];
            (c.session.by_code ? day.second : day.first) += 1;
        }
        json::Array series;
        for (std::uint64_t back = days; back-- > 0;) {
            const std::string date = utc_date(now - back * kDay);
            const auto counts = per_day[date];
            series.push_back(json::Object{{"date", date}, {"unattended", counts.first}, {"attended", 0}, {"pellwin", counts.second}});
        }
        answer = json::Object{{"days", days}, {"series", std::move(series)}, {"collecting", false},
                              {"firstFiguresAfterHours", nullptr}};
    } else if (which == "technicians") {
        std::map<std::string, std::uint64_t> per_user;
        for (const Counted& c : sessions) ++per_user[c.session.user];
        std::vector<std::pair<std::string, std::uint64_t>> ranked;
        for (const auto& [user, n] : per_user) ranked.emplace_back(colleagues_.name_of(user), n);
        std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        });
        json::Array listed;
        for (const auto& [name, n] : ranked) listed.push_back(json::Object{{"name", name}, {"sessions", n}});
        answer = json::Object{{"days", days}, {"technicians", std::move(listed)}, {"collecting", sessions.empty()},
                              {"firstFiguresAfterHours", 24}};
    } else if (which == "time-to-connect") {
        // From the session made to the Host's "session.started", for the sessions opened with a code.
        std::map<std::string, std::uint64_t, std::less<>> made, started;
        for (const AuditStanding& s : remote_.ledger().standings()) {
            if (s.entry.kind == "session.created") made.emplace(s.entry.session, s.entry.at);
            if (s.entry.kind == "session.started") started.emplace(s.entry.session, s.entry.at);
        }
        std::vector<double> waits;
        for (const Counted& c : sessions) {
            if (!c.session.by_code) continue;
            const auto m = made.find(c.session.id), st = started.find(c.session.id);
            if (m != made.end() && st != started.end() && st->second >= m->second)
                waits.push_back(static_cast<double>(st->second - m->second) / 1000);
        }
        answer = json::Object{{"medianSeconds", median(waits)}, {"label", "from the code to the first picture"},
                              {"sampleCount", waits.size()}, {"collecting", waits.empty()},
                              {"firstFiguresAfterHours", 24}};
    } else if (which == "fixed") {
        // Fixed: no later session to the same PC within 7 days. Younger sessions are still pending.
        std::uint64_t fixed = 0, total = 0, pending = 0;
        const std::vector<Counted> all = recent(days + 7, client);
        for (const Counted& c : sessions) {
            if (c.session.created + 7 * kDay > now) {
                ++pending;
                continue;
            }
            ++total;
            const bool repeated = std::any_of(all.begin(), all.end(), [&](const Counted& o) {
                return o.session.host == c.session.host && o.session.created > c.session.created &&
                       o.session.created <= c.session.created + 7 * kDay;
            });
            if (!repeated) ++fixed;
        }
        answer = json::Object{{"percent", total == 0 ? json::Value() : json::Value((fixed * 100 + total / 2) / total)},
                              {"fixed", fixed}, {"total", total}, {"pending", pending},
                              {"collecting", total == 0}, {"firstFiguresAfterHours", 168}};
    } else {
        // Weeks from Monday, in UTC; the 1st of January 1970 was a Thursday.
        const std::uint64_t today = now / kDay;
        const std::uint64_t this_week = today - (today + 3) % 7;
        std::map<std::uint64_t, std::pair<std::vector<double>, std::vector<double>>> per_week;
        std::uint64_t measured = 0;
        for (const Counted& c : sessions) {
            const auto figures = console_.saved_quality(c.session.id);
            if (!figures) continue;
            const std::uint64_t day = c.session.created / kDay;
            auto& week = per_week[day - (day + 3) % 7];
            if (auto fps = reading(figures->find("medianFps"))) week.first.push_back(*fps);
            if (auto rtt = reading(figures->find("medianRttMs"))) week.second.push_back(*rtt);
            ++measured;
        }
        json::Array series;
        for (std::uint64_t back = *span; back-- > 0;) {
            const std::uint64_t start = this_week - back * 7;
            const auto& week = per_week[start];
            series.push_back(json::Object{{"weekStart", utc_date(start * kDay)},
                                          {"medianFps", median(week.first)},
                                          {"medianRttMs", median(week.second)},
                                          {"sessions", std::max(week.first.size(), week.second.size())}});
        }
        answer = json::Object{{"weeks", *span}, {"series", std::move(series)}, {"truncated", false},
                              {"collecting", measured == 0}};
    }
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(answer))));
}

asio::awaitable<Response> RecordRoutes::audit_export(const Request& request) {
    // A download link carries the sign-in cookie and no product header.
    auto user = accounts_.viewer_user(request_authorization(request));
    if (!user) co_return json_error(request, user.error(), "Sign in first");
    if (!request.body().empty()) co_return json_error(request, http::status::bad_request, "This request has no body");
    if (!actor_.is_admin) co_return json_error(request, http::status::forbidden, "Only administrators export the audit trail");
    auto url = boost::urls::parse_origin_form(request.target());
    std::map<std::string, std::string, std::less<>> query;
    bool bad = !url;
    if (url)
        for (const auto& p : url->params())
            bad = bad || !p.has_value || !one_of_export(p.key) || !query.emplace(p.key, p.value).second;
    const bool by_client = query.contains("client");
    if (bad || query.contains("from") != query.contains("to") || (by_client && query.contains("from")) ||
        (query.contains("format") && (!by_client || query.at("format") != "csv")))
        co_return json_error(request, http::status::bad_request, "Expected from and to, or client with an optional format=csv");
    std::uint64_t from = 0, to = UINT64_MAX;
    if (query.contains("from")) {
        const auto f = parse_iso_time(query.at("from")), t = parse_iso_time(query.at("to"));
        if (!f || !t || *f > *t) co_return json_error(request, http::status::bad_request, "Expected from and to as ISO times, from first");
        from = *f;
        to = *t;
    }
    std::set<std::string, std::less<>> about;  // the client's PCs and their sessions
    if (by_client) {
        const std::string& client = query.at("client");
        if (!tenant_clients(accounts_, remote_, actor_.tenant_id).contains(client))
            co_return json_error(request, http::status::not_found, "No such client");
        for (const SessionSummary& s : remote_.sessions()) {
            const auto noise = remote_.host_noise(s.host);
            if ((noise ? noise->client_id : std::string(HostNoise{}.client_id)) != client) continue;
            about.insert(s.id);
            about.insert(s.host.second);
        }
    }
    const bool csv = query.contains("format");
    std::string out = csv ? "sequence,at,kind,actor,subject,detail,hash,previousHash\r\n" : "";
    for (const AuditStanding& s : remote_.ledger().standings()) {
        const AuditEntry& e = s.entry;
        if (e.at < from || e.at > to) continue;
        if (by_client && !about.contains(e.subject) && !about.contains(e.session)) continue;
        if (csv) {
            out += std::to_string(e.sequence) + "," + csv_field(iso_time(e.at)) + "," + csv_field(e.kind) + "," +
                   csv_field(e.actor) + "," + csv_field(e.subject) + "," + csv_field(e.detail) + "," + csv_field(e.hash) +
                   "," + csv_field(e.previous_hash) + "\r\n";
        } else {
            json::Value line = audit_value(e);
            line["previousHash"] = e.previous_hash;
            out += json::to_text(line) + "\n";
        }
    }
    Response response = json_response(request, http::status::ok, std::move(out));
    response.set(http::field::content_type, csv ? "text/csv; charset=utf-8" : "application/x-ndjson");
    response.set(http::field::content_disposition,
                 csv ? "attachment; filename=\"Velmora-audit.csv\"" : "attachment; filename=\"Velmora-audit.jsonl\"");
    co_return response;
}

asio::awaitable<Response> RecordRoutes::vitals_history(const Request& request, const RouteParams& params) {
    auto read = console_.read_request(request, {"days"});
    if (!read) co_return std::move(read.error());
    const auto days = read->query.find("days");
    if (days == read->query.end() || (days->second != "1" && days->second != "7" && days->second != "30"))
        co_return json_error(request, http::status::bad_request, "Expected days 1, 7 or 30");
    const std::string host(params["host"]);
    if (!accounts_.registration(actor_.tenant_id, host)) co_return json_error(request, http::status::not_found, "No such PC");
    const json::Value answer = remote_.vitals().answer({actor_.tenant_id, host}, unix_now(), std::stoull(days->second));
    co_return json_response(request, http::status::ok, json::to_text(answer));
}

void RecordRoutes::add_routes(Router& router) {
    router.add(http::verb::get, "/v1/remote/hosts/{host}/vitals-history",
               [this, self = shared_from_this()](const Request& r, const RouteParams& p) { return vitals_history(r, p); });
    for (const std::string_view which : {"sessions", "technicians", "time-to-connect", "fixed", "quality"})
        router.add(http::verb::get, "/v1/remote/charts/" + std::string(which),
                   [this, self = shared_from_this(), which](const Request& r, const RouteParams&) { return chart(r, which); });
    router.add(http::verb::get, "/v1/remote/audit/export", [this, self = shared_from_this()](const Request& r, const RouteParams&) { return audit_export(r); });
}

}  // namespace velmora::devserver
