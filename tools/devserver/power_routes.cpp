/*
 * Keeps power requests, scheduled jobs and work hours in memory behind one lock and hands the
 * first two to a PC as signed envelopes. The HTTP handlers check input and record it; delivery
 * happens later in due, which the remote API calls as an answer source and which flags what it
 * takes so that nothing goes out twice. States are not stored: request_value and job_value work
 * them out at each read from the kept flags, the clock and the Host's reports. Handlers build
 * their answers outside the lock, from a copy or before the value is stored. No handler awaits, so
 * no lock is held across a suspension.
 */
#include "tools/devserver/power_routes.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "engine/json/json.hpp"
#include "tools/devserver/website_routes.hpp"

namespace velmora::devserver {
namespace {

using namespace std::chrono;

// The two purposes go into the signed payload, so an envelope for a single request differs from
// one for a scheduled job even where the other members agree.
constexpr std::string_view kPowerPurpose = "olvenar-power";
constexpr std::string_view kJobPurpose = "olvenar-power-job";
// A request not yet handed to the Host expires like one handed over at the last moment.
constexpr std::uint64_t kUndeliveredSeconds = 120;
// The error text in schedule spells this limit out as "1 to 200", so the two have to change
// together.
constexpr std::size_t kMaxJobHosts = 200;
// The order matters as well as the names: save_work_hours writes the saved days in this order,
// whatever order the request had. Names match exactly, so "monday" is refused.
constexpr std::array<std::string_view, 7> kWeek{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                 "Friday", "Saturday", "Sunday"};

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

// True when the object has exactly these members: the sizes agree and every name is present, so an
// extra or misspelt member fails. The body must already be an object, since as_object is
// dereferenced without a test; callers pass what json_object_body returned.
bool has_members(const json::Value& body, std::initializer_list<std::string_view> names) {
    const json::Object& m = *body.as_object();
    if (m.size() != names.size()) return false;
    return std::all_of(names.begin(), names.end(), [&](std::string_view n) { return m.contains(n); });
}

// Tells three cases apart: a string gives its pointer and ok, a JSON null gives nullptr and ok,
// and a missing member or another type gives nullptr with ok false. The pointer refers into the
// body and lasts only as long as it does.
const std::string* text_or_null(const json::Value* v, bool& ok) {
    ok = v != nullptr && (v->is_null() || v->is_string());
    return ok ? v->as_string() : nullptr;
}

// "YYYY-MM-DDTHH:MM" with optional ":SS", as wall-clock seconds since the epoch.
std::optional<std::int64_t> parse_wall_time(std::string_view t) {
    if (t.size() != 16 && t.size() != 19) return std::nullopt;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // Receives a character left over after the last number. If one is there, sscanf counts one
    // conversion more than expected and the text is refused.
    char tail = 0;
    // sscanf needs a terminated string, which a string_view does not promise, so the text is
    // copied first.
    const std::string text(t);
    const int n = t.size() == 16 ? std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d%c", &y, &mo, &d, &h, &mi, &tail)
                                 : std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail);
    if (n != (t.size() == 16 ? 5 : 6) || h > 23 || mi > 59 || s > 59 || text[4] != '-' || text[7] != '-' || text[10] != 'T')
        return std::nullopt;
    // The calendar check catches days that the digit count lets through: 2023-02-29 is refused,
    // 2024-02-29 is taken.
    const year_month_day day{year{y}, month{static_cast<unsigned>(mo)}, std::chrono::day{static_cast<unsigned>(d)}};
    if (!day.ok()) return std::nullopt;
    // No time zone is applied here; schedule subtracts the PC's offset for a local time. For
    // example 1970-01-02T00:01 gives 1 * 86400 + 60 = 86460.
    return sys_days{day}.time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + s;
}

// The reverse of parse_wall_time, with the zone left to the caller. With seconds the text ends in
// Z, so the value must be UTC: 86460 gives 1970-01-02T00:01:00Z. Without them it is
// 1970-01-02T00:01 and names no zone, as used for a PC's local time.
std::string wall_text(std::int64_t wall, bool with_seconds) {
    const sys_seconds at{seconds{wall}};
    // floor rounds towards the past, so the time within the day stays non-negative even before
    // 1970.
    const auto days = floor<std::chrono::days>(at);
    const year_month_day ymd{days};
    const hh_mm_ss hms{at - days};
    char out[64];
    std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02ld:%02ld", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()));
    std::string text = out;
    if (with_seconds) {
        std::snprintf(out, sizeof out, ":%02ldZ", static_cast<long>(hms.seconds().count()));
        text += out;
    }
    return text;
}

// The next wall-clock `hour` after `local_now` (today's when still ahead, unless `tomorrow`).
std::int64_t next_hour(std::int64_t local_now, int hour, bool tomorrow) {
    // The double remainder keeps the time of day in 0 to 86399 for a negative local_now too, where
    // a plain % would be negative and put the day's start too late.
    const std::int64_t day_start = local_now - ((local_now % 86400) + 86400) % 86400;
    std::int64_t at = day_start + hour * 3600 + (tomorrow ? 86400 : 0);
    // A time equal to now counts as past. With hour 17 at local 18:00 on day 0, at is 61200 and
    // local_now 64800, so the result is 147600, which is 17:00 on day 1. With `tomorrow` the day
    // is already added and this step is skipped.
    if (!tomorrow && at <= local_now) at += 86400;
    return at;
}

// Accepts exactly HH:MM:SS with leading zeros, from 00:00:00 to 23:59:59; a null pointer is
// refused. The fixed width is what lets save_work_hours compare two clocks as plain strings.
bool valid_clock(const std::string* t) {
    if (t == nullptr || t->size() != 8 || (*t)[2] != ':' || (*t)[5] != ':') return false;
    for (std::size_t i : {0u, 1u, 3u, 4u, 6u, 7u})
        if ((*t)[i] < '0' || (*t)[i] > '9') return false;
    // The digits were checked above, so stoi finds a number in each pair and cannot throw.
    return std::stoi(t->substr(0, 2)) < 24 && std::stoi(t->substr(3, 2)) < 60 && std::stoi(t->substr(6, 2)) < 60;
}

}  // namespace

PowerRoutes::PowerRoutes(Accounts& accounts, RemoteApi& remote, HostWorkRoutes& work, Actor actor)
    : accounts_(accounts), remote_(remote), work_(work), actor_(std::move(actor)) {
    // The callback captures this, so the object must stay at its address for as long as the remote
    // API may call it. Each call changes state: due flags what it returns as handed over.
    remote_.add_answer_source([this](const HostKey& host) { return due(host); });
}

// Returns a copy, so the caller holds nothing that a later save_work_hours could change.
std::optional<json::Value> PowerRoutes::work_hours(const std::string& client_id) const {
    auto kept = kept_.lock();
    const auto it = kept->work_hours.find(client_id);
    return it == kept->work_hours.end() ? std::nullopt : std::optional<json::Value>(it->second);
}

// Runs first in each handler. The header is checked before the sign-in, so a request lacking both
// gets bad_request. The handlers use only success or the ready-made error: requestedBy in the
// envelopes comes from actor_, not from the user returned here.
std::expected<std::string, Response> PowerRoutes::technician(const Request& request) {
    if (request["x-tarnis"] != "1")
        return std::unexpected(json_error(request, http::status::bad_request, "Missing product header"));
    auto user = accounts_.viewer_user(request_authorization(request));
    if (!user) return std::unexpected(json_error(request, user.error(), "Sign in first"));
    return std::move(*user);
}


// Collects the envelopes for one Host and flags them in the same pass under one lock, so two
// overlapping calls cannot both take the same request or target.
json::Object PowerRoutes::due(const HostKey& host) {
    const auto facts = host_facts(accounts_, remote_, host);
    // Returns before anything is flagged, so a Host without facts loses nothing: its requests and
    // targets stay for a later call, requests until they expire.
    if (!facts) return {};
    const std::uint64_t now = unix_now();
    json::Array power, jobs;
    auto kept = kept_.lock();
    for (auto& [key, r] : kept->requests) {
        if (key.first != host || r.delivered) continue;
        // Set before the expiry and signing checks, so a request gets one attempt. One that has
        // expired or cannot be signed is skipped here and not looked at again; its entry stays in
        // the map, where the state route still finds it.
        r.delivered = true;
        if (now >= r.expires_at) continue;
        // The deadline starts afresh at delivery. A request made at 1000 first expires at 1120;
        // handed over at 1119, it now runs until 1119 + 90 = 1209. The payload and request_value
        // both read this value, so the Host and the console see the same deadline.
        r.expires_at = now + kPowerRequestSeconds;
        json::Object payload{{"version", 1},
                             {"purpose", kPowerPurpose},
                             {"id", r.id},
                             {"tenantId", host.first},
                             {"clientId", facts->client_id},
                             {"hostId", host.second},
                             {"hostKey", facts->key},
                             {"kind", r.kind},
                             {"windowsTarget", r.windows_target},
                             {"policyVersion", facts->policy_version},
                             {"expiresAt", r.expires_at},
                             {"requestedBy", actor_.name}};
        // These two members are left out rather than sent as null. send accepts them only as a
        // pair, so a payload has both or neither.
        if (r.password_seal) payload["passwordSeal"] = *r.password_seal;
        if (r.request_key) payload["requestKey"] = *r.request_key;
        auto envelope = remote_.signer().envelope(json::to_text(json::Value(std::move(payload))));
        if (!envelope) continue;
        // Has to come before the push_back below, which moves the envelope away. The work routes
        // and the heartbeat answer thus get the same signed text under the same id.
        work_.offer_power_request(host, r.id, *envelope);
        power.push_back(std::move(*envelope));
    }
    for (Job& job : kept->jobs) {
        for (Target& t : job.targets) {
            // A target is due from the second its run_at is reached. Cancelled ones are passed
            // over here, and cancel leaves offered ones alone, so a target never has both flags.
            if (t.host_id != host.second || t.offered || t.cancelled || t.run_at > now) continue;
            t.offered = true;
            // The same now gives expiresAt in the payload below, so the Host's deadline and the
            // moment from which job_value may report a missed run both rest on offered_at + 150.
            t.offered_at = now;
            json::Object payload{{"version", 1},
                                 {"purpose", kJobPurpose},
                                 {"id", job.id},
                                 {"tenantId", host.first},
                                 {"clientId", facts->client_id},
                                 {"hostId", host.second},
                                 {"hostKey", facts->key},
                                 {"kind", job.kind},
                                 {"onlyIfNeeded", job.only_if_needed},
                                 {"policyVersion", facts->policy_version},
                                 {"expiresAt", now + kPowerJobOfferSeconds},
                                 {"requestedBy", actor_.name}};
            if (auto envelope = remote_.signer().envelope(json::to_text(json::Value(std::move(payload)))))
                jobs.push_back(std::move(*envelope));
        }
    }
    json::Object members;
    // A list with nothing in it is left out, so a Host with nothing due adds no members to the
    // answer.
    if (!power.empty()) members["power"] = std::move(power);
    if (!jobs.empty()) members["powerJobs"] = std::move(jobs);
    return members;
}

// Derives the state by replaying the Host's reports in the order the work routes return them,
// keeping those for this id. It does not lock kept_, so callers pass their own copy or a request
// not yet stored.
json::Value PowerRoutes::request_value(const HostKey& host, const PowerRequest& r) const {
    std::string state = "pending";
    json::Value detail;
    for (const WorkReport& report : work_.work_reports(host)) {
        if (report.kind != "power" || report.id != r.id) continue;
        if (report.step == "accept") {
            // Only lifts a pending request, so an accept that follows a complete in the list
            // cannot take back the result.
            if (state == "pending") state = "accepted";
        } else if (report.step == "complete") {
            const json::Value* completed = report.body.find("completed");
            // Anything but a literal true counts as failed: a missing member, another type or
            // false.
            state = completed != nullptr && completed->as_bool() != nullptr && *completed->as_bool() ? "completed" : "failed";
            if (const json::Value* d = report.body.find("detail")) detail = *d;
        }
    }
    // Applies only when no report changed the state; an accepted request does not expire here,
    // however long it takes. With expires_at 1209 the state is pending at 1208 and expired at
    // 1209.
    if (state == "pending" && unix_now() >= r.expires_at) state = "expired";
    return json::Object{{"id", r.id},
                        {"state", state},
                        {"userName", r.user_name ? json::Value(*r.user_name) : json::Value()},
                        {"detail", detail}};
}

// Builds each target's state separately, since the PCs of one job run at different times and
// report on their own. The job is a copy or not yet stored, so kept_ need not be held while the
// reports are read.
json::Value PowerRoutes::job_value(const Job& job) const {
    json::Array targets;
    const std::uint64_t now = unix_now();
    for (const Target& t : job.targets) {
        std::string state = t.cancelled ? "cancelled" : "waiting";
        json::Value detail;
        json::Array installed, failed;
        bool accepted = false;
        for (const WorkReport& report : work_.work_reports({actor_.tenant_id, t.host_id})) {
            if (report.kind != "power-jobs" || report.id != job.id) continue;
            if (report.step == "accept") {
                accepted = true;
                // A cancelled target stays cancelled on an accept; only a waiting one moves on.
                if (state == "waiting") state = "accepted";
            } else if (report.step == "report") {
                // From here the Host's own word is the state, and a later report replaces an
                // earlier one together with its detail and lists. The body must hold state,
                // detail, installed and failed, the last two as arrays, because they are
                // dereferenced directly.
                if (const std::string* s = report.body.find("state")->as_string()) state = *s;
                detail = *report.body.find("detail");
                installed = *report.body.find("installed")->as_array();
                failed = *report.body.find("failed")->as_array();
            }
        }
        // An offer the Host let lapse is a missed run.
        if (state == "waiting" && t.offered && !accepted && now > t.offered_at + kPowerJobOfferSeconds) state = "missed";
        // runAt is UTC with seconds and a Z, while localRunAt is the PC's wall-clock text fixed at
        // scheduling, or null if its offset was not known then.
        targets.push_back(json::Object{{"hostId", t.host_id},
                                       {"state", state},
                                       {"runAt", wall_text(static_cast<std::int64_t>(t.run_at), true)},
                                       {"localRunAt", t.local_run_at ? json::Value(*t.local_run_at) : json::Value()},
                                       {"detail", detail},
                                       {"installed", std::move(installed)},
                                       {"failed", std::move(failed)}});
    }
    return json::Object{{"id", job.id}, {"kind", job.kind}, {"rule", job.rule}, {"targets", std::move(targets)}};
}

// Records a request for one PC and answers with its pending state; nothing reaches the Host until
// due next runs for it. The checks go from the body's shape to the session, then to whether the PC
// exists, and nothing is stored before all have passed.
asio::awaitable<Response> PowerRoutes::send(const Request& request, const RouteParams& params) {
    auto user = technician(request);
    if (!user) co_return std::move(user.error());
    const HostKey host{actor_.tenant_id, std::string(params["host"])};
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    bool seal_ok = false, key_ok = false;
    const std::string* seal = text_or_null(body->find("pcPassword"), seal_ok);
    const std::string* request_key = text_or_null(body->find("requestKey"), key_ok);
    const json::Value* kind = body->find("kind");
    const json::Value* target = body->find("windowsTarget");
    // has_members stands first because the checks after it dereference kind, and target is used
    // further down; once it passes, all four members are known to exist.
    if (!has_members(*body, {"kind", "windowsTarget", "pcPassword", "requestKey"}) || !seal_ok || !key_ok ||
        (seal == nullptr) != (request_key == nullptr) || kind->as_string() == nullptr ||
        (*kind->as_string() != "restart" && *kind->as_string() != "shutdown" && *kind->as_string() != "logoff"))
        co_return json_error(request, http::status::bad_request,
                             "Expected {\"kind\", \"windowsTarget\", \"pcPassword\", \"requestKey\"}");
    json::Value windows_target;
    if (!target->is_null()) {
        const json::Value* id = target->is_object() ? target->find("id") : nullptr;
        const json::Value* epoch = target->is_object() ? target->find("epoch") : nullptr;
        std::optional<std::uint64_t> number;
        // The session id may come as a number or as a string of digits, so 7 and "7" both give 7.
        // At most ten digits reach stoull, which therefore cannot overflow; 4294967296 has ten
        // digits and is stopped by the 32-bit check that follows.
        if (id != nullptr && id->as_string() != nullptr && !id->as_string()->empty() && id->as_string()->size() <= 10 &&
            std::all_of(id->as_string()->begin(), id->as_string()->end(), [](char c) { return c >= '0' && c <= '9'; }))
            number = std::stoull(*id->as_string());
        else if (id != nullptr)
            number = id->as_u64();
        if (!number || *number > 0xffffffffu || epoch == nullptr || epoch->as_string() == nullptr ||
            target->as_object()->size() != 2)
            co_return json_error(request, http::status::bad_request, "Expected a Windows session {\"id\", \"epoch\"}");
        // Stored as a number whichever form came in, so the lookup below and the envelope deal
        // with one form only.
        windows_target = json::Object{{"id", *number}, {"epoch", *epoch->as_string()}};
    }
    // Both sides are booleans, so this refuses the two mismatches at once: a logoff without a
    // session, and a restart or shutdown with one.
    if ((*kind->as_string() == "logoff") != !windows_target.is_null())
        co_return json_error(request, http::status::bad_request, "A sign-out, and only a sign-out, names a Windows session");
    if (!host_facts(accounts_, remote_, host)) co_return json_error(request, http::status::not_found, "No such PC");

    // The signed-out user's name, as the PC last reported its sessions.
    std::optional<std::string> user_name;
    if (!windows_target.is_null()) {
        const HostRecords records = remote_.records(host);
        // Only the newest heartbeat counts. With no heartbeat, no session list or no matching id,
        // the name stays empty and userName is null; the request goes ahead all the same.
        const json::Value* sessions = records.heartbeats.empty() ? nullptr : records.heartbeats.back().find("windowsSessions");
        if (sessions != nullptr && sessions->is_array())
            for (const json::Value& s : *sessions->as_array())
                if (s.is_object() && s.find("id") != nullptr && s.find("id")->as_u64() == windows_target.find("id")->as_u64())
                    if (const json::Value* name = s.find("name"); name != nullptr && name->as_string() != nullptr)
                        user_name = *name->as_string();
    }
    PowerRequest r{random_hex(16), *kind->as_string(), std::move(user_name), std::move(windows_target),
                   seal ? std::optional<std::string>(*seal) : std::nullopt,
                   request_key ? std::optional<std::string>(*request_key) : std::nullopt, unix_now() + kUndeliveredSeconds,
                   false};
    // Has to be built before r is moved into the map. The state is read from reports for an id
    // just drawn, so it normally comes out as pending.
    const json::Value answer = request_value(host, r);
    kept_.lock()->requests.emplace(std::pair{host, r.id}, std::move(r));
    co_return json_response(request, http::status::ok, json::to_text(answer));
}

// The lookup uses the host and the id together, so an id that belongs to another PC is answered as
// not found.
asio::awaitable<Response> PowerRoutes::state(const Request& request, const RouteParams& params) {
    auto user = technician(request);
    if (!user) co_return std::move(user.error());
    if (!request.body().empty()) co_return json_error(request, http::status::bad_request, "This request has no body");
    const HostKey host{actor_.tenant_id, std::string(params["host"])};
    // Copied out in its own block so that the lock is gone before request_value asks the work
    // routes for reports.
    std::optional<PowerRequest> r;
    {
        auto kept = kept_.lock();
        if (const auto it = kept->requests.find({host, std::string(params["id"])}); it != kept->requests.end()) r = it->second;
    }
    if (!r) co_return json_error(request, http::status::not_found, "No such power request");
    co_return json_response(request, http::status::ok, json::to_text(request_value(host, *r)));
}

asio::awaitable<Response> PowerRoutes::list(const Request& request) {
    auto user = technician(request);
    if (!user) co_return std::move(user.error());
    if (!request.body().empty()) co_return json_error(request, http::status::bad_request, "This request has no body");
    // The lock lasts only for this copy; the states are then worked out without holding up due or
    // the other handlers.
    std::vector<Job> jobs = kept_.lock()->jobs;
    json::Array out;
    // Jobs are appended as they are made, so walking backwards gives the newest first.
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) out.push_back(job_value(*it));
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(out))));
}

// Turns one rule into a separate UTC run time for each PC. The job is stored only after every PC
// has passed, so an error at the last id leaves no partial job behind.
asio::awaitable<Response> PowerRoutes::schedule(const Request& request) {
    auto user = technician(request);
    if (!user) co_return std::move(user.error());
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    const json::Value* kind = body->find("kind");
    const json::Value* ids = body->find("hostIds");
    const json::Value* when = body->find("when");
    const json::Value* only = body->find("onlyIfNeeded");
    if (!has_members(*body, {"kind", "hostIds", "when", "onlyIfNeeded"}) || kind->as_string() == nullptr ||
        (*kind->as_string() != "update-restart" && *kind->as_string() != "restart" && *kind->as_string() != "shutdown") ||
        !ids->is_array() || ids->as_array()->empty() || ids->as_array()->size() > kMaxJobHosts ||
        when->as_string() == nullptr || !only->is_bool())
        co_return json_error(request, http::status::bad_request,
                             "Expected {\"kind\", \"hostIds\" (1 to 200), \"when\", \"onlyIfNeeded\"}");
    const std::string& rule_text = *when->as_string();
    std::string rule;
    std::optional<std::int64_t> wall;
    bool local = false;
    if (rule_text == "now" || rule_text == "after17" || rule_text == "next03") {
        rule = rule_text;
        local = rule != "now";
    } else if (rule_text.starts_with("local:") || rule_text.starts_with("utc:")) {
        // Both prefixes become the rule "at"; what tells them apart afterwards is local, which
        // decides whether the PC's offset is taken off.
        rule = "at";
        local = rule_text.starts_with("local:");
        // Skips the prefix: six characters for "local:", four for "utc:".
        wall = parse_wall_time(std::string_view(rule_text).substr(local ? 6 : 4));
        if (!wall) co_return json_error(request, http::status::bad_request, "Expected a date and time as YYYY-MM-DDTHH:MM");
    } else {
        co_return json_error(request, http::status::bad_request, "Expected when: now, after17, next03, local: or utc:");
    }

    // onlyIfNeeded survives only for update-restart; for restart and shutdown it is stored as
    // false even if the request said true.
    Job job{random_hex(16), *kind->as_string(), rule, *only->as_bool() && *kind->as_string() == "update-restart", {}};
    // Read once, so all targets of a "now" job get the same run time.
    const auto now = static_cast<std::int64_t>(unix_now());
    std::set<std::string> seen;
    for (const json::Value& v : *ids->as_array()) {
        const std::string* id = v.as_string();
        // insert reports false for an id seen before. Keeping ids unique within a job means that a
        // host id names one target at most, which cancel relies on.
        if (id == nullptr || !seen.insert(*id).second)
            co_return json_error(request, http::status::bad_request, "Expected each PC once, by its id");
        const auto facts = host_facts(accounts_, remote_, {actor_.tenant_id, *id});
        if (!facts) co_return json_error(request, http::status::not_found, "No such PC");
        // Only rules that depend on the PC's clock need its offset. now and utc: work without it,
        // and the target then has no localRunAt.
        if (local && !facts->offset_minutes)
            co_return json_error(request, http::status::bad_request, "This PC has not reported its time zone");
        const std::int64_t offset = facts->offset_minutes.value_or(0) * 60;
        std::int64_t run_at = now;
        // next_hour works in the PC's wall-clock time, so the offset is added going in and taken
        // off the result. With offset 7200 and 13:00 UTC, it is 15:00 at the PC; 17:00 there is
        // 15:00 UTC.
        if (rule == "after17") run_at = next_hour(now + offset, 17, false) - offset;
        else if (rule == "next03") run_at = next_hour(now + offset, 3, true) - offset;
        else if (wall) run_at = *wall - (local ? offset : 0);
        // A time already past runs at once.
        run_at = std::max(run_at, now);
        Target t{*id, static_cast<std::uint64_t>(run_at), std::nullopt};
        // Uses the adjusted run_at, so for a time already past the text shows the moment the job
        // really becomes due, not the one asked for.
        if (facts->offset_minutes) t.local_run_at = wall_text(run_at + offset, false);
        job.targets.push_back(std::move(t));
    }
    // Built before the move below empties job.
    const json::Value answer = job_value(job);
    kept_.lock()->jobs.push_back(std::move(job));
    co_return json_response(request, http::status::ok, json::to_text(json::Value(json::Object{{"job", answer}})));
}

// Withdraws one PC from a job; the other targets keep their run times. Cancelling a target already
// offered is not an error: the flag is left alone and the answer shows the state it is in.
asio::awaitable<Response> PowerRoutes::cancel(const Request& request, const RouteParams& params) {
    auto user = technician(request);
    if (!user) co_return std::move(user.error());
    auto url = boost::urls::parse_origin_form(request.target());
    std::optional<std::string> host_id;
    bool other = false;
    if (url)
        for (const auto& p : url->params()) {
            // A second hostId falls to the else branch like an unknown name, so giving it twice is
            // refused rather than one value winning.
            if (p.key == "hostId" && p.has_value && !host_id) host_id = std::string(p.value);
            else other = true;
        }
    if (!host_id || other) co_return json_error(request, http::status::bad_request, "Expected ?hostId= and nothing else");
    // The body must parse as a JSON object without members, {}, and not merely be absent of
    // content.
    if (auto body = json_object_body(request); !body || !body->as_object()->empty())
        co_return json_error(request, http::status::bad_request, "A cancel has an empty body");
    std::optional<Job> job;
    {
        auto kept = kept_.lock();
        for (Job& j : kept->jobs) {
            if (j.id != params["job"]) continue;
            for (Target& t : j.targets)
                // Once offered, the job is the PC's to run or skip.
                if (t.host_id == *host_id && !t.offered) t.cancelled = true;
            // Copied after the flags are set, so the answer already shows the cancellation and can
            // be built once the lock is gone.
            job = j;
        }
    }
    // One answer covers an unknown job and a PC that is not part of a known job. In both cases the
    // loop above changed nothing.
    if (!job || std::none_of(job->targets.begin(), job->targets.end(), [&](const Target& t) { return t.host_id == *host_id; }))
        co_return json_error(request, http::status::not_found, "No such scheduled job on this PC");
    co_return json_response(request, http::status::ok, json::to_text(job_value(*job)));
}

// Saves a client's hours for administrators, replacing earlier ones whole. An empty days list
// passes the checks and is stored as such.
asio::awaitable<Response> PowerRoutes::save_work_hours(const Request& request, const RouteParams& params) {
    auto user = technician(request);
    if (!user) co_return std::move(user.error());
    if (!actor_.is_admin) co_return json_error(request, http::status::forbidden, "Only administrators may do this");
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    const json::Value* days = body->find("days");
    const std::string* start = body->find("start") ? body->find("start")->as_string() : nullptr;
    const std::string* end = body->find("end") ? body->find("end")->as_string() : nullptr;
    std::set<std::string> named;
    bool ok = has_members(*body, {"days", "start", "end"}) && days->is_array() && valid_clock(start) && valid_clock(end);
    if (ok)
        for (const json::Value& d : *days->as_array()) {
            const std::string* name = d.as_string();
            // Starting with ok stops the work after the first bad entry, and the null test comes
            // before the name is used. insert refuses a day named twice.
            ok = ok && name != nullptr && std::find(kWeek.begin(), kWeek.end(), *name) != kWeek.end() &&
                 named.insert(*name).second;
        }
    if (!ok)
        co_return json_error(request, http::status::bad_request,
                             "Expected {\"days\" (English day names, once each), \"start\", \"end\" (HH:MM:SS)}");
    // Comparing text works because valid_clock fixed the width: "08:30:00" sorts before
    // "17:00:00". Equal times are refused, and so is a span across midnight such as 22:00:00 to
    // 06:00:00.
    if (*start >= *end) co_return json_error(request, http::status::bad_request, "The day's start must be before its end.");
    const std::string client(params["client"]);
    // The known clients are those of the tenant's hosts plus the default one that HostNoise starts
    // with, so the default client can be given hours before any PC reports.
    std::set<std::string> clients{HostNoise{}.client_id};
    for (const auto& [host_id, key] : accounts_.tenant_hosts(actor_.tenant_id))
        if (auto noise = remote_.host_noise({actor_.tenant_id, host_id})) clients.insert(noise->client_id);
    if (!clients.contains(client)) co_return json_error(request, http::status::not_found, "No such client");
    json::Array ordered;
    for (std::string_view d : kWeek)
        if (named.contains(std::string(d))) ordered.push_back(std::string(d));
    json::Value hours = json::Object{{"days", std::move(ordered)}, {"start", *start}, {"end", *end}};
    // Stores a copy, because the same value is moved into the answer below.
    kept_.lock()->work_hours.insert_or_assign(client, hours);
    co_return json_response(request, http::status::ok,
                            json::to_text(json::Value(json::Object{{"id", client},
                                                                   {"mode", "Unattended"},
                                                                   {"name", "Development client " + client},
                                                                   {"workHours", std::move(hours)}})));
}

// The handlers capture this, so the object has to outlive the router's use of them.
void PowerRoutes::add_routes(Router& router) {
    using R = const Request&;
    using P = const RouteParams&;
    router.add(http::verb::post, "/v1/remote/hosts/{host}/power", [this](R r, P p) { return send(r, p); });
    router.add(http::verb::get, "/v1/remote/hosts/{host}/power/{id}", [this](R r, P p) { return state(r, p); });
    router.add(http::verb::get, "/v1/remote/power-jobs", [this](R r, P) { return list(r); });
    router.add(http::verb::post, "/v1/remote/power-jobs", [this](R r, P) { return schedule(r); });
    router.add(http::verb::post, "/v1/remote/power-jobs/{job}/cancel", [this](R r, P p) { return cancel(r, p); });
    router.add(http::verb::put, "/v1/clients/{client}/work-hours", [this](R r, P p) { return save_work_hours(r, p); });
}

}  // namespace velmora::devserver
