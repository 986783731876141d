// A colleague brought into a live session through the development server: a request to join
// reaches the technician who runs the session, an invitation reaches the colleague, who accepts
// it with their Viewer's key and is granted a watcher's session of their own; and the charts and
// the audit export made from what the server recorded, with the refusals of anything else.

#include <gtest/gtest.h>

#include <sstream>

#include "engine/security/envelope.hpp"
#include "support/devserver.hpp"
#include "tests/engine/transport/static_keys.hpp"
#include "tests/tools/remote_api_support.hpp"
#include "tools/devserver/console_routes.hpp"
#include "tools/devserver/colleague_routes.hpp"

namespace velmora::devserver {
namespace {

constexpr std::string_view kColleagueToken = "colleague-token-0123456789";

class ColleagueRoad : public ::testing::Test {
protected:
    void SetUp() override {
        const auto added = client.call(http::verb::post, "/v1/test/colleagues",
                                       R"({"id":"colleague-1","name":"Second Technician","token":")" +
                                           std::string(kColleagueToken) + "\"}");
        ASSERT_EQ(added.status, 200u) << added.body;
    }
    testing::HttpAnswer call(http::verb verb, const std::string& target, const std::string& body = "",
                             std::string_view token = testing::kViewerToken) {
        return client.call(verb, target, body, viewer_auth(token));
    }
    json::Value get(const std::string& target, std::string_view token = testing::kViewerToken) {
        const auto a = call(http::verb::get, target, "", token);
        EXPECT_EQ(a.status, 200u) << target << ": " << a.body;
        auto v = json::from_text<json::Value>(a.body);
        return v ? *v : json::Value();
    }
    std::string session() {
        EXPECT_TRUE(server->set_host_noise("tenant-1", "host-1", HostNoise{transport::test::new_keys().public_key}));
        const std::string connect = R"({"hostId":"host-1","viewerKey":")" + transport::test::new_keys().public_key + "\"}";
        const auto made = call(http::verb::post, "/v1/remote/sessions", connect);
        EXPECT_EQ(made.status, 200u) << made.body;
        return *json::from_text<json::Value>(made.body)->find("session")->find("id")->as_string();
    }
    std::vector<std::string> kinds_of(const std::string& id) {
        std::vector<std::string> out;
        const json::Value report = get("/v1/remote/sessions/" + id + "/report");
        const json::Value* events = report.find("events");
        if (events == nullptr || !events->is_array()) {
            ADD_FAILURE() << "no events in " << json::to_text(report);
            return out;
        }
        for (const json::Value& e : *events->as_array()) out.push_back(*e.find("kind")->as_string());
        return out;
    }

    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
};

TEST_F(ColleagueRoad, ColleaguesAreEveryTechnicianButTheOneAsking) {
    EXPECT_EQ(get("/v1/identity/colleagues"),
              json::Value(json::Array{json::Object{{"id", "colleague-1"}, {"name", "Second Technician"}}}));
    EXPECT_EQ(get("/v1/identity/colleagues", kColleagueToken),
              json::Value(json::Array{json::Object{{"id", "technician"}, {"name", "Development Technician"}}}));
    EXPECT_EQ(client.call(http::verb::get, "/v1/identity/colleagues", "", {{"x-tarnis", "1"}}).status, 401u);
    EXPECT_EQ(call(http::verb::get, "/v1/identity/colleagues?all=1").status, 400u);
    for (const std::string& bad : {std::string(R"({"id":"c2","name":"X"})"), std::string(R"({"id":"c2","name":"X","token":"short"})"),
                                   std::string(R"({"id":"technician","name":"X","token":"0123456789abcdefgh"})"),
                                   std::string(R"({"id":"","name":"X","token":"0123456789abcdefgh"})")})
        EXPECT_EQ(client.call(http::verb::post, "/v1/test/colleagues", bad).status, 400u) << bad;
}

TEST_F(ColleagueRoad, ARequestToJoinReachesTheTechnicianWhoRunsTheSessionUntilDismissed) {
    const std::string id = session();
    const std::string ask = "/v1/remote/sessions/" + id + "/join-request";
    EXPECT_EQ(call(http::verb::post, ask, "{}").status, 409u) << "one's own session";
    EXPECT_EQ(call(http::verb::post, "/v1/remote/sessions/nosuch/join-request", "{}", kColleagueToken).status, 404u);
    EXPECT_EQ(call(http::verb::post, ask, R"({"why":1})", kColleagueToken).status, 400u);
    const auto asked = call(http::verb::post, ask, "{}", kColleagueToken);
    ASSERT_EQ(asked.status, 200u) << asked.body;
    const std::string request = member_text(asked.body, "id");

    const json::Value listed = get("/v1/remote/join-requests");
    ASSERT_EQ(listed.as_array()->size(), 1u) << json::to_text(listed);
    const json::Value& r = listed.as_array()->front();
    EXPECT_EQ(*r.find("id"), json::Value(request));
    EXPECT_EQ(*r.find("sessionId"), json::Value(id));
    EXPECT_EQ(*r.find("fromId"), json::Value("colleague-1"));
    EXPECT_EQ(*r.find("fromName"), json::Value("Second Technician"));
    const auto created = parse_iso_time(*r.find("created")->as_string());
    const auto expires = parse_iso_time(*r.find("expires")->as_string());
    ASSERT_TRUE(created && expires);
    EXPECT_EQ(*expires - *created, kInvitationSeconds * 1000);
    EXPECT_TRUE(get("/v1/remote/join-requests", kColleagueToken).as_array()->empty()) << "only to who runs it";
    // Asking again renews the one request.
    ASSERT_EQ(call(http::verb::post, ask, "{}", kColleagueToken).status, 200u);
    ASSERT_EQ(get("/v1/remote/join-requests").as_array()->size(), 1u);
    const std::string renewed = *get("/v1/remote/join-requests").as_array()->front().find("id")->as_string();

    const std::string dismiss = "/v1/remote/join-requests/" + renewed + "/dismiss";
    EXPECT_EQ(call(http::verb::post, dismiss, "{}", kColleagueToken).status, 404u) << "not the colleague's to answer";
    EXPECT_EQ(call(http::verb::post, dismiss, R"({"x":1})").status, 400u);
    EXPECT_EQ(call(http::verb::post, dismiss, "{}").status, 200u);
    EXPECT_EQ(call(http::verb::post, dismiss, "{}").status, 404u);
    EXPECT_TRUE(get("/v1/remote/join-requests").as_array()->empty());
    const auto kinds = kinds_of(id);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "session.join.requested"), 2);
}

TEST_F(ColleagueRoad, AnInvitedColleagueAcceptsAndIsGrantedAWatchersSessionOfTheirOwn) {
    const std::string id = session();
    const std::string invite = "/v1/remote/sessions/" + id + "/invite";
    for (const std::string& bad : {std::string(R"({"technicianId":"colleague-1"})"),
                                   std::string(R"({"technicianId":"colleague-1","kind":"control"})"),
                                   std::string(R"({"technicianId":"nobody","kind":"watch"})"),
                                   std::string(R"({"technicianId":"technician","kind":"watch"})"),
                                   std::string(R"({"technicianId":"colleague-1","kind":"watch","more":1})")})
        EXPECT_EQ(call(http::verb::post, invite, bad).status, 400u) << bad;
    EXPECT_EQ(call(http::verb::post, invite, R"({"technicianId":"technician","kind":"watch"})", kColleagueToken).status, 404u)
        << "only who runs the session invites";
    ASSERT_EQ(call(http::verb::post, invite, R"({"technicianId":"colleague-1","kind":"watch"})").status, 200u);

    EXPECT_TRUE(get("/v1/remote/invites").as_array()->empty());
    const json::Value invites = get("/v1/remote/invites", kColleagueToken);
    ASSERT_EQ(invites.as_array()->size(), 1u) << json::to_text(invites);
    const json::Value& i = invites.as_array()->front();
    EXPECT_EQ(*i.find("sessionId"), json::Value(id));
    EXPECT_EQ(*i.find("hostId"), json::Value("host-1"));
    EXPECT_EQ(*i.find("kind"), json::Value("watch"));
    EXPECT_EQ(*i.find("fromName"), json::Value("Development Technician"));
    EXPECT_EQ(*i.find("permissions"), json::Value("View"));
    const std::string accept = "/v1/remote/invites/" + *i.find("id")->as_string() + "/accept";
    const std::string key = R"({"viewerKey":")" + transport::test::new_keys().public_key + "\"}";

    EXPECT_EQ(call(http::verb::post, accept, key).status, 404u) << "not the inviter's to accept";
    EXPECT_EQ(call(http::verb::post, accept, R"({"viewerKey":""})", kColleagueToken).status, 400u);
    EXPECT_EQ(call(http::verb::post, accept, R"({"viewerKey":"k","x":1})", kColleagueToken).status, 400u);
    const auto accepted = call(http::verb::post, accept, key, kColleagueToken);
    ASSERT_EQ(accepted.status, 200u) << accepted.body;
    const json::Value answer = *json::from_text<json::Value>(accepted.body);
    const json::Value& watching = *answer.find("session");
    EXPECT_EQ(*watching.find("observerOf"), json::Value(id));
    EXPECT_EQ(*watching.find("permissions"), json::Value(1));
    EXPECT_NE(*watching.find("id"), json::Value(id));
    EXPECT_FALSE(member_text(accepted.body, "ticket").empty());
    EXPECT_FALSE(member_text(accepted.body, "issuerKey").empty());
    // The watcher's session is the colleague's, made beside the one watched.
    const std::string watcher = *watching.find("id")->as_string();
    const json::Value theirs = get("/v1/remote/sessions", kColleagueToken);
    ASSERT_EQ(theirs.as_array()->size(), 1u) << json::to_text(theirs);
    EXPECT_EQ(*theirs.as_array()->front().find("id"), json::Value(watcher));
    EXPECT_EQ(*theirs.as_array()->front().find("state"), json::Value("active"));
    EXPECT_EQ(call(http::verb::post, accept, key, kColleagueToken).status, 404u) << "accepted once";
    EXPECT_TRUE(get("/v1/remote/invites", kColleagueToken).as_array()->empty());
    const auto kinds = kinds_of(id);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "session.invited"), kinds.end());
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "session.joined"), kinds.end());
}

// The watcher's grant names the colleague for the person at the PC, and asks that person first
// unless the Host's policy lets it serve unattended.
TEST_F(ColleagueRoad, AWatchersGrantAsksThePersonAtThePCUnlessTheHostIsUnattended) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, true}, {"AskFirst", true}, {"Unattended", false}};
    for (const auto& [mode, asks] : cases) {
        const std::string id = session();
        if (mode) {
            security::Policy policy;
            policy.version = 1;
            policy.tenant_id = "tenant-1";
            policy.host_id = "host-1";
            policy.mode = *mode;
            policy.revision = 3;
            ASSERT_TRUE(server->set_host_policy("tenant-1", "host-1", policy));
        }
        ASSERT_EQ(call(http::verb::post, "/v1/remote/sessions/" + id + "/invite",
                       R"({"technicianId":"colleague-1","kind":"watch"})")
                      .status,
                  200u);
        const json::Value invites = get("/v1/remote/invites", kColleagueToken);
        ASSERT_EQ(invites.as_array()->size(), 1u) << json::to_text(invites);
        const std::string accept = "/v1/remote/invites/" + *invites.as_array()->front().find("id")->as_string() + "/accept";
        const std::string key = R"({"viewerKey":")" + transport::test::new_keys().public_key + "\"}";
        const auto accepted = call(http::verb::post, accept, key, kColleagueToken);
        ASSERT_EQ(accepted.status, 200u) << accepted.body;
        const json::Value answer = *json::from_text<json::Value>(accepted.body);
        auto grant = security::open_signed_grant(*answer.find("session")->find("grant")->as_string(),
                                                 *answer.find("issuerKey")->as_string());
        ASSERT_TRUE(grant) << grant.error().chain();
        EXPECT_EQ(grant->consent_required, asks) << mode.value_or("no policy");
        EXPECT_EQ(grant->technician_name, "Second Technician");
        EXPECT_EQ(grant->observer_of, id);
        EXPECT_EQ(grant->permissions, 1u);
        ASSERT_EQ(call(http::verb::post, "/v1/remote/sessions/" + id + "/end", "{}").status, 200u);
    }
}

TEST_F(ColleagueRoad, AnEndedSessionTakesItsInvitationsAndRequestsWithIt) {
    const std::string id = session();
    ASSERT_EQ(call(http::verb::post, "/v1/remote/sessions/" + id + "/invite", R"({"technicianId":"colleague-1","kind":"handoff"})").status,
              200u);
    ASSERT_EQ(call(http::verb::post, "/v1/remote/sessions/" + id + "/join-request", "{}", kColleagueToken).status, 200u);
    const std::string invitation = *get("/v1/remote/invites", kColleagueToken).as_array()->front().find("id")->as_string();
    ASSERT_EQ(call(http::verb::post, "/v1/remote/sessions/" + id + "/end", "{}").status, 200u);
    EXPECT_TRUE(get("/v1/remote/invites", kColleagueToken).as_array()->empty());
    EXPECT_TRUE(get("/v1/remote/join-requests").as_array()->empty());
    EXPECT_EQ(call(http::verb::post, "/v1/remote/invites/" + invitation + "/accept",
                   R"({"viewerKey":")" + transport::test::new_keys().public_key + "\"}", kColleagueToken)
                  .status,
              410u);
    EXPECT_EQ(call(http::verb::post, "/v1/remote/sessions/" + id + "/join-request", "{}", kColleagueToken).status, 404u);
}

TEST_F(ColleagueRoad, TheBackupServerIsUncheckedUntilATestSetsItsState) {
    EXPECT_EQ(get("/v1/remote/standby/status"), json::Value(json::Object{{"state", "unknown"}, {"checkedAt", nullptr}}));
    const std::string behind = R"({"state":"behind","behindMinutes":4,"checkedAt":"2026-12-31T10:00:00Z"})";
    ASSERT_EQ(client.call(http::verb::post, "/v1/test/standby", behind).status, 200u);
    EXPECT_EQ(get("/v1/remote/standby/status"), *json::from_text<json::Value>(behind));
    EXPECT_EQ(client.call(http::verb::post, "/v1/test/standby", R"({"state":"behind","lag":4})").status, 400u);
}

TEST_F(ColleagueRoad, WhileTheServerReconnectsToItsDatabaseEveryConsoleRequestIsRefusedAsTheConsoleExpects) {
    ASSERT_EQ(client.call(http::verb::post, "/v1/test/database-unavailable", R"({"seconds":60})").status, 200u);
    for (const std::string path : {"/v1/remote/standby/status", "/v1/remote/sessions", "/v1/remote/audit", "/v1/identity/colleagues"}) {
        const auto refused = call(http::verb::get, path);
        EXPECT_EQ(refused.status, 503u) << path;
        EXPECT_EQ(member_text(refused.body, "error"), "database_unavailable") << path;
        EXPECT_NE(member_text(refused.body, "message").find("reconnecting to its database"), std::string::npos) << path;
    }
    // A request without a sign-in is still told to sign in first.
    EXPECT_EQ(client.call(http::verb::get, "/v1/remote/sessions", "", {{"x-tarnis", "1"}}).status, 401u);
    ASSERT_EQ(client.call(http::verb::post, "/v1/test/database-unavailable", R"({"seconds":0})").status, 200u);
    EXPECT_EQ(call(http::verb::get, "/v1/remote/standby/status").status, 200u);
    for (const std::string bad : {R"({"seconds":-1})", R"({"seconds":601})", R"({"times":1})"})
        EXPECT_EQ(client.call(http::verb::post, "/v1/test/database-unavailable", bad).status, 400u) << bad;
    EXPECT_EQ(call(http::verb::get, "/v1/remote/standby/status?now=1").status, 400u);
    EXPECT_EQ(client.call(http::verb::get, "/v1/remote/standby/status", "", {{"x-tarnis", "1"}}).status, 401u);
}

TEST_F(ColleagueRoad, ChartsCountTheSessionsTheServerMadeAndRefuseAnyOtherQuery) {
    const std::string first = session();
    session();
    ASSERT_EQ(call(http::verb::post, "/v1/remote/sessions/" + first + "/end", "{}").status, 200u);
    const auto saved = call(http::verb::post, "/v1/remote/sessions/" + first + "/quality",
                            R"({"seconds":30,"medianFps":24.5,"medianRttMs":40,"averageMbps":2.5,"droppedFrames":0,"encoder":"x"})");
    ASSERT_EQ(saved.status, 200u) << saved.body;

    const json::Value days = get("/v1/remote/charts/sessions?days=14");
    const json::Array& series = *days.find("series")->as_array();
    ASSERT_EQ(series.size(), 14u);
    EXPECT_EQ(*series.back().find("date"), json::Value(iso_time(static_cast<std::uint64_t>(std::time(nullptr)) * 1000).substr(0, 10)));
    EXPECT_EQ(*series.back().find("unattended"), json::Value(2));
    EXPECT_EQ(*series.front().find("unattended"), json::Value(0));
    EXPECT_EQ(get("/v1/remote/charts/sessions?days=14&clientId=client-1"), days);

    EXPECT_EQ(*get("/v1/remote/charts/technicians?days=30").find("technicians"),
              json::Value(json::Array{json::Object{{"name", "Development Technician"}, {"sessions", 2}}}));
    const json::Value quality = get("/v1/remote/charts/quality?weeks=8");
    const json::Array& weeks = *quality.find("series")->as_array();
    ASSERT_EQ(weeks.size(), 8u);
    EXPECT_EQ(*weeks.back().find("medianFps"), json::Value(24.5));
    EXPECT_EQ(*weeks.back().find("medianRttMs"), json::Value(40.0));
    EXPECT_EQ(*weeks.back().find("sessions"), json::Value(1));
    EXPECT_TRUE(weeks.front().find("medianFps")->is_null());
    EXPECT_EQ(*quality.find("collecting"), json::Value(false));
    // Both sessions are younger than a week: their repeat is not known yet.
    const json::Value fixed = get("/v1/remote/charts/fixed?days=30");
    EXPECT_EQ(*fixed.find("pending"), json::Value(2));
    EXPECT_EQ(*fixed.find("total"), json::Value(0));
    EXPECT_TRUE(fixed.find("percent")->is_null());
    EXPECT_EQ(*fixed.find("collecting"), json::Value(true));
    // No session here was opened with a code.
    const json::Value connect = get("/v1/remote/charts/time-to-connect?days=30");
    EXPECT_EQ(*connect.find("sampleCount"), json::Value(0));
    EXPECT_TRUE(connect.find("medianSeconds")->is_null());

    for (const std::string bad : {"/v1/remote/charts/sessions", "/v1/remote/charts/sessions?days=0", "/v1/remote/charts/sessions?days=91",
                                   "/v1/remote/charts/sessions?days=x", "/v1/remote/charts/sessions?days=14&days=14",
                                   "/v1/remote/charts/sessions?weeks=2", "/v1/remote/charts/quality?days=14",
                                   "/v1/remote/charts/quality?weeks=53", "/v1/remote/charts/fixed?days=30&more=1"})
        EXPECT_EQ(call(http::verb::get, bad).status, 400u) << bad;
    EXPECT_EQ(call(http::verb::get, "/v1/remote/charts/technicians?days=30&clientId=client-9").status, 404u);
    EXPECT_EQ(client.call(http::verb::get, "/v1/remote/charts/sessions?days=14", "", {{"x-tarnis", "1"}}).status, 401u);
}

// The JSON lines of an export, each parsed.
std::vector<json::Value> lines_of(const std::string& body) {
    std::vector<json::Value> out;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) out.push_back(*json::from_text<json::Value>(line));
    return out;
}

TEST_F(ColleagueRoad, TheExportIsTheLedgerOldestFirstWithEachHashInTheSpanOrOfTheClientAsked) {
    const std::string id = session();
    ASSERT_EQ(call(http::verb::post, "/v1/remote/sessions/" + id + "/end", "{}").status, 200u);
    const auto all = call(http::verb::get, "/v1/remote/audit/export");
    ASSERT_EQ(all.status, 200u) << all.body;
    EXPECT_EQ(all.content_type, "application/x-ndjson");
    const auto entries = lines_of(all.body);
    // The ledger's page, newest first, read backwards.
    const json::Array listed = *get("/v1/remote/audit").as_array();
    ASSERT_EQ(entries.size(), listed.size());
    ASSERT_GE(entries.size(), 2u);
    for (std::size_t k = 0; k < entries.size(); ++k) {
        json::Value line = entries[k];
        const json::Value previous = *line.find("previousHash");
        EXPECT_EQ(previous, k == 0 ? json::Value("") : *entries[k - 1].find("hash")) << k;
        line.as_object()->erase("previousHash");
        EXPECT_EQ(line, listed[listed.size() - 1 - k]) << k;
    }
    EXPECT_EQ(*entries.front().find("kind"), json::Value("session.created"));

    // One day's span: the entries of today, and none of a day long past.
    const std::string today = iso_time(static_cast<std::uint64_t>(std::time(nullptr)) * 1000).substr(0, 10);
    EXPECT_EQ(lines_of(call(http::verb::get, "/v1/remote/audit/export?from=" + today + "T00:00:00.000Z&to=" + today +
                                                 "T23:59:59.999Z").body).size(),
              entries.size());
    EXPECT_TRUE(call(http::verb::get, "/v1/remote/audit/export?from=2001-01-01T00:00:00.000Z&to=2001-01-01T23:59:59.999Z")
                    .body.empty());

    const auto csv = call(http::verb::get, "/v1/remote/audit/export?client=client-1&format=csv");
    ASSERT_EQ(csv.status, 200u) << csv.body;
    EXPECT_EQ(csv.content_type, "text/csv; charset=utf-8");
    EXPECT_TRUE(csv.body.starts_with("sequence,at,kind,actor,subject,detail,hash,previousHash\r\n")) << csv.body;
    EXPECT_NE(csv.body.find("\"session.created\""), std::string::npos);
    EXPECT_EQ(lines_of(call(http::verb::get, "/v1/remote/audit/export?client=client-1").body).size(), entries.size());

    for (const std::string bad : {"?from=2026-01-01T00:00:00Z", "?from=2026-01-02T00:00:00Z&to=2026-01-01T00:00:00Z",
                                   "?from=yesterday&to=today", "?format=csv", "?client=client-1&format=xml",
                                   "?client=client-1&from=2026-01-01T00:00:00Z&to=2026-01-02T00:00:00Z", "?limit=5"})
        EXPECT_EQ(call(http::verb::get, "/v1/remote/audit/export" + bad).status, 400u) << bad;
    EXPECT_EQ(call(http::verb::get, "/v1/remote/audit/export?client=client-9").status, 404u);
    EXPECT_EQ(client.call(http::verb::get, "/v1/remote/audit/export").status, 401u);
}

}  // namespace
}  // namespace velmora::devserver
