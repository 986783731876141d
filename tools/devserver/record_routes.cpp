/*
 * Answers read-only record requests: usage charts, the audit trail as a download, a session's
 * printable report and a PC's vitals history. Each chart goes through chart(), which checks the
 * query, takes the window's sessions from recent() and groups them by the name its route was added
 * with. The two downloads sign the caller in themselves and build their text from the ledger or
 * the console's report, while the other routes go through the console's read_request. Session
 * creation times are Unix seconds but ledger times are Unix milliseconds, so the two must be
 * converted before they meet. Days and weeks in the charts are UTC ones; just the printed report
 * follows a reader's offset.
 */
#include "tools/devserver/record_routes.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <set>

#include "engine/json/json.hpp"
#include "tools/devserver/report_pdf.hpp"
#include "tools/devserver/website_routes.hpp"

namespace velmora::devserver {
namespace {

// In seconds. Unix time gives each UTC day exactly this many, so dividing a time by it yields a
// UTC day number counted from 1 January 1970.
constexpr std::uint64_t kDay = 86400;

// Whole seconds; multiply by 1000 before passing it to iso_time() or clock_time(), which take
// milliseconds.
std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// "YYYY-MM-DD" of a Unix time, in UTC.
std::string utc_date(std::uint64_t seconds) { return iso_time(seconds * 1000).substr(0, 10); }

// The number in a text of plain digits, both limits included. Signs, spaces and decimal points are
// refused, leading zeros are not: "007" is 7.
std::optional<std::uint64_t> whole_number(const std::string& text, std::uint64_t low, std::uint64_t high) {
    // Three digits at most means stoull below can neither overflow nor throw. The limits callers
    // pass (90, 52 and 840) fit in that; a limit above 999 would need a longer text allowed here.
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const std::uint64_t n = std::stoull(text);
    if (n < low || n > high) return std::nullopt;
    return n;
}

// A saved figure as a double, or none when the member is missing, is not a number or is a negative
// float.
std::optional<double> reading(const json::Value* v) {
    const json::Number* n = v != nullptr ? v->as_number() : nullptr;
    if (n == nullptr) return std::nullopt;
    if (n->kind == json::Number::Kind::Unsigned) return static_cast<double>(n->u);
    // NaN must not get through: median() sorts these values, and std::sort needs an ordering that
    // NaN breaks.
    if (n->kind == json::Number::Kind::Float && std::isfinite(n->f) && n->f >= 0) return n->f;
    return std::nullopt;
}

// Takes its own copy to sort, so the caller's order is untouched. The result has one decimal: 10,
// 20, 40 and 50 give 30, and 12.34 alone gives 12.3. With no values it is null, which a chart can
// tell from a real 0.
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
    // The emptiness test must come first, as front() needs a character. For example -5 "x" becomes
    // "'-5 ""x""" with its outer quotes.
    if (!value.empty() && std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos) out += '\'';
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// The widest offsets from UTC of the world's clocks, in minutes either way (UTC+14:00 is the furthest).
constexpr int kMostOffsetMinutes = 14 * 60;

// Minutes east of UTC, as a browser gives them: a whole number, negative west of Greenwich.
std::optional<int> utc_offset(const std::string& text) {
    // The sign is taken off before the digits are read, as whole_number() refuses it: "-330" is
    // read as 330 and returned as -330. A lone "-" leaves an empty text and is refused, and so is
    // a leading "+".
    const bool west = text.starts_with('-');
    const auto minutes = whole_number(west ? text.substr(1) : text, 0, kMostOffsetMinutes);
    if (!minutes) return std::nullopt;
    return west ? -static_cast<int>(*minutes) : static_cast<int>(*minutes);
}

// For numbers from 0 up: 7 gives "07" and 12 stays "12". A negative one would get its zero before
// the minus sign, so callers pass magnitudes.
std::string two_digits(long n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// How a reader's clock `offset` minutes east of UTC names itself: "UTC", "UTC+05:30", "UTC-08:00".
std::string zone_name(int offset) {
    if (offset == 0) return "UTC";
    // Split the magnitude, not the signed offset, since division and remainder of a negative
    // number are both negative. So -90 gives 1 and 30, written "UTC-01:30".
    const int minutes = offset < 0 ? -offset : offset;
    return std::string("UTC") + (offset < 0 ? "-" : "+") + two_digits(minutes / 60) + ":" + two_digits(minutes % 60);
}

// Unix milliseconds on the reader's clock: "2 Jan 2027 03:04:05".
std::string clock_time(std::uint64_t ms, int offset) {
    static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Signed arithmetic, because a western offset is negative and may take a time near 1970 below
    // zero. The offset is added here, so gmtime_r must do the split below; localtime_r would add
    // the server's own zone on top.
    const auto seconds = static_cast<std::time_t>(static_cast<std::int64_t>(ms / 1000) + std::int64_t{offset} * 60);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    // tm_mon counts from 0 and tm_year from 1900. The remainder keeps the index inside the table
    // whatever the month.
    return std::to_string(tm.tm_mday) + " " + std::string(kMonths[static_cast<std::size_t>(tm.tm_mon) % 12]) + " " +
           std::to_string(tm.tm_year + 1900) + " " + two_digits(tm.tm_hour) + ":" + two_digits(tm.tm_min) + ":" +
           two_digits(tm.tm_sec);
}

// A member of a report's object as text: a text as it is, a number or a flag in its JSON form,
// "" for null or none.
std::string shown(const json::Value& object, std::string_view key) {
    const json::Value* v = object.is_object() ? object.find(key) : nullptr;
    if (v == nullptr || v->is_null()) return "";
    if (const std::string* text = v->as_string()) return *text;
    return json::to_text(*v);
}

// A report's time member (an ISO text in UTC) on the reader's clock; "" when it has none.
std::string shown_time(const json::Value& object, std::string_view key, int offset) {
    const auto ms = parse_iso_time(shown(object, key));
    return ms ? clock_time(*ms, offset) : "";
}

// The two largest units only, cut and not rounded: 3725 seconds is "1 h 2 min", its last 5 seconds
// dropped, and 3599 is "59 min 59 s".
std::string duration_text(std::uint64_t seconds) {
    if (seconds >= 3600) return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
    if (seconds >= 60) return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
    return std::to_string(seconds) + " s";
}

// Adds a plain "s" for every count but 1, zero included ("0 events"), so it suits only words that
// form their plural that way.
std::string counted(std::size_t n, std::string_view one) {
    return std::to_string(n) + " " + std::string(one) + (n == 1 ? "" : "s");
}

// The printable session report: the facts, every event with its hash, the session's chain and the
// whole ledger's check, and who had it made when, all times on the reader's clock.
std::vector<PdfLine> report_lines(const json::Value& report, const ChainCheck& ledger, const std::string& generated_by,
                                  std::uint64_t now_ms, int offset) {
    // The report must hold "session", "chain" and an "events" array, and the chain its "broken",
    // "linksChecked" and "linksBroken" members: they are dereferenced without a test. The
    // session's own members may be missing, as shown() turns those into "".
    const json::Value& session = *report.find("session");
    const json::Value& chain = *report.find("chain");
    const json::Array& events = *report.find("events")->as_array();
    const std::string zone = zone_name(offset);
    std::vector<PdfLine> out;
    // An empty value prints as a dash, so a label never stands with nothing after it.
    auto fact = [&](std::string_view label, const std::string& value) {
        out.push_back({std::string(label) + ": " + (value.empty() ? "\u2014" : value)});
    };
    out.push_back({"Session report", PdfStyle::title});
    out.push_back({"Generated by " + generated_by + " at " + clock_time(now_ms, offset) + " (" + zone + ")", PdfStyle::small});
    out.push_back({"All times " + zone + ".", PdfStyle::small});

    out.push_back({"Session", PdfStyle::heading});
    const std::string host_id = shown(session, "hostId");
    const std::string host_name = shown(session, "hostName");
    // The id stands alone when the PC has no name or its name is just the id, which would
    // otherwise print twice.
    fact("PC", host_name == host_id || host_name.empty() ? host_id : host_name + " (" + host_id + ")");
    fact("Client", shown(session, "clientName"));
    fact("Technician", shown(session, "technicianName"));
    fact("Reason", shown(session, "reason"));
    fact("State", shown(session, "state"));
    fact("Requested", shown_time(session, "created", offset));
    const std::string started = shown_time(session, "started", offset);
    fact("Started", started.empty() ? "Never connected" : started);
    const std::string ended = shown_time(session, "ended", offset);
    // The state decides whether the session is over, not the end time. An ended session without a
    // recorded time prints "Ended" rather than "Still open", and without a duration it prints a
    // dash rather than "In progress".
    const bool over = shown(session, "state") == "ended";
    const std::string end_reason = shown(session, "endReason");
    fact("Ended", (ended.empty() ? std::string(over ? "Ended" : "Still open") : ended) +
                      (end_reason.empty() ? "" : " \u00b7 " + end_reason));
    const auto duration = session.find("durationSeconds") ? session.find("durationSeconds")->as_u64() : std::nullopt;
    fact("Duration", duration ? duration_text(*duration) : over ? "" : "In progress");
    fact("Recording", shown(session, "recording"));
    // Without a quality object the report has no Connection line at all; an object whose figures
    // are all missing or null gives "Not measured".
    const json::Value* quality = session.find("quality");
    if (quality != nullptr && quality->is_object()) {
        std::vector<std::string> parts;
        if (const std::string fps = shown(*quality, "medianFps"); !fps.empty())
            parts.push_back(fps + " fps (median while the picture changed)");
        if (const std::string rtt = shown(*quality, "medianRttMs"); !rtt.empty()) parts.push_back(rtt + " ms round trip");
        if (const std::string mbps = shown(*quality, "averageMbps"); !mbps.empty()) parts.push_back(mbps + " Mbps average");
        if (const std::string encoder = shown(*quality, "encoder"); !encoder.empty()) parts.push_back(encoder);
        std::string joined;
        for (const std::string& p : parts) joined += (joined.empty() ? "" : " \u00b7 ") + p;
        fact("Connection", joined.empty() ? "Not measured" : joined);
    }
    fact("Permissions", shown(session, "permissions"));
    fact("May take control", shown(session, "control") == "true" ? "Yes" : "No");
    fact("Session id", shown(session, "id"));

    out.push_back({"Audit chain", PdfStyle::heading});
    // Holds the sequence numbers of this session's events that failed. A member that is not an
    // array counts as no failures.
    const auto broken = chain.find("broken")->as_array();
    const std::size_t failed = broken != nullptr ? broken->size() : 0;
    if (events.empty()) out.push_back({"No events recorded"});
    else if (failed == 0) out.push_back({"Audit chain verified \u00b7 " + counted(events.size(), "event")});
    else out.push_back({std::to_string(failed) + " of " + counted(events.size(), "event") + " failed verification"});
    // With no events there are no hashes or links to speak of, so this line is left out.
    if (!events.empty()) {
        const auto links = chain.find("linksChecked")->as_u64().value_or(0);
        const auto links_broken = chain.find("linksBroken")->as_u64().value_or(0);
        out.push_back({"Each event\u2019s hash recomputed on the server; " + counted(links, "link") +
                       " to the previous event checked" + (links_broken ? ", " + std::to_string(links_broken) + " broken" : "") + "."});
    }
    if (failed > 0) {
        std::string list;
        for (const json::Value& n : *broken) list += (list.empty() ? "#" : ", #") + json::to_text(n);
        out.push_back({"Failed: " + list});
    }
    // This covers every event of the ledger, not just this session's, so it can report a break
    // while the session's own chain above is verified. Sequence numbers start at 1: broken at
    // event #5 means 4 events verified before it.
    if (ledger.broken_at)
        out.push_back({"The organisation\u2019s whole ledger: broken at event #" + std::to_string(*ledger.broken_at) + " (" +
                       ledger.reason + "), " + counted(*ledger.broken_at - 1, "event") + " before it verified."});
    else
        out.push_back({"The organisation\u2019s whole ledger: verified, " + counted(ledger.events, "event") + "."});

    out.push_back({"Events (" + std::to_string(events.size()) + ")", PdfStyle::heading});
    for (const json::Value& e : events) {
        // Each event and its hashes on one page.
        out.push_back({"#" + shown(e, "sequence") + "  " + shown_time(e, "at", offset) + "  " + shown(e, "kind") + "  " +
                           shown(e, "actorName"),
                       PdfStyle::body, 0, true});
        // The PC is named when the event was about it rather than about the session.
        const std::string subject = shown(e, "subject"), detail = shown(e, "detail");
        // The subject is compared with the PC's id, not its name, and the name is used only for
        // display. An event with neither a matching subject nor a detail gets no line here.
        std::string about = !subject.empty() && subject == host_id ? "On " + (host_name.empty() ? host_id : host_name) : "";
        if (!detail.empty()) about += (about.empty() ? "" : ": ") + detail;
        if (!about.empty()) out.push_back({about, PdfStyle::body, 14, true});
        std::string seal = "Hash " + shown(e, "hash");
        // Anything but a true flag is flagged on paper, a missing one included, so an event never
        // passes as verified for want of an answer.
        if (shown(e, "valid") != "true") seal += " \u00b7 hash does not match";
        if (shown(e, "linked") != "true") seal += " \u00b7 link broken";
        out.push_back({seal, PdfStyle::small, 14, true});
        const std::string previous = shown(e, "previousHash");
        // This last line of the event leaves out the true that the lines before it carry, so the
        // group ends here and the next event may start a new page.
        out.push_back({previous.empty() ? std::string("The ledger\u2019s first event") : "Previous " + previous, PdfStyle::small, 14});
    }
    if (shown(report, "truncated") == "true") out.push_back({"Only the first events are listed."});
    return out;
}

}  // namespace

// The sessions made in the last `days` days, counted back from this moment and not from midnight,
// each with its client's id. An empty client means all of them.
std::vector<RecordRoutes::Counted> RecordRoutes::recent(std::uint64_t days, const std::string& client) const {
    const std::uint64_t since = unix_now() - days * kDay;
    std::vector<Counted> out;
    for (SessionSummary& s : remote_.sessions()) {
        // Sessions opened with a code are kept whichever tenant their PC is under; others must be
        // on a PC of the actor's tenant.
        if (s.host.first != actor_.tenant_id && !s.by_code) continue;
        if (s.created < since) continue;
        const auto noise = remote_.host_noise(s.host);
        // A PC with no noise record counts under the default client id, so its sessions still show
        // when that client is asked for. audit_export() uses the same fallback, and the two should
        // stay alike.
        std::string of = noise ? noise->client_id : std::string(HostNoise{}.client_id);
        if (!client.empty() && of != client) continue;
        // The session is moved out here, so anything that reads s has to come before this.
        out.push_back(Counted{std::move(s), std::move(of)});
    }
    return out;
}

// `which` names the chart, and any name not tested for below falls to the weekly quality chart.
// This is a coroutine taking a view and a reference, so both must stay valid until it has run.
asio::awaitable<Response> RecordRoutes::chart(const Request& request, std::string_view which) {
    const bool weekly = which == "quality";
    auto read = console_.read_request(request, {weekly ? "weeks" : "days", "clientId"});
    if (!read) co_return std::move(read.error());
    // There is no default span: a missing one gets the same refusal as one out of range.
    const auto span_it = read->query.find(weekly ? "weeks" : "days");
    const auto span = span_it == read->query.end() ? std::nullopt
                                                   : whole_number(span_it->second, 1, weekly ? 52 : 90);
    if (!span) co_return json_error(request, http::status::bad_request, weekly ? "Expected weeks from 1 to 52" : "Expected days from 1 to 90");
    std::string client;
    if (auto it = read->query.find("clientId"); it != read->query.end()) {
        client = it->second;
        // An unknown client is refused, so an empty chart means a known client without sessions.
        if (!tenant_clients(accounts_, remote_, actor_.tenant_id).contains(client))
            co_return json_error(request, http::status::not_found, "No such client");
    }
    const std::uint64_t now = unix_now();
    const std::uint64_t days = weekly ? *span * 7 : *span;
    const std::vector<Counted> sessions = recent(days, client);
    json::Object answer;

    // The window starts part way through a day, `days` days ago, so it covers each listed date in
    // full. Sessions from that first partial day are counted in the map but their date is not
    // listed.
    if (which == "sessions") {
        std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> per_day;  // date -> unattended, run-once
        for (const Counted& c : sessions) {
            auto& day = per_day[utc_date(c.session.created)];
            (c.session.by_code ? day.second : day.first) += 1;
        }
        json::Array series;
        // Runs from days - 1 down to 0, so for 3 days it gives the dates 2, 1 and 0 days ago:
        // oldest first, today last. Testing before the decrement keeps the unsigned counter from
        // going below zero in the body.
        for (std::uint64_t back = days; back-- > 0;) {
            const std::string date = utc_date(now - back * kDay);
            // Looking a date up with [] creates it with zeros, so quiet days appear in the series
            // instead of leaving gaps.
            const auto counts = per_day[date];
            series.push_back(json::Object{{"date", date}, {"unattended", counts.first}, {"attended", 0}, {"pellwin", counts.second}});
        }
        answer = json::Object{{"days", days}, {"series", std::move(series)}, {"collecting", false},
                              {"firstFiguresAfterHours", nullptr}};
    } else if (which == "technicians") {
        // Counted by user id and named only afterwards, so two technicians with the same name stay
        // two rows.
        std::map<std::string, std::uint64_t> per_user;
        for (const Counted& c : sessions) ++per_user[c.session.user];
        std::vector<std::pair<std::string, std::uint64_t>> ranked;
        for (const auto& [user, n] : per_user) ranked.emplace_back(colleagues_.name_of(user), n);
        std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
            // Most sessions first, equal counts by name, which keeps the order steady between
            // requests.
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
            // emplace keeps the first entry for a session, so when one starts again later the wait
            // is still measured to its first start.
            if (s.entry.kind == "session.created") made.emplace(s.entry.session, s.entry.at);
            if (s.entry.kind == "session.started") started.emplace(s.entry.session, s.entry.at);
        }
        std::vector<double> waits;
        for (const Counted& c : sessions) {
            if (!c.session.by_code) continue;
            const auto m = made.find(c.session.id), st = started.find(c.session.id);
            // Sessions that never started, or whose start is stamped before their making, give no
            // sample; the second test also keeps the unsigned subtraction from wrapping. Ledger
            // times are milliseconds, so 4500 apart is a wait of 4.5 seconds.
            if (m != made.end() && st != started.end() && st->second >= m->second)
                waits.push_back(static_cast<double>(st->second - m->second) / 1000);
        }
        // The server sees the session start on the PC, not the Viewer's first picture after it.
        answer = json::Object{{"medianSeconds", median(waits)}, {"label", "from the code to the session's start on the PC"},
                              {"sampleCount", waits.size()}, {"collecting", waits.empty()},
                              {"firstFiguresAfterHours", 24}};
    } else if (which == "fixed") {
        // Fixed: no later session to the same PC within 7 days. Younger sessions are still pending.
        std::uint64_t fixed = 0, total = 0, pending = 0;
        const std::vector<Counted> all = recent(days + 7, client);
        for (const Counted& c : sessions) {
            // Pending sessions are left out of the percentage, as a repeat could still come. With
            // a span under 7 days every session is pending, total stays 0 and the percentage is
            // null.
            if (c.session.created + 7 * kDay > now) {
                ++pending;
                continue;
            }
            ++total;
            const bool repeated = std::any_of(all.begin(), all.end(), [&](const Counted& o) {
                // The comparison is strict so that a session does not count as its own repeat; it
                // is itself in `all`. A repeat exactly 7 days later still counts.
                return o.session.host == c.session.host && o.session.created > c.session.created &&
                       o.session.created <= c.session.created + 7 * kDay;
            });
            if (!repeated) ++fixed;
        }
        // Half the total is added to round to the nearest whole percent: 2 of 3 gives (200 + 1) /
        // 3 = 67. The test for zero also guards the division.
        answer = json::Object{{"percent", total == 0 ? json::Value() : json::Value((fixed * 100 + total / 2) / total)},
                              {"fixed", fixed}, {"total", total}, {"pending", pending},
                              {"collecting", total == 0}, {"firstFiguresAfterHours", 168}};
    } else {
        // Weeks from Monday, in UTC; the 1st of January 1970 was a Thursday.
        const std::uint64_t today = now / kDay;
        // (day + 3) % 7 is the number of days since Monday: 0 for a Monday, 3 for a Thursday such
        // as day 0. Day 20000, a Friday, gives 4, so its week starts on day 19996. The sessions
        // below must be grouped by the same sum, or their keys would miss the weeks listed.
        const std::uint64_t this_week = today - (today + 3) % 7;
        std::map<std::uint64_t, std::pair<std::vector<double>, std::vector<double>>> per_week;
        std::uint64_t measured = 0;
        for (const Counted& c : sessions) {
            const auto figures = console_.saved_quality(c.session.id);
            if (!figures) continue;
            const std::uint64_t day = c.session.created / kDay;
            auto& week = per_week[day - (day + 3) % 7];
            // The two figures are taken separately, so a session that saved only one of them still
            // counts towards that one's median.
            if (auto fps = reading(figures->find("medianFps"))) week.first.push_back(*fps);
            if (auto rtt = reading(figures->find("medianRttMs"))) week.second.push_back(*rtt);
            ++measured;
        }
        json::Array series;
        for (std::uint64_t back = *span; back-- > 0;) {
            const std::uint64_t start = this_week - back * 7;
            const auto& week = per_week[start];
            // The larger of the two sample counts stands for the week's sessions: 5 frame rates
            // and 3 round trips give 5. A week without samples has null medians and 0 sessions.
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

// Answers with the ledger's entries in ledger order, as JSON lines or CSV. Sign-in is checked
// before the administrator's right, so a signed-out caller is told to sign in rather than refused
// outright.
asio::awaitable<Response> RecordRoutes::audit_export(const Request& request) {
    // A download link carries the sign-in cookie and no product header.
    auto user = accounts_.viewer_user(request_authorization(request));
    if (!user) co_return json_error(request, user.error(), "Sign in first");
    if (!request.body().empty()) co_return json_error(request, http::status::bad_request, "This request has no body");
    if (!actor_.is_admin) co_return json_error(request, http::status::forbidden, "Only administrators export the audit trail");
    const auto parameters = query_parameters(request, {"from", "to", "client", "format"});
    // Stands in as an empty map when the query could not be read, so that the lookups below work
    // before the refusal is sent.
    const auto query = parameters.value_or(std::map<std::string, std::string, std::less<>>{});
    const bool by_client = query.contains("client");
    // Four forms pass: no parameters for the whole trail, from with to, client alone, and client
    // with format=csv. A time range therefore always comes as JSON lines.
    if (!parameters || query.contains("from") != query.contains("to") || (by_client && query.contains("from")) ||
        (query.contains("format") && (!by_client || query.at("format") != "csv")))
        co_return json_error(request, http::status::bad_request, "Expected from and to, or client with an optional format=csv");
    // Until a range is given these let every entry through. Both ends are included, in
    // milliseconds like the entries' own times.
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
        // An entry belongs to the client if either its subject or its session is in the set, so
        // events about a PC are found as well as those of its sessions.
        if (by_client && !about.contains(e.subject) && !about.contains(e.session)) continue;
        if (csv) {
            // The sequence is a bare number; every other field goes through csv_field(), as
            // details may hold commas, quotes or line breaks. The order must match the header row
            // above.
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

// Builds the session's report as a PDF for the signed-in user. The offset is optional and without
// it times are in UTC.
asio::awaitable<Response> RecordRoutes::report_pdf(const Request& request, const RouteParams& params) {
    // A download link carries the sign-in cookie and no product header.
    auto user = accounts_.viewer_user(request_authorization(request));
    if (!user) co_return json_error(request, user.error(), "Sign in first");
    if (!request.body().empty()) co_return json_error(request, http::status::bad_request, "This request has no body");
    const auto query = query_parameters(request, {"offset"});
    if (!query) co_return json_error(request, http::status::bad_request, "Unknown or repeated query parameter");
    int offset = 0;
    if (const auto it = query->find("offset"); it != query->end()) {
        const auto given = utc_offset(it->second);
        if (!given)
            co_return json_error(request, http::status::bad_request,
                                 "Expected offset as whole minutes east of UTC, from -840 to 840");
        offset = *given;
    }
    const std::string id(params["session"]);
    // Looked up for this user, and one answer covers every case in which the console gives no
    // report.
    const auto report = console_.session_report(*user, id);
    if (!report) co_return json_error(request, http::status::not_found, "session not found");
    const auto lines = report_lines(*report, remote_.ledger().verify(), colleagues_.name_of(*user), unix_now() * 1000, offset);
    // The session's id is the server's own hex; the name keeps only such characters all the same.
    std::string name = "session-";
    // The cast matters: isalnum is undefined for a negative char, which bytes above 127 can be. An
    // id of "a/b" would give "session-a_b-report.pdf", so nothing in it can end the quoted name in
    // the header.
    for (const char c : id) name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
    name += "-report.pdf";
    Response response = json_response(request, http::status::ok, pdf_document("Session report", lines));
    response.set(http::field::content_type, "application/pdf");
    response.set(http::field::content_disposition, "attachment; filename=\"" + name + "\"");
    response.set(http::field::cache_control, "no-store");
    co_return response;
}

asio::awaitable<Response> RecordRoutes::vitals_history(const Request& request, const RouteParams& params) {
    auto read = console_.read_request(request, {"days"});
    if (!read) co_return std::move(read.error());
    const auto days = read->query.find("days");
    // Only these exact texts pass, which is why stoull below needs no check of its own; "07" is
    // refused.
    if (days == read->query.end() || (days->second != "1" && days->second != "7" && days->second != "30"))
        co_return json_error(request, http::status::bad_request, "Expected days 1, 7 or 30");
    const std::string host(params["host"]);
    // The PC must be registered with the actor's tenant before its history is read, and the lookup
    // below uses the same pair of tenant and PC.
    if (!accounts_.registration(actor_.tenant_id, host)) co_return json_error(request, http::status::not_found, "No such PC");
    const json::Value answer = remote_.vitals().answer({actor_.tenant_id, host}, unix_now(), std::stoull(days->second));
    co_return json_response(request, http::status::ok, json::to_text(answer));
}

// The object must already be owned by a shared_ptr, or shared_from_this() throws, so this cannot
// be called from the constructor. Each handler holds a share, which keeps the object alive as long
// as the router keeps the route.
void RecordRoutes::add_routes(Router& router) {
    router.add(http::verb::get, "/v1/remote/hosts/{host}/vitals-history",
               [this, self = shared_from_this()](const Request& r, const RouteParams& p) { return vitals_history(r, p); });
    // The names are string literals, so the views the handlers copy stay valid after this loop
    // ends; a name built at run time would need a string of its own in the capture.
    for (const std::string_view which : {"sessions", "technicians", "time-to-connect", "fixed", "quality"})
        router.add(http::verb::get, "/v1/remote/charts/" + std::string(which),
                   [this, self = shared_from_this(), which](const Request& r, const RouteParams&) { return chart(r, which); });
    router.add(http::verb::get, "/v1/remote/sessions/{session}/report.pdf",
               [this, self = shared_from_this()](const Request& r, const RouteParams& p) { return report_pdf(r, p); });
    router.add(http::verb::get, "/v1/remote/audit/export", [this, self = shared_from_this()](const Request& r, const RouteParams&) { return audit_export(r); });
}

}  // namespace velmora::devserver
