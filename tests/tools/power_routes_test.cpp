// The console's power routes: a power request and a scheduled job reach the Host in its
// heartbeat answer, signed by the server's issuer with the Host's policy, and their states follow
// what the Host reports; a client's work hours are kept with the client; malformed calls are refused.

#include <gtest/gtest.h>

#include "engine/security/envelope.hpp"
#include "support/devserver.hpp"
#include "tests/tools/remote_api_support.hpp"

namespace velmora::devserver {
namespace {

// Whole seconds since the Unix epoch, the unit in which the signed requests carry expiresAt.
std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Each test gets its own server, already holding a policy for host-1. The tests then look for that
// policy's values in what the Host receives.
class PowerRoad : public ::testing::Test {
protected:
    void SetUp() override {
        // The client "client-7" and revision 9 are set by hand so that a signed request showing
        // them must have taken them from this policy.
        security::Policy policy;
        policy.version = 1;
        policy.tenant_id = "tenant-1";
        policy.client_id = "client-7";
        policy.host_id = "host-1";
        policy.mode = "Unattended";
        policy.revision = 9;
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // the policy.
        ASSERT_TRUE(server->set_host_policy("tenant-1", "host-1", policy));
    }
    // Sends as the viewer and checks the status against `want`, so refusals are tested through the
    // same helper. An answer that is not JSON comes back as a null value.
    json::Value call(http::verb method, const std::string& target, const std::string& body = "",
                     unsigned want = 200) {
        const auto a = client.call(method, target, body, viewer_auth());
        EXPECT_EQ(a.status, want) << target << " " << body << ": " << a.body;
        auto v = json::from_text<json::Value>(a.body);
        return v ? *v : json::Value();
    }
    // The heartbeat answer's list `key`, each envelope opened with the server's issuer key.
    std::vector<json::Value> due(const std::string& key, const std::string& beat = kHeartbeatBody) {
        // A real heartbeat, and it uses up what it returns: a request or job is handed over once,
        // so a second call with the same key finds it gone. Tests keep the result instead of
        // asking again.
        const auto a = client.call(http::verb::post, host_path("/heartbeat"), beat, host_auth());
        EXPECT_EQ(a.status, 200u) << a.body;
        std::vector<json::Value> out;
        const auto answer = json::from_text<json::Value>(a.body);
        const json::Value* list = answer ? answer->find(key) : nullptr;
        // A missing list counts as nothing due, just like an empty one.
        if (list == nullptr) return out;
        for (const json::Value& e : *list->as_array()) {
            auto payload = security::open_envelope(*e.as_string(), server->signer().issuer_key());
            EXPECT_TRUE(payload) << (payload ? "" : payload.error().chain());
            // The opened payload is a range of bytes and is copied into a string to be parsed. An
            // envelope that does not open is reported and left out, so the caller's count falls
            // short as well.
            if (payload) out.push_back(*json::from_text<json::Value>(std::string(payload->begin(), payload->end())));
        }
        return out;
    }
    // Posts as the Host and keeps just the status; a test that needs the answer's body calls the
    // client directly.
    unsigned host_post(const std::string& tail, const std::string& body) {
        return client.call(http::verb::post, host_path(tail), body, host_auth()).status;
    }

    // Declared before the client, whose initialiser needs the running server's origin.
    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
};

TEST_F(PowerRoad, ARequestReachesTheHostOnceSignedAndFollowsItsReports) {
    // Adds a signed-in Windows session to the plain heartbeat. The second raw string needs its own
    // delimiter because the text after "session 2" contains a closing bracket followed by a quote,
    // which would end a plain raw string early.
    const std::string beat = with_member(kHeartbeatBody, "windowsSessions",
                                         R"([{"id":2,"epoch":")" + std::string(64, 'a') + R"js(","name":"amy (session 2)","screen":true}])js");
    // Does two jobs: it tells the server about session 2, so the log-off below has something to
    // refer to, and it shows that nothing is due before a request is made.
    ASSERT_TRUE(due("power", beat).empty());
    // The console names the session by an id in text form, "2", and the epoch the Host reported.
    // In the signed request below the id is the number 2.
    const json::Value sent = call(http::verb::post, host_path("/power"),
                                  R"({"kind":"logoff","windowsTarget":{"id":"2","epoch":")" + std::string(64, 'a') +
                                      R"("},"pcPassword":null,"requestKey":null})");
    const std::string id = *sent.find("id")->as_string();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(*sent.find("state"), json::Value("pending"));
    // The request carried no name; the server took it from the session in the Host's heartbeat.
    EXPECT_EQ(*sent.find("userName"), json::Value("amy (session 2)"));

    const auto offers = due("power", beat);
    ASSERT_EQ(offers.size(), 1u);
    const json::Value& r = offers.front();
    // Requests and jobs are signed by the same issuer, and the purpose inside the payload tells
    // them apart; a job carries "olvenar-power-job".
    EXPECT_EQ(*r.find("purpose"), json::Value("olvenar-power"));
    EXPECT_EQ(*r.find("id"), json::Value(id));
    EXPECT_EQ(*r.find("kind"), json::Value("logoff"));
    EXPECT_EQ(*r.find("clientId"), json::Value("client-7"));
    EXPECT_EQ(*r.find("policyVersion"), json::Value(9));
    EXPECT_EQ(*r.find("windowsTarget"), (json::Value(json::Object{{"epoch", std::string(64, 'a')}, {"id", 2}})));
    EXPECT_EQ(*r.find("requestedBy"), json::Value("Development Technician"));
    // Without a password the member is left out of the signed payload, not sent as null.
    EXPECT_EQ(r.find("passwordSeal"), nullptr);
    const std::uint64_t expires = *r.find("expiresAt")->as_u64();
    // The clock is read after the request was made, so the upper bound holds however slow the test
    // is. Made at second 100 and checked at 102, an expiry of 100 + kPowerRequestSeconds is still
    // below 102 + kPowerRequestSeconds.
    EXPECT_GT(expires, now_seconds());
    EXPECT_LE(expires, now_seconds() + kPowerRequestSeconds);
    EXPECT_TRUE(due("power", beat).empty()) << "handed over once";

    // The accept echoes what the server signed; the states follow the Host's reports.
    const auto accept = client.call(http::verb::post, host_path("/power/" + id + "/accept"), "{}", host_auth());
    EXPECT_EQ(*json::from_text<json::Value>(accept.body)->find("accepted"), json::Value(true));
    EXPECT_EQ(*call(http::verb::get, host_path("/power/" + id)).find("state"), json::Value("accepted"));
    // A report with completed false turns the state into "failed", and the Host's detail is kept
    // for the console to show.
    ASSERT_EQ(host_post("/power/" + id + "/complete", R"({"completed":false,"detail":"Access denied"})"), 200u);
    const json::Value done = call(http::verb::get, host_path("/power/" + id));
    EXPECT_EQ(*done.find("state"), json::Value("failed"));
    EXPECT_EQ(*done.find("detail"), json::Value("Access denied"));

    const json::Value restart =
        call(http::verb::post, host_path("/power"), R"({"kind":"restart","windowsTarget":null,"pcPassword":null,"requestKey":null})");
    const std::string second = *restart.find("id")->as_string();
    // Fetching the request is what hands it over. This one is then completed without an accept in
    // between, which the server takes.
    ASSERT_EQ(due("power").size(), 1u);
    ASSERT_EQ(host_post("/power/" + second + "/complete", R"({"completed":true,"detail":null})"), 200u);
    EXPECT_EQ(*call(http::verb::get, host_path("/power/" + second)).find("state"), json::Value("completed"));
    // An id of the right length, 32 characters, that belongs to no request.
    call(http::verb::get, host_path("/power/" + std::string(32, '0')), "", 404);
}

TEST_F(PowerRoad, MalformedRequestsAreRefused) {
    const std::string target = R"("windowsTarget":{"id":"2","epoch":"e"})";
    // The members must be present even when they are null: leaving out requestKey is refused, and
    // so is an extra member. A log-off needs a session and a restart must not have one. The id
    // 99999999999 is all digits but exceeds the 32-bit limit of 4294967295, and "sealed" is not
    // accepted as a password.
    for (const auto& [body, status] : std::vector<std::pair<std::string, unsigned>>{
             {R"({"kind":"reboot","windowsTarget":null,"pcPassword":null,"requestKey":null})", 400},
             {R"({"kind":"restart","windowsTarget":null,"pcPassword":null})", 400},
             {R"({"kind":"restart","windowsTarget":null,"pcPassword":"sealed","requestKey":null})", 400},
             {R"({"kind":"logoff","windowsTarget":null,"pcPassword":null,"requestKey":null})", 400},
             {R"({"kind":"restart",)" + target + R"(,"pcPassword":null,"requestKey":null})", 400},
             {R"({"kind":"logoff","windowsTarget":{"id":"x","epoch":"e"},"pcPassword":null,"requestKey":null})", 400},
             {R"({"kind":"logoff","windowsTarget":{"id":"99999999999","epoch":"e"},"pcPassword":null,"requestKey":null})", 400},
             {R"({"kind":"restart","windowsTarget":null,"pcPassword":null,"requestKey":null,"extra":1})", 400},
         })
        call(http::verb::post, host_path("/power"), body, status);
    // The body is the valid restart, so the 404 comes from the unknown Host alone.
    call(http::verb::post, host_path("/power", "host-9"),
         R"({"kind":"restart","windowsTarget":null,"pcPassword":null,"requestKey":null})", 404);
    EXPECT_EQ(client.call(http::verb::get, "/v1/remote/power-jobs", "", {{"X-Tarnis", "1"}}).status, 401u);
    // The token is a made-up one and the X-Tarnis header is absent; the answer is 400, not 401, so
    // the missing header decides before the token does.
    EXPECT_EQ(client.call(http::verb::get, "/v1/remote/power-jobs", "", {{"Authorization", "Bearer x"}}).status, 400u);
    // The list of Hosts must be neither empty nor hold a duplicate. The times are checked as real
    // ones, not just by shape: 30 February and hour 25 are both refused. The rule "after17" is
    // refused here, while the next test has it accepted for an update-restart once the Host's
    // inventory has given a time zone.
    for (const char* body : {R"({"kind":"nap","hostIds":["host-1"],"when":"now","onlyIfNeeded":false})",
                                    R"({"kind":"restart","hostIds":[],"when":"now","onlyIfNeeded":false})",
                                    R"({"kind":"restart","hostIds":["host-1","host-1"],"when":"now","onlyIfNeeded":false})",
                                    R"({"kind":"restart","hostIds":["host-1"],"when":"soon","onlyIfNeeded":false})",
                                    R"({"kind":"restart","hostIds":["host-1"],"when":"utc:2026-02-30T10:00","onlyIfNeeded":false})",
                                    R"({"kind":"restart","hostIds":["host-1"],"when":"utc:2026-02-03T25:00","onlyIfNeeded":false})",
                                    R"({"kind":"restart","hostIds":["host-1"],"when":"after17","onlyIfNeeded":false})"})
        call(http::verb::post, "/v1/remote/power-jobs", body, 400);
    call(http::verb::post, "/v1/remote/power-jobs", R"({"kind":"restart","hostIds":["host-9"],"when":"now","onlyIfNeeded":false})", 404);
}

TEST_F(PowerRoad, AJobIsOfferedAtItsTimeInThePcsOwnZoneAndCancelledOnlyBeforeThat) {
    // The inventory has to come first, because the job's local time is worked out from the zone it
    // reports, 600 minutes ahead of UTC.
    ASSERT_EQ(host_post("/inventory", with_member(kInventoryBody, "timeZone",
                                                  R"({"id":"AUS Eastern Standard Time","offsetMinutes":600})")),
              200u);
    // Copies the job out of the answer. The temporary that find() points into is gone at the end
    // of this statement, so keeping the pointer would leave it dangling.
    const json::Value later = *call(http::verb::post, "/v1/remote/power-jobs",
                                    R"({"kind":"update-restart","hostIds":["host-1"],"when":"after17","onlyIfNeeded":true})")
                                   .find("job");
    // A reference into `later`, which stays alive and unchanged to the end of the test.
    const json::Value& target = later.find("targets")->as_array()->front();
    EXPECT_EQ(*later.find("rule"), json::Value("after17"));
    EXPECT_EQ(*target.find("state"), json::Value("waiting"));
    const std::string local = *target.find("localRunAt")->as_string();
    // Skipping the ten characters of the date leaves the time. 17:00 local minus 600 minutes is
    // 07:00 UTC, which the next check reads from runAt at positions 11 to 15.
    EXPECT_EQ(local.substr(10), "T17:00") << local;
    EXPECT_EQ(target.find("runAt")->as_string()->substr(11, 5), "07:00");
    EXPECT_TRUE(due("powerJobs").empty()) << "not before its time";
    const std::string later_id = *later.find("id")->as_string();
    // A cancel is for one Host of the job, named in the query. Without a hostId it is malformed,
    // and a Host that is not among the job's targets gives 404.
    const json::Value cancelled =
        call(http::verb::post, "/v1/remote/power-jobs/" + later_id + "/cancel?hostId=host-1", "{}");
    EXPECT_EQ(*cancelled.find("targets")->as_array()->front().find("state"), json::Value("cancelled"));
    call(http::verb::post, "/v1/remote/power-jobs/" + later_id + "/cancel?hostId=host-9", "{}", 404);
    call(http::verb::post, "/v1/remote/power-jobs/" + later_id + "/cancel", "{}", 400);

    const json::Value now = *call(http::verb::post, "/v1/remote/power-jobs",
                                  R"({"kind":"restart","hostIds":["host-1"],"when":"now","onlyIfNeeded":true})")
                                 .find("job");
    const std::string id = *now.find("id")->as_string();
    const auto offers = due("powerJobs");
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(*offers.front().find("purpose"), json::Value("olvenar-power-job"));
    EXPECT_EQ(*offers.front().find("id"), json::Value(id));
    // The job was sent with onlyIfNeeded true, but for a plain restart the signed copy says false.
    EXPECT_EQ(*offers.front().find("onlyIfNeeded"), json::Value(false)) << "only an update install asks";
    EXPECT_EQ(*offers.front().find("policyVersion"), json::Value(9));
    EXPECT_TRUE(due("powerJobs").empty());

    ASSERT_EQ(host_post("/power-jobs/" + id + "/accept", "{}"), 200u);
    // Cancelling after the Host has accepted still answers 200 and leaves the state at "accepted".
    // A caller must therefore read the state, not the status, to know whether the cancel took
    // effect.
    const json::Value taken = call(http::verb::post, "/v1/remote/power-jobs/" + id + "/cancel?hostId=host-1", "{}");
    EXPECT_EQ(*taken.find("targets")->as_array()->front().find("state"), json::Value("accepted"));
    ASSERT_EQ(host_post("/power-jobs/" + id + "/report",
                        R"({"state":"completed","detail":null,"installed":["KB1"],"failed":[]})"),
              200u);
    const json::Value listed = call(http::verb::get, "/v1/remote/power-jobs");
    // The cancelled job stays in the list beside the finished one, and the newer comes first.
    ASSERT_EQ(listed.as_array()->size(), 2u);
    const json::Value& newest = listed.as_array()->front();
    EXPECT_EQ(*newest.find("id"), json::Value(id));
    EXPECT_EQ(*newest.find("targets")->as_array()->front().find("state"), json::Value("completed"));
    EXPECT_EQ(*newest.find("targets")->as_array()->front().find("installed"), json::Value(json::Array{"KB1"}));
}

TEST_F(PowerRoad, WorkHoursAreKeptWithTheClient) {
    // The days are sent with Wednesday first and come back with Monday first, so the stored order
    // is the server's and not the caller's.
    const json::Value saved = call(http::verb::put, "/v1/clients/client-1/work-hours",
                                   R"({"days":["Wednesday","Monday"],"start":"07:30:00","end":"16:00:00"})");
    const json::Value hours = json::Object{{"days", json::Array{"Monday", "Wednesday"}}, {"end", "16:00:00"}, {"start", "07:30:00"}};
    EXPECT_EQ(*saved.find("workHours"), hours);
    // Read back through the client list as well, to show that the hours were stored and not just
    // echoed in the answer to the save.
    EXPECT_EQ(*call(http::verb::get, "/v1/clients").as_array()->front().find("workHours"), hours);
    // Calls the client directly because the refusal's text is checked as well as its status. A day
    // from 17:00 to 08:00 is refused, so work hours cannot run past midnight.
    const auto refused = client.call(http::verb::put, "/v1/clients/client-1/work-hours",
                                     R"({"days":[],"start":"17:00:00","end":"08:00:00"})", viewer_auth());
    EXPECT_EQ(refused.status, 400u);
    EXPECT_NE(refused.body.find("The day's start must be before its end."), std::string::npos);
    // An unknown day, a repeated day, a time without two-digit hours and seconds, a start at hour
    // 24 and a missing end are each refused.
    for (const char* body : {R"({"days":["Funday"],"start":"07:30:00","end":"16:00:00"})",
                                    R"({"days":["Monday","Monday"],"start":"07:30:00","end":"16:00:00"})",
                                    R"({"days":[],"start":"7:30","end":"16:00:00"})",
                                    R"({"days":[],"start":"24:00:00","end":"16:00:00"})",
                                    R"({"days":[],"start":"07:30:00"})"})
        call(http::verb::put, "/v1/clients/client-1/work-hours", body, 400);
    // The body is well formed, so the 404 comes from the unknown client.
    call(http::verb::put, "/v1/clients/client-9/work-hours", R"({"days":[],"start":"07:30:00","end":"16:00:00"})", 404);
}

}  // namespace
}  // namespace velmora::devserver
