// Requests the development server's Host and session routes refuse: each row
// changes one thing of a well-formed request and names the answer it must get.

#include <gtest/gtest.h>

#include "remote_api_support.hpp"

namespace velmora::devserver {
namespace {

struct BadRequest {
    const char* name;
    http::verb method;
    std::string target;
    std::string body;
    HeaderList headers;
    unsigned status;
};

HeaderList plus(HeaderList headers, std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return headers;
}

std::vector<BadRequest> bad_requests() {
    using http::verb;
    const std::string wait = host_path("/wait?seen=0");
    const std::string events = host_path("/sessions/s-1/events");
    const std::string beat = host_path("/heartbeat");
    const std::string inventory = host_path("/inventory");
    const std::string end = "/v1/remote/sessions/session-1/end";
    const auto event = [&](const char* key, const char* raw) { return with_member(kEventBody, key, raw); };
    const auto heartbeat = [&](const char* key, const char* raw) { return with_member(kHeartbeatBody, key, raw); };
    const auto record = [&](const char* key, const char* raw) { return with_member(kInventoryBody, key, raw); };
    return {
        // The long poll.
        {"wait without credentials", verb::get, wait, {}, {}, 401},
        {"wait without the secret", verb::get, wait, {}, {{"X-Tenant-Id", "tenant-1"}}, 401},
        {"wait with a wrong secret", verb::get, wait, {}, host_auth("host-secret-wrong"), 401},
        {"wait of another tenant", verb::get, wait, {}, host_auth(testing::kHostSecret, "tenant-2"), 401},
        {"wait of an unknown Host", verb::get, host_path("/wait?seen=0", "host-2"), {}, host_auth(), 401},
        {"wait with a control character in the Host id", verb::get, host_path("/wait?seen=0", "host%01"), {},
         host_auth(), 400},
        {"wait without seen", verb::get, host_path("/wait"), {}, host_auth(), 400},
        {"wait with seen that is no number", verb::get, host_path("/wait?seen=x"), {}, host_auth(), 400},
        {"wait with seen below -1", verb::get, host_path("/wait?seen=-2"), {}, host_auth(), 400},
        {"wait with a leading zero", verb::get, host_path("/wait?seen=01"), {}, host_auth(), 400},
        {"wait with seen beyond 64 bits", verb::get, host_path("/wait?seen=9223372036854775808"), {}, host_auth(), 400},
        {"wait with another parameter", verb::get, host_path("/wait?seen=0&x=1"), {}, host_auth(), 400},
        {"wait with a body", verb::get, wait, "{}", host_auth(), 400},
        {"wait posted", verb::post, wait, {}, host_auth(), 405},
        // Session events.
        {"event with a wrong secret", verb::post, events, kEventBody, host_auth("nope"), 401},
        {"event as text", verb::post, events, kEventBody, plus(host_auth(), "Content-Type", "text/plain"), 415},
        {"event that is no JSON", verb::post, events, "{kind}", host_auth(), 400},
        {"event in array form", verb::post, events, R"(["session.started","x"])", host_auth(), 400},
        {"event without detail", verb::post, events, event("detail", ""), host_auth(), 400},
        {"event with a detail that is no text", verb::post, events, event("detail", "7"), host_auth(), 400},
        {"event with another member", verb::post, events, event("level", R"("info")"), host_auth(), 400},
        {"event of an undotted kind", verb::post, events, event("kind", R"("started")"), host_auth(), 400},
        {"event of an upper-case kind", verb::post, events, event("kind", R"("Session.Started")"), host_auth(), 400},
        {"event dropped a negative time ago", verb::post, events, event("droppedSecondsAgo", "-1"), host_auth(), 400},
        {"event with a too long detail", verb::post, events,
         event("detail", ("\"" + std::string(16385, 'd') + "\"").c_str()), host_auth(), 400},
        {"event with a control character in the session id", verb::post, host_path("/sessions/s%0a1/events"),
         kEventBody, host_auth(), 400},
        {"event fetched", verb::get, events, {}, host_auth(), 405},
        // Heartbeats.
        {"heartbeat without credentials", verb::post, beat, kHeartbeatBody, {}, 401},
        {"heartbeat without vitals", verb::post, beat, heartbeat("vitals", ""), host_auth(), 400},
        {"heartbeat with a processor load above 255", verb::post, beat,
         heartbeat("vitals", R"({"cpuPercent":256})"), host_auth(), 400},
        {"heartbeat with another vital", verb::post, beat, heartbeat("vitals", R"({"disk":1})"), host_auth(), 400},
        {"heartbeat with screens that are no list", verb::post, beat, heartbeat("screens", R"("Screen 1")"),
         host_auth(), 400},
        {"heartbeat with an empty encoder", verb::post, beat, heartbeat("encoder", R"("")"), host_auth(), 400},
        {"heartbeat with another member", verb::post, beat, heartbeat("policy", "null"), host_auth(), 400},
        {"heartbeat without windowsSessions", verb::post, beat, heartbeat("windowsSessions", ""), host_auth(), 400},
        {"heartbeat without updateRing", verb::post, beat, heartbeat("updateRing", ""), host_auth(), 400},
        {"heartbeat without hostVersion", verb::post, beat, heartbeat("hostVersion", ""), host_auth(), 400},
        {"heartbeat of another layout", verb::post, beat, heartbeat("hostLayout", R"("newer")"), host_auth(), 400},
        {"heartbeat with a session without its epoch", verb::post, beat,
         heartbeat("windowsSessions", R"([{"id":1,"name":"a","screen":true}])"), host_auth(), 400},
        {"heartbeat with capabilities out of order", verb::post, beat,
         heartbeat("capabilities", R"(["power","scriptJobs","resume"])"), host_auth(), 400},
        {"heartbeat with fix steps before the tools", verb::post, beat,
         heartbeat("capabilities", R"(["fixSteps","tools","resume"])"), host_auth(), 400},
        {"heartbeat with a capability twice", verb::post, beat,
         heartbeat("capabilities", R"(["power","power","resume"])"), host_auth(), 400},
        {"heartbeat with both sign-in screen forms", verb::post, beat,
         heartbeat("capabilities", R"(["signinScreen","signinScreenOff","resume"])"), host_auth(), 400},
        {"heartbeat with an unknown capability", verb::post, beat,
         heartbeat("capabilities", R"(["teleport","resume"])"), host_auth(), 400},
        {"heartbeat without resume last", verb::post, beat, heartbeat("capabilities", R"(["power"])"), host_auth(),
         400},
        // Support codes and the key query.
        {"code without credentials", verb::post, host_path("/code"), R"({"codeTarget":{"id":1,"epoch":"a"}})", {}, 401},
        {"code without a target", verb::post, host_path("/code"), "{}", host_auth(), 400},
        {"code with a target that is no object", verb::post, host_path("/code"), R"({"codeTarget":[1,"x"]})",
         host_auth(), 400},
        {"code with a short epoch", verb::post, host_path("/code"), R"({"codeTarget":{"id":1,"epoch":"ab"}})",
         host_auth(), 400},
        {"code with another member", verb::post, host_path("/code"),
         R"({"codeTarget":{"id":1,"epoch":")" + std::string(64, 'a') + R"("},"x":1})", host_auth(), 400},
        {"code fetched", verb::get, host_path("/code"), {}, host_auth(), 405},
        {"key without credentials", verb::get, host_path("/key"), {}, {}, 401},
        {"key with a wrong secret", verb::get, host_path("/key"), {}, host_auth("nope"), 403},
        {"key of an unknown Host", verb::get, host_path("/key", "host-2"), {}, host_auth(), 404},
        {"key posted without its proof", verb::post, host_path("/key"), "{}", host_auth(), 400},
        // Inventory uploads.
        {"inventory with a wrong secret", verb::post, inventory, kInventoryBody, host_auth("nope"), 401},
        {"inventory without a required member", verb::post, inventory, record("firewall", ""), host_auth(), 400},
        {"inventory without a null member", verb::post, inventory, record("machineName", ""), host_auth(), 400},
        {"inventory of another version", verb::post, inventory, record("version", "2"), host_auth(), 400},
        {"inventory with an unknown member", verb::post, inventory, record("owner", R"("x")"), host_auth(), 400},
        {"inventory with a text as a number", verb::post, inventory, record("collectedAt", R"("now")"), host_auth(),
         400},
        {"inventory with safe mode written as false", verb::post, inventory, record("safeMode", "false"), host_auth(),
         400},
        {"inventory with updates without a status", verb::post, inventory, record("updates", "{}"), host_auth(), 400},
        {"inventory that is a list", verb::post, inventory, "[]", host_auth(), 400},
        {"inventory with unsorted keys", verb::post, inventory, R"({"version":1,)" + kInventoryBody.substr(1, kInventoryBody.find(R"(,"version")") - 1) + R"(,"wake":[]})",
         host_auth(), 400},
        {"inventory with a disk size as text", verb::post, inventory,
         record("disks", R"([{"drive":"C:","freeBytes":1,"label":null,"totalBytes":"big"}])"), host_auth(), 400},
        {"inventory with a disk without its label", verb::post, inventory,
         record("disks", R"([{"drive":"C:","freeBytes":1,"totalBytes":2}])"), host_auth(), 400},
        {"inventory with an unknown nested member", verb::post, inventory,
         record("os", R"({"build":null,"edition":null,"kernel":"6","version":null})"), host_auth(), 400},
        {"inventory with an address that is a number", verb::post, inventory, record("privateIps", "[1]"), host_auth(),
         400},
        {"inventory with an unknown update status", verb::post, inventory,
         record("updates", R"({"checkedAt":null,"missing":null,"status":"later","titles":[]})"), host_auth(), 400},
        {"inventory with a firewall profile without its state", verb::post, inventory,
         record("firewall", R"({"profiles":[{"name":"Domain"}],"status":"ok"})"), host_auth(), 400},
        {"inventory with a negative wake prefix", verb::post, inventory,
         record("wake", R"([{"ipv4":"10.0.0.5","mac":"AA-BB-CC-DD-EE-FF","prefix":-1}])"), host_auth(), 400},
        {"inventory of another platform", verb::post, inventory, record("platform", R"("linux")"), host_auth(), 400},
        {"inventory with a permission neither granted nor denied", verb::post, inventory,
         record("permissions", R"({"accessibility":"granted","screenRecording":"maybe"})"), host_auth(), 400},
        {"inventory with a permission missing", verb::post, inventory,
         record("permissions", R"({"screenRecording":"denied"})"), host_auth(), 400},

        // Ending a session.
        {"end without the product header", verb::post, end, "{}", {{"Authorization", "Bearer viewer-token-0123456789"}},
         400},
        {"end without a bearer", verb::post, end, "{}", {{"X-Tarnis", "1"}}, 401},
        {"end with an unknown token", verb::post, end, "{}", viewer_auth("viewer-token-wrong"), 401},
        {"end with a Host's credentials", verb::post, end, "{}", plus(host_auth(), "X-Tarnis", "1"), 401},
        {"end with members", verb::post, end, R"({"reason":"x"})", viewer_auth(), 400},
        {"end with no body", verb::post, end, {}, viewer_auth(), 400},
        {"end of an unknown session", verb::post, "/v1/remote/sessions/session-9/end", "{}", viewer_auth(), 404},
        {"end of another Viewer's session", verb::post, "/v1/remote/sessions/session-2/end", "{}", viewer_auth(), 403},
        {"end fetched", verb::get, end, {}, viewer_auth(), 405},
    };
}

TEST(RemoteApiRefusals, EachBadRequestGetsItsStatusAndAJsonMessage) {
    auto server = testing::start_devserver(testing::with_hooks());
    server->accounts().bind_session("session-1", std::string(testing::kViewerUser), "tenant-1", "host-1");
    server->accounts().bind_session("session-2", "someone-else", "tenant-1", "host-1");
    RemoteApiClient client(server->origin());
    for (const BadRequest& bad : bad_requests()) {
        SCOPED_TRACE(bad.name);
        auto answer = client.call(bad.method, bad.target, bad.body, bad.headers);
        EXPECT_EQ(answer.status, bad.status) << answer.body;
        auto body = json::from_text<json::Value>(answer.body);
        ASSERT_TRUE(body && body->find("message") && body->find("message")->is_string()) << answer.body;
    }
    // Nothing refused was kept.
    auto records = server->host_records("tenant-1", "host-1");
    EXPECT_TRUE(records->events.empty());
    EXPECT_TRUE(records->heartbeats.empty());
    EXPECT_TRUE(records->inventories.empty());
    EXPECT_TRUE(server->ended_sessions()->empty());
}

}  // namespace
}  // namespace velmora::devserver
