// What the console reads after sign-in, from the development server's own records: its one
// Host as the device list shows it before and after the Host reports, the sessions made with it,
// favourites, alerts and the user search, and the refusals of anything else.

#include <gtest/gtest.h>

#include "support/devserver.hpp"
#include "tests/engine/transport/static_keys.hpp"
#include "tests/tools/remote_api_support.hpp"

namespace velmora::devserver {
namespace {

// Drives the development server's console routes over HTTP and compares the JSON answers with what
// the tests sent as a Host, as a Viewer or through the test hooks. Each test gets a fresh fixture
// and so a server of its own: report posts as the Host, get and only_host read back as the
// signed-in Viewer. Order matters within a test, because versions, sequence numbers and unread
// counts carry over from one request to the next. The last test checks the refusals: their status,
// their message, and that a refused favourite is not stored.
class ConsoleRoad : public ::testing::Test {
protected:
    // Asks as the signed-in Viewer with an empty body and expects 200. gtest's ASSERT macros
    // return without a value, so a function that returns one has to use EXPECT: a wrong status is
    // recorded and the test runs on. Tests that want a refusal call the client directly.
    json::Value get(const std::string& target) {
        const auto a = client.call(http::verb::get, target, "", viewer_auth());
        EXPECT_EQ(a.status, 200u) << target << ": " << a.body;
        auto v = json::from_text<json::Value>(a.body);
        return v ? *v : json::Value();
    }
    // Insists on exactly one Host, but gives a null value for an empty or non-array answer, so
    // front() is not called on an empty array. With two Hosts it records a failure and hands back
    // the first.
    json::Value only_host() {
        const json::Value hosts = get("/v1/remote/hosts");
        EXPECT_TRUE(hosts.is_array() && hosts.as_array()->size() == 1u) << json::to_text(hosts);
        return hosts.is_array() && !hosts.as_array()->empty() ? hosts.as_array()->front() : json::Value();
    }
    // Posts the heartbeat first and the inventory second, both as the Host. A failing ASSERT
    // leaves only this helper: a refused heartbeat skips the inventory, while the calling test
    // goes on.
    void report(const std::string& inventory = kInventoryBody, const std::string& heartbeat = kHeartbeatBody) {
        ASSERT_EQ(client.call(http::verb::post, host_path("/heartbeat"), heartbeat, host_auth()).status, 200u);
        ASSERT_EQ(client.call(http::verb::post, host_path("/inventory"), inventory, host_auth()).status, 200u);
    }

    // Must stay declared before client: members are initialised in declaration order, and client
    // asks the server for its origin. Destruction runs the other way, so the client goes before
    // the server it talks to.
    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
};

// Reads the same Host before and after one report, so that each changed member can be put down to
// that report. The name starts as the Host's id and becomes pc-1.
TEST_F(ConsoleRoad, TheServersHostIsTheDeviceListAndShowsWhatItLastSent) {
    const json::Value before = only_host();
    EXPECT_EQ(*before.find("id"), json::Value("host-1"));
    EXPECT_EQ(*before.find("name"), json::Value("host-1"));
    EXPECT_EQ(*before.find("clientId"), json::Value("client-1"));
    EXPECT_EQ(*before.find("online"), json::Value(false));
    // find gives a null pointer for an absent member and a pointer to a null value for one that is
    // there but empty. A Host that has not reported has lastSeen and inventory in the second form,
    // so they can be dereferenced.
    EXPECT_EQ(*before.find("lastSeen"), json::Value());
    EXPECT_EQ(*before.find("inventory"), json::Value());
    // The one client of the server's Host, with its policy (the policy routes' tests read the rest).
    const json::Value clients = get("/v1/clients");
    ASSERT_EQ(clients.as_array()->size(), 1u);
    EXPECT_EQ(*clients.as_array()->front().find("id"), json::Value("client-1"));
    EXPECT_EQ(*clients.as_array()->front().find("mode"), json::Value("Unattended"));
    EXPECT_EQ(*clients.as_array()->front().find("name"), json::Value("Development client client-1"));
    // The Host has sent nothing yet, so the online filter leaves an empty array with status 200.
    EXPECT_EQ(get("/v1/remote/hosts?recent=online&window=1h"), json::Value(json::Array{}));

    // with_member takes the value as JSON text, quotes and escapes included. The doubled backslash
    // in the raw literal is JSON's escape, so the user has one backslash, as in the C++ literal
    // compared with below.
    report(with_member(kInventoryBody, "user", R"("ACME\\jsmith")"));
    const json::Value after = only_host();
    EXPECT_EQ(*after.find("name"), json::Value("pc-1"));
    EXPECT_EQ(*after.find("online"), json::Value(true));
    // The time depends on when the test runs, so only its form is checked: it has to read as an
    // unsigned number.
    EXPECT_NE(after.find("lastSeen")->as_u64(), std::nullopt);
    EXPECT_EQ(*after.find("hostVersion"), json::Value("0.49.4"));
    EXPECT_EQ(*after.find("screens"), json::Value(json::Array{json::Object{{"name", "Windows desktop"}}}));
    EXPECT_EQ(*after.find("windowsSessions"), json::Value(json::Array{}));
    EXPECT_EQ(*after.find("inventory")->find("data")->find("uptimeSeconds"), json::Value(60));
    // Filter alone, sort alone and both together must keep the single Host. The last query sorts
    // by lastBoot although no boot time was reported: sorting does not drop a Host that lacks the
    // value, whereas the rebooted filter below does.
    for (const char* query : {"?recent=online&window=1h", "?recent=installed&window=24h", "?sort=uptime&dir=desc",
                              "?recent=online&window=7d&sort=lastBoot&dir=asc"}) {
        EXPECT_EQ(get(std::string("/v1/remote/hosts") + query).as_array()->size(), 1u) << query;
    }
    // The inventory names no boot time.
    EXPECT_EQ(get("/v1/remote/hosts?recent=rebooted&window=7d"), json::Value(json::Array{}));

    // The search ignores case and does not need the domain part: JSmith finds ACME\jsmith and
    // still counts as Exact with rank 1. loggedIn is false although the inventory names the user.
    const json::Value found = get("/v1/remote/search/users?q=JSmith");
    EXPECT_EQ(found, json::Value(json::Array{json::Object{{"hostId", "host-1"},
                                                          {"loggedIn", false},
                                                          {"match", "Exact"},
                                                          {"rank", 1},
                                                          {"user", "ACME\\jsmith"}}}));
    EXPECT_EQ(get("/v1/remote/search/users?q=nobody"), json::Value(json::Array{}));
}

TEST_F(ConsoleRoad, AMacIsListedAsOneWithThePermissionsItReported) {
    // The nested calls work from the inside out: permissions is added first, then platform to that
    // result. The capabilities travel in the heartbeat, so both bodies differ from the defaults.
    report(with_member(with_member(kInventoryBody, "permissions", R"({"accessibility":"granted","screenRecording":"denied"})"),
                       "platform", R"("mac")"),
           with_member(kHeartbeatBody, "capabilities", R"(["commands","tools","fixSteps","resume"])"));
    const json::Value mac = only_host();
    EXPECT_EQ(*mac.find("platform"), json::Value("mac"));
    EXPECT_EQ(*mac.find("capabilities"), json::Value(json::Array{"commands", "tools", "fixSteps", "resume"}));
    EXPECT_EQ(*mac.find("inventory")->find("data")->find("permissions")->find("screenRecording"), json::Value("denied"));
    // A PC that reports no platform is no Mac.
    report();
    // A null pointer means that the member is gone, not that it is null. The second report
    // replaces the earlier inventory; if the server merged the two, mac would linger here.
    EXPECT_EQ(only_host().find("platform"), nullptr);
}

TEST_F(ConsoleRoad, SessionsRecentFavouritesAndAlerts) {
    // The test plays the Host itself, so the Host's public key is put straight into the server.
    // The Viewer's key below comes from a different pair.
    ASSERT_TRUE(server->set_host_noise("tenant-1", "host-1", HostNoise{transport::test::new_keys().public_key}));
    EXPECT_EQ(get("/v1/remote/sessions"), json::Value(json::Array{}));
    // The raw literal stops just after the opening quote of viewerKey; the key is appended, and
    // the last piece closes the string and the object.
    const std::string connect = R"({"hostId":"host-1","viewerKey":")" + transport::test::new_keys().public_key + "\"}";
    const auto made = client.call(http::verb::post, "/v1/remote/sessions", connect, viewer_auth());
    ASSERT_EQ(made.status, 200u) << made.body;
    // The server chooses the id, so it is taken from the answer and put into the later paths. The
    // ASSERT on the status keeps this chain of dereferences from running on a refusal's body.
    const std::string id = *json::from_text<json::Value>(made.body)->find("session")->find("id")->as_string();
    const json::Value sessions = get("/v1/remote/sessions");
    ASSERT_EQ(sessions.as_array()->size(), 1u);
    EXPECT_EQ(*sessions.as_array()->front().find("id"), json::Value(id));
    EXPECT_EQ(*sessions.as_array()->front().find("state"), json::Value("active"));
    EXPECT_EQ(*sessions.as_array()->front().find("technicianName"), json::Value("Development Technician"));
    // Holds Host ids, not sessions.
    EXPECT_EQ(get("/v1/remote/recent"), json::Value(json::Array{"host-1"}));
    ASSERT_EQ(client.call(http::verb::post, "/v1/remote/sessions/" + id + "/end", "{}", viewer_auth()).status, 200u);
    // Ending changes the state and keeps the entry, so the session is still listed.
    EXPECT_EQ(*get("/v1/remote/sessions").as_array()->front().find("state"), json::Value("ended"));

    EXPECT_EQ(get("/v1/remote/favourites"), json::Value(json::Array{}));
    // The path alone names the favourite and the body stays empty. The list is read before,
    // between and after the two calls, so each is seen to take effect.
    EXPECT_EQ(client.call(http::verb::put, "/v1/remote/favourites/host-1", "", viewer_auth()).status, 200u);
    EXPECT_EQ(get("/v1/remote/favourites"), json::Value(json::Array{"host-1"}));
    EXPECT_EQ(client.call(http::verb::delete_, "/v1/remote/favourites/host-1", "", viewer_auth()).status, 200u);
    EXPECT_EQ(get("/v1/remote/favourites"), json::Value(json::Array{}));

    // Without alerts the answer is still a whole object with both counts at 0, and naming a client
    // does not change that. read-all also succeeds when there is nothing to read.
    const json::Value none = json::Object{{"alerts", json::Array{}}, {"more", 0}, {"unread", 0}};
    EXPECT_EQ(get("/v1/remote/alerts"), none);
    EXPECT_EQ(get("/v1/remote/alerts?clientId=client-1"), none);
    EXPECT_EQ(client.call(http::verb::post, "/v1/remote/alerts/read-all", "{}", viewer_auth()).status, 200u);
}

// Follows the unread count through the calls: 150 as filled, 149 after a1 is read, still 149 after
// a1 is read again and a3, already read, is dismissed, 148 after a2 is dismissed unread, and 0
// after read-all.
TEST_F(ConsoleRoad, AlertsAreWhatTheHookFilledAndAreReadAndDismissed) {
    // Returns only the status; what a call did is checked by reading the alerts again.
    auto post = [&](const std::string& target, const std::string& body) {
        return client.call(http::verb::post, target, body, viewer_auth()).status;
    };
    // unread is 150 although only two of the listed alerts are unread, so the count cannot be
    // worked out from the list: the server has to carry the given number and take one off at a
    // time. more is given in the same way and is still 3 after the first calls.
    const std::string filled =
        R"({"alerts":[{"id":"a1","kind":"approval","title":"A Viewer waits","read":false},)"
        R"({"id":"a2","kind":"script_failed","title":"Clean-up failed","read":false},)"
        R"({"id":"a3","kind":"approval","title":"Old","read":true}],"unread":150,"more":3})";
    ASSERT_EQ(client.call(http::verb::post, "/v1/test/alerts", filled, {}).status, 200u);
    EXPECT_EQ(get("/v1/remote/alerts"), *json::from_text<json::Value>(filled));

    EXPECT_EQ(post("/v1/remote/alerts/a1/read", "{}"), 200u);
    EXPECT_EQ(post("/v1/remote/alerts/a1/read", "{}"), 200u);  // read once, counted once
    EXPECT_EQ(post("/v1/remote/alerts/a3/dismiss", "{}"), 200u);  // already read
    json::Value now = get("/v1/remote/alerts");
    EXPECT_EQ(*now.find("unread"), json::Value(149));
    EXPECT_EQ(*now.find("more"), json::Value(3));
    // a3 is gone, a1 and a2 remain: reading marks an alert and leaves it in the list, dismissing
    // takes it out.
    ASSERT_EQ(now.find("alerts")->as_array()->size(), 2u);
    EXPECT_EQ(*now.find("alerts")->as_array()->front().find("read"), json::Value(true));
    EXPECT_EQ(post("/v1/remote/alerts/a2/dismiss", "{}"), 200u);
    EXPECT_EQ(*get("/v1/remote/alerts").find("unread"), json::Value(148));
    EXPECT_EQ(post("/v1/remote/alerts/read-all", "{}"), 200u);
    now = get("/v1/remote/alerts");
    EXPECT_EQ(*now.find("unread"), json::Value(0));
    EXPECT_EQ(*now.find("alerts")->as_array()->front().find("read"), json::Value(true));

    // The bodies in turn leave out more, give alerts as an object, hold an alert with nothing but
    // an id, use one id twice, have a negative unread and add an unknown member.
    for (const std::string bad : {R"({"alerts":[],"unread":1})", R"({"alerts":{},"unread":1,"more":0})",
                                  R"({"alerts":[{"id":"x"}],"unread":1,"more":0})",
                                  R"({"alerts":[{"id":"x","read":false},{"id":"x","read":false}],"unread":1,"more":0})",
                                  R"({"alerts":[],"unread":-1,"more":0})", R"({"alerts":[],"unread":1,"more":0,"x":1})"}) {
        const auto a = client.call(http::verb::post, "/v1/test/alerts", bad, {});
        EXPECT_EQ(a.status, 400u) << bad;
        auto v = json::from_text<json::Value>(a.body);
        EXPECT_TRUE(v && v->find("message") != nullptr) << bad << ": " << a.body;
    }
    // now was read before the loop, so equality shows that none of the refused bodies replaced the
    // list.
    EXPECT_EQ(*get("/v1/remote/alerts").find("alerts")->as_array(), *now.find("alerts")->as_array());
}

// The ledger holds the session's making, its Host's own events and its end as one hash chain;
// the report and the whole-chain check see an entry changed behind its hash.
TEST_F(ConsoleRoad, TheAuditLedgerChainsTheSessionsEventsAndShowsTampering) {
    ASSERT_TRUE(server->set_host_noise("tenant-1", "host-1", HostNoise{transport::test::new_keys().public_key}));
    // Storing the Host's key writes no entry. The ledger has to start empty, because the sequence
    // numbers 1 to 3 used below are counted from here.
    EXPECT_EQ(get("/v1/remote/audit?limit=100"), json::Value(json::Array{}));
    const std::string connect = R"({"hostId":"host-1","viewerKey":")" + transport::test::new_keys().public_key + "\"}";
    const auto made = client.call(http::verb::post, "/v1/remote/sessions", connect, viewer_auth());
    ASSERT_EQ(made.status, 200u) << made.body;
    const std::string id = *json::from_text<json::Value>(made.body)->find("session")->find("id")->as_string();
    // Sent on the Host's path with the Host's credentials; it becomes entry 2, session.started,
    // with the Host as its actor.
    ASSERT_EQ(client.call(http::verb::post, host_path("/sessions/" + id + "/events"), kEventBody, host_auth()).status, 200u);
    // The Viewer's figures wait for the session's end (425), are kept once (409 after) and are whole.
    const std::string figures = R"({"seconds":12,"medianFps":24.5,"medianRttMs":null,"averageMbps":1.25,"droppedFrames":3,"encoder":"H.264"})";
    const std::string quality = "/v1/remote/sessions/" + id + "/quality";
    EXPECT_EQ(client.call(http::verb::post, quality, figures, viewer_auth()).status, 425u);
    ASSERT_EQ(client.call(http::verb::post, "/v1/remote/sessions/" + id + "/end", "{}", viewer_auth()).status, 200u);
    // Ending twice answers 200 both times, yet the ledger later holds a single session.ended, so
    // the second call records nothing.
    ASSERT_EQ(client.call(http::verb::post, "/v1/remote/sessions/" + id + "/end", "{}", viewer_auth()).status, 200u);
    // Each pass changes one member of otherwise good figures. averageMbps may not be null although
    // medianRttMs may, droppedFrames has to be whole, and an encoder of 61 characters is refused.
    // The loop stands after the session's end and before the first good upload, so neither 425 nor
    // 409 can take the place of a 400.
    for (const auto& [key, raw] : std::vector<std::pair<std::string, std::string>>{
             {"seconds", "0"}, {"seconds", ""}, {"medianFps", "-1"}, {"medianFps", R"("24")"}, {"averageMbps", "null"},
             {"droppedFrames", "1.5"}, {"encoder", R"(")" + std::string(61, 'x') + R"(")"}, {"extra", "1"}})
        EXPECT_EQ(client.call(http::verb::post, quality, with_member(figures, key, raw), viewer_auth()).status, 400u) << key << raw;
    // The figures are good here, so the 404 comes from the session id.
    EXPECT_EQ(client.call(http::verb::post, "/v1/remote/sessions/nosuch/quality", figures, viewer_auth()).status, 404u);
    // Answers 200 because none of the refused uploads was kept. The next call gets 409 although
    // its body is the same.
    EXPECT_EQ(client.call(http::verb::post, quality, figures, viewer_auth()).status, 200u);
    EXPECT_EQ(client.call(http::verb::post, quality, figures, viewer_auth()).status, 409u);
    // The session list carries only these two figures, while the report below has the encoder too.
    // 24.5 is parsed from text so that both sides of the comparison come out of the same parser.
    EXPECT_EQ(*get("/v1/remote/sessions").as_array()->front().find("quality"),
              json::Value(json::Object{{"medianFps", *json::from_text<json::Value>("24.5")}, {"medianRttMs", nullptr}}));
    EXPECT_EQ(*get("/v1/remote/sessions/" + id + "/report").find("session")->find("quality")->find("encoder"), json::Value("H.264"));

    // Notes change only from the version they were read at.
    const std::string notes = "/v1/remote/sessions/" + id + "/notes";
    // Before the first save the notes can already be read, with version 0 and null members, so an
    // editor has a version to send back.
    EXPECT_EQ(get(notes), json::Value(json::Object{{"editable", true}, {"hostLabel", "host-1"}, {"notes", nullptr},
                                                   {"summary", nullptr}, {"ticketRef", nullptr}, {"version", 0}}));
    const std::string saved = R"({"ticketRef":"T-1042","notes":null,"version":0})";
    // The same body goes out twice. The first save matches version 0 and raises it to 1; the
    // second still says 0 and gets 409.
    EXPECT_EQ(client.call(http::verb::put, notes, saved, viewer_auth()).status, 200u);
    EXPECT_EQ(client.call(http::verb::put, notes, saved, viewer_auth()).status, 409u);
    // The base body carries version 1, the current one, so each 400 comes from the changed member
    // and not from a stale version. No ticket is written as null, not as an empty string, and the
    // version has to be a number that is not negative.
    for (const auto& [key, raw] : std::vector<std::pair<std::string, std::string>>{
             {"ticketRef", R"("")"}, {"ticketRef", "1"}, {"notes", ""}, {"version", "-1"}, {"version", R"("1")"}, {"more", "1"}})
        EXPECT_EQ(client.call(http::verb::put, notes, with_member(R"({"ticketRef":null,"notes":"x","version":1})", key, raw),
                              viewer_auth()).status, 400u) << key << raw;
    const json::Value now = get(notes);
    EXPECT_EQ(*now.find("ticketRef"), json::Value("T-1042"));
    // Still 1, so of the writes above only the first was stored.
    EXPECT_EQ(*now.find("version"), json::Value(1));
    EXPECT_EQ(client.call(http::verb::get, "/v1/remote/sessions/nosuch/notes", "", viewer_auth()).status, 404u);

    const json::Value listed = get("/v1/remote/audit?limit=100");
    // One entry each for the making, the Host's event and the end. The figures, the notes and the
    // second end call left none.
    ASSERT_EQ(listed.as_array()->size(), 3u) << json::to_text(listed);
    std::vector<std::string> kinds;
    for (const json::Value& e : *listed.as_array()) kinds.push_back(*e.find("kind")->as_string());
    // Newest first: index 0 is sequence 3 and index 2 is sequence 1.
    EXPECT_EQ(kinds, (std::vector<std::string>{"session.ended", "session.started", "session.created"}));
    EXPECT_EQ(*listed.as_array()->at(1).find("actor"), json::Value("Host host-1"));
    EXPECT_EQ(*listed.as_array()->at(1).find("detail"), json::Value("Peer identity verified"));
    // before is exclusive: before=3 with limit=1 gives sequence 2, the middle entry, and before=1
    // has nothing older to give.
    EXPECT_EQ(get("/v1/remote/audit?before=3&limit=1"), json::Value(json::Array{listed.as_array()->at(1)}));
    EXPECT_EQ(get("/v1/remote/audit?before=1&limit=100"), json::Value(json::Array{}));

    const json::Value session = get("/v1/remote/sessions").as_array()->front();
    // No inventory was reported in this test, so the Host goes by its id.
    EXPECT_EQ(*session.find("hostName"), json::Value("host-1"));
    EXPECT_EQ(*session.find("reason"), json::Value("Remote support"));
    // The list has the short form; the report below words the same end as "Ended by the
    // technician".
    EXPECT_EQ(*session.find("endReason"), json::Value("Ended"));

    json::Value report = get("/v1/remote/sessions/" + id + "/report");
    EXPECT_EQ(*report.find("session")->find("id"), json::Value(id));
    EXPECT_TRUE(report.find("session")->find("ended")->is_string());
    EXPECT_EQ(*report.find("session")->find("endReason"), json::Value("Ended by the technician"));
    EXPECT_EQ(*report.find("session")->find("permissions"),
              json::Value("View,Input,ClipboardRead,ClipboardWrite,FilesRead,FilesWrite"));
    EXPECT_NE(report.find("session")->find("durationSeconds")->as_u64(), std::nullopt);
    // Three events make two links, 1 to 2 and 2 to 3, since a link joins neighbours.
    EXPECT_EQ(*report.find("chain"), json::Value(json::Object{{"broken", json::Array{}}, {"events", 3}, {"linksBroken", 0},
                                                               {"linksChecked", 2}, {"verified", true}}));
    ASSERT_EQ(report.find("events")->as_array()->size(), 3u);
    // The report runs oldest first, the audit list newest first. Index 1 is session.started in
    // both, and its previousHash has to be the hash of session.created, which is index 2 in the
    // list.
    EXPECT_EQ(*report.find("events")->as_array()->at(1).find("previousHash"), *listed.as_array()->at(2).find("hash"));

    // Checks the whole chain and, as a side effect, adds an audit.verified entry to it. The answer
    // does not count that entry: the first call says 3 events, although the ledger holds 4
    // afterwards.
    auto verify = [&] {
        const auto a = client.call(http::verb::post, "/v1/remote/audit/verify", "{}", viewer_auth());
        EXPECT_EQ(a.status, 200u) << a.body;
        return *json::from_text<json::Value>(a.body);
    };
    json::Value check = verify();
    EXPECT_EQ(*check.find("verified"), json::Value(true));
    EXPECT_EQ(*check.find("events"), json::Value(3));
    EXPECT_EQ(*check.find("lastSequence"), json::Value(3));
    // Absent, not null, as long as the chain is whole.
    EXPECT_EQ(check.find("brokenAt"), nullptr);
    // The check was recorded, and the chain still holds with it.
    EXPECT_EQ(*get("/v1/remote/audit?limit=1").as_array()->front().find("kind"), json::Value("audit.verified"));
    EXPECT_EQ(*verify().find("verified"), json::Value(true));

    // Rewrites the detail of session.started and leaves its stored hash as it was.
    ASSERT_EQ(client.call(http::verb::post, "/v1/test/audit/alter", R"({"sequence":2,"detail":"Nothing happened"})", {}).status,
              200u);
    check = verify();
    EXPECT_EQ(*check.find("verified"), json::Value(false));
    EXPECT_EQ(*check.find("brokenAt"), json::Value(2));
    // Counts the entries that held before the break: entry 1 passes and entry 2 fails, which gives
    // 1, although the two earlier checks have brought the ledger to five entries.
    EXPECT_EQ(*check.find("events"), json::Value(1));
    report = get("/v1/remote/sessions/" + id + "/report");
    EXPECT_EQ(*report.find("chain")->find("verified"), json::Value(false));
    EXPECT_EQ(*report.find("chain")->find("broken"), json::Value(json::Array{2}));
    // Two separate findings. valid is false because the altered detail no longer yields the
    // entry's hash; linked is true because its previousHash still equals the hash of entry 1.
    EXPECT_EQ(*report.find("events")->as_array()->at(1).find("valid"), json::Value(false));
    EXPECT_EQ(*report.find("events")->as_array()->at(1).find("linked"), json::Value(true));

    // Sequence 99 does not exist; the other bodies lack the detail, give it as a number or add a
    // member. Any status but 200 passes.
    for (const std::string bad : {R"({"sequence":99,"detail":"x"})", R"({"sequence":2})", R"({"sequence":2,"detail":1})",
                                  R"({"sequence":2,"detail":"x","more":1})"})
        EXPECT_NE(client.call(http::verb::post, "/v1/test/audit/alter", bad, {}).status, 200u) << bad;
}

// The details' "Recording" line: a session whose Host told of a recording was recorded, whether
// the recording ran on to the end or stopped first; the Host's other events do not make it one.
TEST_F(ConsoleRoad, TheReportSaysWhetherTheSessionWasRecorded) {
    ASSERT_TRUE(server->set_host_noise("tenant-1", "host-1", HostNoise{transport::test::new_keys().public_key}));
    // Every event carries the same detail, which speaks of recording, so only the kind tells them
    // apart: a session.started with this text must still read "Not recorded".
    const auto event = [](std::string_view kind) {
        return R"({"kind":")" + std::string(kind) + R"(","detail":"The technician's Viewer is recording this session"})";
    };
    // session.recording_on decides, and a later session.recording_off does not undo it. A
    // session.recording_off alone does not count as a recording.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "Not recorded"},
        {{"session.started"}, "Not recorded"},
        {{"session.started", "session.recording_on"}, "Recorded"},
        {{"session.started", "session.recording_on", "session.recording_off"}, "Recorded"},
        {{"session.recording_off"}, "Not recorded"},
    };
    // The cases share one server and one Host. Each makes its own session and ends it before the
    // next begins, and its events go to that session's path.
    for (const auto& [events, recording] : cases) {
        const std::string connect = R"({"hostId":"host-1","viewerKey":")" + transport::test::new_keys().public_key + "\"}";
        const auto made = client.call(http::verb::post, "/v1/remote/sessions", connect, viewer_auth());
        ASSERT_EQ(made.status, 200u) << made.body;
        const std::string id = *json::from_text<json::Value>(made.body)->find("session")->find("id")->as_string();
        for (const std::string& kind : events)
            ASSERT_EQ(client.call(http::verb::post, host_path("/sessions/" + id + "/events"), event(kind), host_auth()).status, 200u);
        // Read while the session is active and again after its end, since ending must not change
        // the answer.
        EXPECT_EQ(*get("/v1/remote/sessions/" + id + "/report").find("session")->find("recording"), json::Value(recording))
            << events.size();
        ASSERT_EQ(client.call(http::verb::post, "/v1/remote/sessions/" + id + "/end", "{}", viewer_auth()).status, 200u);
        EXPECT_EQ(*get("/v1/remote/sessions/" + id + "/report").find("session")->find("recording"), json::Value(recording));
    }
}

TEST_F(ConsoleRoad, AMaintenanceWindowIsAnnouncedReadAndEnded) {
    // With nothing announced the route answers 200 and null, not 404.
    EXPECT_EQ(get("/v1/remote/maintenance"), json::Value());
    const std::string window = R"({"startsAt":"2030-01-02T03:04:00.000Z","minutes":30,"message":""})";
    ASSERT_EQ(client.call(http::verb::post, "/v1/remote/maintenance", window, viewer_auth()).status, 200u);
    // The end is worked out from the start and the minutes: 03:04 plus 30 gives 03:34. active is
    // false because the start lies ahead of the clock, and announcedBy comes from the sign-in, as
    // the body names nobody.
    EXPECT_EQ(get("/v1/remote/maintenance"), json::Value(json::Object{{"active", false},
                                                                      {"announcedBy", "Development Technician"},
                                                                      {"endsAt", "2030-01-02T03:34:00.000Z"},
                                                                      {"message", ""},
                                                                      {"startsAt", "2030-01-02T03:04:00.000Z"}}));
    // 45 minutes is refused although 30 is accepted, so the length is not free. A start with the
    // offset +01:00 is refused too; the accepted ones end in Z. An empty message is allowed, null
    // is not.
    for (const auto& [key, raw] : std::vector<std::pair<std::string, std::string>>{
             {"minutes", "45"}, {"minutes", ""}, {"startsAt", R"("tomorrow")"}, {"startsAt", R"("2030-01-02T03:04:00+01:00")"},
             {"message", "null"}, {"more", "1"}})
        EXPECT_EQ(client.call(http::verb::post, "/v1/remote/maintenance", with_member(window, key, raw), viewer_auth()).status, 400u)
            << key << raw;
    // No delete comes in between, so the new window replaces the first. Its start is past and
    // written without milliseconds; both are accepted, and the window reads as active.
    ASSERT_EQ(client.call(http::verb::post, "/v1/remote/maintenance",
                          with_member(window, "startsAt", R"("2020-01-02T03:04:00Z")"), viewer_auth()).status, 200u);
    EXPECT_EQ(*get("/v1/remote/maintenance").find("active"), json::Value(true));
    ASSERT_EQ(client.call(http::verb::delete_, "/v1/remote/maintenance", "", viewer_auth()).status, 200u);
    EXPECT_EQ(get("/v1/remote/maintenance"), json::Value());
}

TEST_F(ConsoleRoad, AnythingElseIsRefusedWithAMessage) {
    struct Case {
        http::verb method;
        std::string target, body;
        HeaderList headers;
        unsigned status;
    };
    // Three ways to fall short of viewer_auth. Without x-tarnis the answer is 400 even with the
    // Viewer's good token; with it, a missing or unknown token gives 401.
    const HeaderList product = {{"x-tarnis", "1"}};
    const HeaderList unknown = {{"x-tarnis", "1"}, {"authorization", "Bearer nobody"}};
    const HeaderList bearer_only = {{"authorization", "Bearer " + std::string(testing::kViewerToken)}};
    // Several rows fix which check comes first. A bad header, body or query wins over an unknown
    // id: a9 and nosuch give 404 only when the rest of the request is in order. Others mark
    // limits: an audit limit of 100 works elsewhere while 0 and 101 fail here, window=2h fails
    // where 1h, 24h and 7d pass, and a repeated parameter is refused, not resolved to its first or
    // last value.
    const std::vector<Case> cases = {
        {http::verb::get, "/v1/remote/hosts", "", bearer_only, 400},
        {http::verb::get, "/v1/remote/hosts", "", product, 401},
        {http::verb::get, "/v1/remote/hosts", "", unknown, 401},
        {http::verb::get, "/v1/remote/hosts?all=1", "", viewer_auth(), 400},
        {http::verb::get, "/v1/remote/hosts?recent=online", "", viewer_auth(), 400},
        {http::verb::get, "/v1/remote/hosts?recent=online&window=2h", "", viewer_auth(), 400},
        {http::verb::get, "/v1/remote/hosts?sort=name&dir=asc", "", viewer_auth(), 400},
        {http::verb::get, "/v1/remote/hosts?sort=uptime&dir=asc&dir=desc", "", viewer_auth(), 400},
        {http::verb::get, "/v1/remote/hosts", "{}", viewer_auth(), 400},
        {http::verb::post, "/v1/remote/hosts", "{}", viewer_auth(), 405},
        {http::verb::get, "/v1/clients?x=1", "", viewer_auth(), 400},
        {http::verb::get, "/v1/clients", "", product, 401},
        {http::verb::get, "/v1/remote/sessions", "", product, 401},
        {http::verb::get, "/v1/remote/recent?x", "", viewer_auth(), 400},
        {http::verb::put, "/v1/remote/favourites/host-9", "", viewer_auth(), 404},
        {http::verb::put, "/v1/remote/favourites/host-1", "{}", viewer_auth(), 400},
        {http::verb::post, "/v1/remote/favourites/host-1", "", viewer_auth(), 405},
        {http::verb::get, "/v1/remote/alerts?clientId=a&clientId=b", "", viewer_auth(), 400},
        {http::verb::post, "/v1/remote/alerts/read-all", R"({"a":1})", viewer_auth(), 400},
        {http::verb::post, "/v1/remote/alerts/a9/read", "{}", viewer_auth(), 404},
        {http::verb::post, "/v1/remote/alerts/a9/dismiss", "{}", viewer_auth(), 404},
        {http::verb::post, "/v1/remote/alerts/a9/read", R"({"a":1})", viewer_auth(), 400},
        {http::verb::post, "/v1/remote/alerts/a9/read", "{}", product, 401},
        {http::verb::post, "/v1/remote/alerts/a9/dismiss", "{}", bearer_only, 400},
        {http::verb::get, "/v1/remote/alerts/a9/read", "", viewer_auth(), 405},
        {http::verb::get, "/v1/remote/search/users?q=a", "", viewer_auth(), 400},
        {http::verb::get, "/v1/remote/search/users", "", viewer_auth(), 400},
        {http::verb::get, "/v1/remote/search/users?q=ab&x=1", "", viewer_auth(), 400},
        {http::verb::get, "/v1/remote/audit?limit=101", "", viewer_auth(), 400},
        {http::verb::get, "/v1/remote/audit?limit=0", "", viewer_auth(), 400},
        {http::verb::get, "/v1/remote/audit?before=-1", "", viewer_auth(), 400},
        {http::verb::get, "/v1/remote/audit?before=1&before=2", "", viewer_auth(), 400},
        {http::verb::get, "/v1/remote/audit?from=x", "", viewer_auth(), 400},
        {http::verb::get, "/v1/remote/audit", "", product, 401},
        {http::verb::post, "/v1/remote/audit/verify", R"({"a":1})", viewer_auth(), 400},
        {http::verb::post, "/v1/remote/audit/verify", "{}", product, 401},
        {http::verb::get, "/v1/remote/sessions/nosuch/report", "", viewer_auth(), 404},
        {http::verb::get, "/v1/remote/sessions/nosuch/report?x=1", "", viewer_auth(), 400},
    };
    for (const Case& c : cases) {
        const auto a = client.call(c.method, c.target, c.body, c.headers);
        EXPECT_EQ(a.status, c.status) << c.target << " " << c.body;
        // Each refusal must be JSON with a message, whatever its status.
        auto v = json::from_text<json::Value>(a.body);
        EXPECT_TRUE(v && v->find("message") != nullptr) << c.target << ": " << a.body;
    }
    // Neither the PUT for the unknown host-9 nor the one for host-1 with a body left a favourite
    // behind.
    EXPECT_EQ(get("/v1/remote/favourites"), json::Value(json::Array{}));
}

}  // namespace
}  // namespace velmora::devserver
