// Client policies and the organisation's settings on the development server over HTTPS: strict
// requests, a policy change that the Host's next heartbeat carries signed, command settings that
// refuse to overwrite another administrator's, the emergency stop and resume, removing a client
// with its PCs, and the checks of the Microsoft, AI and out-of-contact settings.

#include <gtest/gtest.h>

#include "engine/core/base64.hpp"
#include "engine/security/envelope.hpp"
#include "support/devserver.hpp"
#include "tests/tools/remote_api_support.hpp"

namespace velmora::devserver {
namespace {

using testing::kHostId;
using testing::kTenantId;

// GoogleTest builds a new fixture object for each test, so each one starts its own server and
// client. A step-up, a removed client or a saved secret in one test is therefore not there in the
// next.
class PolicyRoutesTest : public ::testing::Test {
protected:
    // Signs the request in as the viewer and returns the raw answer without checking it, so a test
    // can expect a refusal and read its status and body.
    testing::HttpAnswer call(http::verb method, const std::string& target, const std::string& body = {}) {
        return client.call(method, target, body, viewer_auth());
    }
    // For calls that must succeed. The status check is an EXPECT, so a wrong status is reported
    // and the test goes on; a body that does not parse comes back as a null value. Callers that
    // dereference find() on the result rely on the member being there.
    json::Value ok(http::verb method, const std::string& target, const std::string& body = {}) {
        const auto a = call(method, target, body);
        EXPECT_EQ(a.status, 200u) << target << ": " << a.body;
        auto v = json::from_text<json::Value>(a.body);
        return v ? *v : json::Value();
    }
    // The policy the Host's next heartbeat carries, opened with the server's issuer key.
    security::Policy host_policy() {
        // This is a real heartbeat under the Host's own headers, not the viewer's, so the policy
        // is read as the server gives it at that moment. A test calls this again after each change
        // it wants to see from the Host's side.
        const auto a = client.call(http::verb::post, host_path("/heartbeat"), kHeartbeatBody, host_auth());
        EXPECT_EQ(a.status, 200u) << a.body;
        const auto v = json::from_text<json::Value>(a.body);
        const json::Value* p = v ? v->find("policy") : nullptr;
        // The policy travels as one string holding the signed envelope. Without this guard a
        // missing member would be dereferenced below; the default policy returned instead lets the
        // test go on after the failure is recorded.
        if (p == nullptr || !p->is_string()) {
            ADD_FAILURE() << a.body;
            return {};
        }
        // Opening with the server's issuer key is the signature check itself: a policy that this
        // key cannot open fails here, before a field is compared. The error chain is streamed when
        // the check fails, as GoogleTest skips the message on success.
        auto opened = security::open_signed_policy(*p->as_string(), server->signer().issuer_key());
        EXPECT_TRUE(opened) << opened.error().chain();
        return opened ? *opened : security::Policy{};
    }
    // Finds one client in the list the console sees. The match is returned by value because the
    // parsed list is local and ends with this call. An id that is not listed gives a null value,
    // which the removal test checks with is_null().
    json::Value listed(const std::string& id) {
        const json::Value all = ok(http::verb::get, "/v1/clients");
        for (const json::Value& c : *all.as_array())
            if (const json::Value* i = c.find("id"); i != nullptr && *i == json::Value(id)) return c;
        return json::Value();
    }

    // Must stay declared before the client: members are initialised in declaration order and the
    // client's initialiser reads the server's origin. Destruction runs in reverse, so the client
    // goes before the server it talks to.
    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
};

TEST_F(PolicyRoutesTest, TakeOnlyStrictRequestsAndChangesBehindAStepUp) {
    // Keeps just the first of the viewer's headers. With it alone the answer is 400, while the
    // X-Tarnis header without a token gives 401, so the two missing parts are told apart by
    // status.
    const HeaderList token_only = {viewer_auth().front()};
    // A well-formed body that the later rows alter one member at a time, so that each 400 has a
    // single cause.
    const std::string caps = R"({"mode":"AskFirst","permissions":3,"relayOnly":false,"passwordOff":false,"restart":true})";
    struct Row {
        http::verb method;
        std::string path, body;
        HeaderList headers;
        unsigned status;
    };
    // Well-formed changes to client-1 and the stop get 403 here, since no step-up has been
    // confirmed. Malformed reads and malformed new clients get 400: a query or a body on a GET
    // that takes none, an unknown mode, a name with a leading space, an extra member.
    const Row before_step_up[] = {
        {http::verb::get, "/v1/remote/ai", "", token_only, 400},
        {http::verb::get, "/v1/remote/ai", "", {{"X-Tarnis", "1"}}, 401},
        {http::verb::get, "/v1/remote/host-cleanup?all=1", "", viewer_auth(), 400},
        {http::verb::get, "/v1/identity/microsoft", "{}", viewer_auth(), 400},
        {http::verb::put, "/v1/clients/client-1/capabilities", caps, viewer_auth(), 403},
        {http::verb::put, "/v1/clients/client-1/commands", R"({"allowed":false})", viewer_auth(), 403},
        {http::verb::post, "/v1/remote/stop", R"({"clientId":null})", viewer_auth(), 403},
        {http::verb::post, "/v1/clients", R"({"name":"Acme","mode":"Off"})", viewer_auth(), 400},
        {http::verb::post, "/v1/clients", R"({"name":" Acme","mode":"AskFirst"})", viewer_auth(), 400},
        {http::verb::post, "/v1/clients", R"({"name":"Acme","mode":"AskFirst","x":1})", viewer_auth(), 400},
    };
    for (const Row& row : before_step_up) {
        const auto a = client.call(row.method, row.path, row.body, row.headers);
        EXPECT_EQ(a.status, row.status) << row.path << " " << row.body << ": " << a.body;
    }
    // The status 403 alone does not say what to do next; the error code tells the console that a
    // step-up is what is missing.
    EXPECT_EQ(member_text(call(http::verb::put, "/v1/clients/client-1/capabilities", caps).body, "error"), "step_up_required");

    // One confirmation covers the whole table below, whose rows use the same viewer headers. It
    // has to come after the first table, whose 403 rows depend on it not having happened.
    confirm_step_up(client, viewer_auth());
    // With the step-up done, what remains is the check of the request itself: 404 for an unknown
    // client, 400 for a bad body. Permissions 2 lacks the lowest bit that 3 and 131 both have, and
    // 256 no longer fits in eight bits. The last row is the one that succeeds, so no refused row
    // runs on a stopped client.
    const Row after_step_up[] = {
        {http::verb::put, "/v1/clients/nobody/capabilities", caps, viewer_auth(), 404},
        {http::verb::put, "/v1/clients/client-1/capabilities", with_member(caps, "permissions", "2"), viewer_auth(), 400},
        {http::verb::put, "/v1/clients/client-1/capabilities", with_member(caps, "permissions", "256"), viewer_auth(), 400},
        {http::verb::put, "/v1/clients/client-1/capabilities", with_member(caps, "mode", R"("Sometimes")"), viewer_auth(), 400},
        {http::verb::put, "/v1/clients/client-1/capabilities", with_member(caps, "relayOnly", ""), viewer_auth(), 400},
        {http::verb::put, "/v1/clients/client-1/capabilities", with_member(caps, "extra", "1"), viewer_auth(), 400},
        // The sign-in screen needs unattended access.
        {http::verb::put, "/v1/clients/client-1/capabilities", with_member(caps, "signinScreen", "true"), viewer_auth(), 400},
        {http::verb::put, "/v1/clients/client-1/commands", "{}", viewer_auth(), 400},
        {http::verb::put, "/v1/clients/client-1/commands", R"({"notice":"loud"})", viewer_auth(), 400},
        {http::verb::post, "/v1/clients/client-1/resume", R"({"now":true})", viewer_auth(), 400},
        {http::verb::post, "/v1/remote/stop", R"({"clientId":"nobody"})", viewer_auth(), 404},
        {http::verb::post, "/v1/remote/stop", "{}", viewer_auth(), 200},
    };
    for (const Row& row : after_step_up) {
        const auto a = client.call(row.method, row.path, row.body, row.headers);
        EXPECT_EQ(a.status, row.status) << row.path << " " << row.body << ": " << a.body;
    }
}

TEST_F(PolicyRoutesTest, APolicyChangeReachesTheHostSignedAndTheCommandSettingsKeepAnotherAdministratorsChange) {
    // Read before the save so the later check is relative: the test needs the revision to rise by
    // one, whatever number the server starts from.
    const std::uint64_t revision = listed("client-1").find("policyVersion")->as_u64().value_or(0);
    confirm_step_up(client, viewer_auth());
    // Permissions 131 is 128 + 2 + 1, listed below as SigninScreen, Input and View. The member
    // "expected" holds the command settings the administrator last saw; it matches what is stored,
    // so the new notice is saved together with the capabilities.
    const json::Value saved = ok(http::verb::put, "/v1/clients/client-1/capabilities",
                                 R"({"mode":"Unattended","permissions":131,"relayOnly":true,"passwordOff":true,"restart":false,)"
                                 R"("signinScreen":true,"commands":{"notice":"always","expected":{"allowed":true,"notice":"auto"}}})");
    EXPECT_EQ(member_text(json::to_text(saved), "permissions"), "View,Input,SigninScreen");
    EXPECT_EQ(member_text(json::to_text(saved), "commandNotice"), "always");
    // The request says "restart":false and the list answers with the opposite sense, restartOff
    // true.
    EXPECT_EQ(*saved.find("restartOff"), json::Value(true));

    const security::Policy p = host_policy();
    EXPECT_EQ(p.tenant_id, kTenantId);
    EXPECT_EQ(p.host_id, kHostId);
    EXPECT_EQ(p.client_id, "client-1");
    EXPECT_EQ(p.mode, "Unattended");
    EXPECT_EQ(p.permissions, 131u);
    EXPECT_FALSE(p.stopped);
    // Capabilities and command settings were saved in one request, and the revision moves by one
    // step.
    EXPECT_EQ(p.revision, revision + 1);
    const json::Value hosts = ok(http::verb::get, "/v1/remote/hosts");
    EXPECT_EQ(*hosts.as_array()->front().find("signinScreenAllowed"), json::Value(true));

    // Another administrator's view of the command settings is out of date: nothing changes.
    const auto stale = call(http::verb::put, "/v1/clients/client-1/commands",
                            R"({"allowed":false,"expected":{"allowed":true,"notice":"auto"}})");
    // The save above left the notice at "always", but this request still expects "auto". The
    // mismatch gives 409 although the requested change itself is well formed.
    EXPECT_EQ(stale.status, 409u) << stale.body;
    EXPECT_EQ(member_text(stale.body, "error"), "command_settings_changed");
    // Here the capabilities half would be valid alone, but the expected notice "never" does not
    // match the stored "always". The whole request must be refused: the checks below find the mode
    // still Unattended and commands still allowed.
    const auto stale_both = call(http::verb::put, "/v1/clients/client-1/capabilities",
                                 R"({"mode":"AskFirst","permissions":1,"relayOnly":false,"passwordOff":false,"restart":true,)"
                                 R"("commands":{"allowed":false,"expected":{"allowed":true,"notice":"never"}}})");
    EXPECT_EQ(stale_both.status, 409u) << stale_both.body;
    const json::Value now = listed("client-1");
    EXPECT_EQ(*now.find("commandsAllowed"), json::Value(true));
    EXPECT_EQ(member_text(json::to_text(now), "mode"), "Unattended");
    // The same change as the stale one, now with the stored notice "always" as expected, goes
    // through.
    ok(http::verb::put, "/v1/clients/client-1/commands", R"({"allowed":false,"expected":{"allowed":true,"notice":"always"}})");
    EXPECT_EQ(*listed("client-1").find("commandsAllowed"), json::Value(false));

    // Turning the organisation's sign-in screen access off takes it from the client and its Host.
    EXPECT_EQ(*ok(http::verb::put, "/v1/remote/signin-screen-settings", R"({"enabled":false})").find("enabled"), json::Value(false));
    // Taking the sign-in screen bit away leaves 131 - 128 = 3, and the Host sees it in its next
    // signed policy without a save on the client itself.
    EXPECT_EQ(host_policy().permissions, 3u);
    EXPECT_EQ(member_text(json::to_text(listed("client-1")), "permissions"), "View,Input");
    // Enabling the organisation's setting is one step and giving the permission to clients is
    // another: client-1 is counted as eligible first, and after the separate call its Host's
    // policy is back at 3 + 128 = 131.
    ok(http::verb::put, "/v1/remote/signin-screen-settings", R"({"enabled":true})");
    const json::Value eligible = ok(http::verb::get, "/v1/remote/signin-screen-settings");
    EXPECT_EQ(eligible.find("eligibleClients")->as_u64(), 1u);
    EXPECT_EQ(ok(http::verb::post, "/v1/remote/signin-screen-settings/enable-elevate-clients", "{}").find("count")->as_u64(), 1u);
    EXPECT_EQ(host_policy().permissions, 131u);

    // The emergency stop for all clients, then the resume of this one.
    EXPECT_EQ(ok(http::verb::post, "/v1/remote/stop", R"({"clientId":null})").find("stopped")->as_u64(), 1u);
    // The stop is checked on both sides, in the Host's signed policy and in the console's list.
    // The resume afterwards must clear the flag for the Host too.
    EXPECT_TRUE(host_policy().stopped);
    EXPECT_EQ(*listed("client-1").find("stopped"), json::Value(true));
    ok(http::verb::post, "/v1/clients/client-1/resume", "{}");
    EXPECT_FALSE(host_policy().stopped);
}

TEST_F(PolicyRoutesTest, TheEmergencyStopEndsTheClientsLiveSessionsOnItsHost) {
    server->accounts().set_host_key(kTenantId, kHostId, base64::encode(std::string(32, 'h')));
    // The base64 text is pasted straight into the JSON; its alphabet has no quote or backslash, so
    // it needs no escaping.
    const auto made = client.call(http::verb::post, "/v1/test/sessions",
                                  R"({"tenantId":"tenant-1","hostId":"host-1","user":"technician","viewerKey":")" +
                                      base64::encode(std::string(32, 'v')) + R"(","permissions":3})");
    // An ASSERT, because the lines below dereference the parsed answer.
    ASSERT_EQ(made.status, 200u) << made.body;
    const auto answer = json::from_text<json::Value>(made.body);
    const std::string id = member_text(json::to_text(*answer->find("session")), "id");
    // An empty id would make the next check meaningless: find("") matches at position 0 in any
    // text, so the session would seem to be offered.
    ASSERT_FALSE(id.empty()) << made.body;
    const auto beat = [&] { return client.call(http::verb::post, host_path("/heartbeat"), kHeartbeatBody, host_auth()).body; };
    // The session must be seen in a heartbeat before the stop; otherwise its absence afterwards
    // would prove nothing.
    EXPECT_NE(beat().find(id), std::string::npos);
    confirm_step_up(client, viewer_auth());
    ok(http::verb::post, "/v1/remote/stop", R"({"clientId":"client-1"})");
    const std::string after = beat();
    // The very next heartbeat after the stop must no longer name the session. The policy check
    // below sends one more heartbeat of its own.
    EXPECT_EQ(after.find(id), std::string::npos) << after;
    EXPECT_TRUE(host_policy().stopped);
}

TEST_F(PolicyRoutesTest, AClientIsCreatedListedAndRemovedWithItsPcs) {
    // Creating a client succeeds before any step-up is confirmed in this test; the removals below
    // come after one.
    const auto created = call(http::verb::post, "/v1/clients", R"({"name":"Harbour Street Dental","mode":"AskFirst"})");
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string id = member_text(created.body, "id");
    EXPECT_EQ(member_text(json::to_text(listed(id)), "mode"), "AskFirst");
    // The name alone decides the conflict: the second request differs in mode and is still
    // refused.
    EXPECT_EQ(call(http::verb::post, "/v1/clients", R"({"name":"Harbour Street Dental","mode":"Unattended"})").status, 409u);

    confirm_step_up(client, viewer_auth());
    // The new client has no PCs, so nothing is revoked. Removing client-1 below revokes one Host.
    EXPECT_EQ(ok(http::verb::delete_, "/v1/clients/" + id).find("revokedHosts")->as_u64(), 0u);
    EXPECT_TRUE(listed(id).is_null());
    EXPECT_EQ(ok(http::verb::delete_, "/v1/clients/client-1").find("revokedHosts")->as_u64(), 1u);
    EXPECT_TRUE(listed("client-1").is_null());
    // Removal reaches the Host's own credentials: the same headers that other tests use for a
    // heartbeat now get 401. A second removal of the client finds nothing and gets 404.
    EXPECT_EQ(client.call(http::verb::post, host_path("/heartbeat"), kHeartbeatBody, host_auth()).status, 401u);
    EXPECT_EQ(call(http::verb::delete_, "/v1/clients/client-1").status, 404u);
}

TEST_F(PolicyRoutesTest, TheOrganisationSettingsAreCheckedAndKeepTheirSecretsHidden) {
    const std::string guid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // A null clientSecret means "keep the saved one", so the same body is refused while none is
    // saved and accepted once one is.
    const std::string ms = R"({"enabled":true,"directoryId":")" + guid + R"(","clientId":")" + guid + R"(","clientSecret":null})";
    const std::string ai = R"({"enabled":true,"provider":"openai","model":"gpt-x","endpoint":null,"includeChat":false,"apiKey":"sk-1234"})";
    struct Row {
        http::verb method;
        std::string path, body;
        unsigned status;
    };
    // The rows run in order on one server and build on each other. The Microsoft secret and the AI
    // key must be saved by a full request before a null one is accepted. The malformed directoryId
    // is one character short in its last group, 11 instead of 12. For host clean-up, alertDays
    // without unattendedAlertDays is refused, and the two together are accepted.
    const Row rows[] = {
        {http::verb::put, "/v1/identity/microsoft", ms, 400},  // no secret saved yet
        {http::verb::put, "/v1/identity/microsoft", with_member(with_member(ms, "directoryId", R"("0f8fad5b-d9cb-469f-a165-70867728950")"), "clientSecret", R"("s")"), 400},
        {http::verb::put, "/v1/identity/microsoft", with_member(ms, "clientSecret", R"("secret-value-wxyz")"), 200},
        {http::verb::put, "/v1/identity/microsoft", ms, 200},  // the saved secret kept
        {http::verb::put, "/v1/remote/ai", with_member(ai, "provider", R"("other")"), 400},
        {http::verb::put, "/v1/remote/ai", with_member(ai, "model", R"("bad model")"), 400},
        {http::verb::put, "/v1/remote/ai", with_member(ai, "model", R"("")"), 400},
        {http::verb::put, "/v1/remote/ai", with_member(ai, "endpoint", R"("https://llm.example.com/v1?k=1")"), 400},
        {http::verb::put, "/v1/remote/ai", with_member(ai, "endpoint", R"("http://llm.example.com")"), 400},
        {http::verb::put, "/v1/remote/ai", with_member(ai, "apiKey", "null"), 400},
        {http::verb::put, "/v1/remote/ai", ai, 200},
        // Another endpoint without the key again.
        {http::verb::put, "/v1/remote/ai", with_member(with_member(ai, "endpoint", R"("https://llm.example.com/v1")"), "apiKey", "null"), 400},
        {http::verb::put, "/v1/remote/ai", with_member(ai, "apiKey", "null"), 200},
        {http::verb::post, "/v1/remote/ai/test", with_member(ai, "apiKey", "null"), 200},
        {http::verb::put, "/v1/remote/host-cleanup", R"({"enabled":true,"days":6})", 400},
        {http::verb::put, "/v1/remote/host-cleanup", R"({"enabled":true,"days":366})", 400},
        {http::verb::put, "/v1/remote/host-cleanup", R"({"enabled":true,"days":30,"alertDays":3})", 400},
        {http::verb::put, "/v1/remote/host-cleanup", R"({"enabled":true,"days":30,"alertDays":3,"unattendedAlertDays":400})", 400},
        {http::verb::put, "/v1/remote/host-cleanup", R"({"enabled":true,"days":30,"alertDays":3,"unattendedAlertDays":1})", 200},
    };
    for (const Row& row : rows) {
        const auto a = call(row.method, row.path, row.body);
        EXPECT_EQ(a.status, row.status) << row.path << " " << row.body << ": " << a.body;
    }
    const auto microsoft = call(http::verb::get, "/v1/identity/microsoft");
    // The saved secret was "secret-value-wxyz". Its beginning must not appear anywhere in the
    // answer, while the hint shows the last four characters; the AI key "sk-1234" is treated the
    // same way, with the hint "1234".
    EXPECT_EQ(microsoft.body.find("secret-value"), std::string::npos);
    EXPECT_EQ(member_text(microsoft.body, "secretHint"), "wxyz");
    const auto assistant = call(http::verb::get, "/v1/remote/ai");
    EXPECT_EQ(assistant.body.find("sk-1234"), std::string::npos);
    EXPECT_EQ(member_text(assistant.body, "keyHint"), "1234");
    // The endpoint was saved as null, and the answer names the one used for the chosen provider.
    EXPECT_EQ(member_text(assistant.body, "endpoint"), "https://api.openai.com/v1");
    const json::Value cleanup = ok(http::verb::get, "/v1/remote/host-cleanup");
    EXPECT_EQ(cleanup.find("days")->as_u64(), 30u);
    // The unattended limit of 1 day is below the general alertDays of 3, so neither has to be the
    // larger.
    EXPECT_EQ(cleanup.find("unattendedAlertDays")->as_u64(), 1u);
    EXPECT_TRUE(cleanup.find("outOfContact")->is_array());
}

}  // namespace
}  // namespace velmora::devserver
