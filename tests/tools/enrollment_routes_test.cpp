// The console's enrolment routes of the development server: what an enrolment, a deployment key
// and a one-time Mac token answer, that each enrols Hosts through the Host's own enrolment route
// onto the one Host record as its limits say, the deployment key list and its revocation, the
// enrolment settings, the PCs set aside, and the refusals of anything else.

#include <gtest/gtest.h>

#include "engine/core/hex.hpp"
#include "support/devserver.hpp"
#include "tests/engine/transport/static_keys.hpp"
#include "tests/tools/remote_api_support.hpp"

namespace velmora::devserver {
namespace {

// Drives the server's enrolment routes over HTTP, as a console technician and as a Host in turn. A
// test makes a token through a console route, spends it at /v1/remote/enroll, then reads the
// result back from the console's lists or the server's account records. The fixture's helpers
// check the console's status on the way, while the Host's posts go without the technician's
// headers. Expiry times are held between clock readings from before and after the request.
std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The organisation's settings as the server answers them, its name with them.
json::Value settings_answer(bool without_code) {
    return json::Value(json::Object{{"organisation", "Development organisation"}, {"withoutCode", without_code}});
}

// GoogleTest builds a new fixture, and so a new server, for each test: several tests rely on an
// empty key list or set-aside list at the start.
class EnrollmentRoad : public ::testing::Test {
protected:
    // Sends the request as the signed-in technician. The status check is an EXPECT, so a wrong
    // status is recorded and the test goes on with whatever came back; a body that is not JSON
    // gives json::Value().
    json::Value call(http::verb method, const std::string& target, const std::string& body = "",
                     unsigned status = 200) {
        const auto a = client.call(method, target, body, viewer_auth());
        EXPECT_EQ(a.status, status) << target << " " << body << ": " << a.body;
        auto v = json::from_text<json::Value>(a.body);
        return v ? *v : json::Value();
    }
    json::Value create(const std::string& body) { return call(http::verb::post, "/v1/remote/enrollments", body); }
    // The Host's own enrolment with a token, as the installed Host sends it, twice: the status of
    // the second, with the answer of the first kept.
    unsigned enroll_twice(const json::Value& token, std::string tenant = "tenant-1") {
        // Built once for both posts, so they carry the same name and public key. A deployment key
        // still counts each post as a use; a new call to enroll_twice makes a new key pair.
        const std::string body = json::to_text(json::Value(json::Object{{"installed", true},
                                                                        {"name", "PC-7"},
                                                                        {"publicKey", transport::test::new_keys().public_key},
                                                                        {"tenantId", tenant},
                                                                        {"token", token}}));
        // Only the body of the first answer is kept, not its status, and the next call overwrites
        // it. A test that needs the first enrolment to have worked looks for hostId in it.
        last_enrolment = client.call(http::verb::post, "/v1/remote/enroll", body).body;
        return client.call(http::verb::post, "/v1/remote/enroll", body).status;
    }
    // Reads the list afresh on each call. json::Value() stands for a key that is not listed, which
    // is how a test sees that a revocation took effect.
    json::Value key_listed(const json::Value& id) {
        const json::Value keys = call(http::verb::get, "/v1/remote/deployment-keys");
        for (const json::Value& k : *keys.as_array())
            if (*k.find("id") == id) return k;
        return json::Value();
    }

    // Must stay above client: members are initialised in the order they are declared, and client's
    // initialiser reads the server's origin.
    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
    std::string last_enrolment;
};

TEST_F(EnrollmentRoad, AnEnrolmentForOnePcEnrolsOneHostOntoTheHostRecord) {
    // Null for both days and maxUses asks for a token for one PC, hence reusable false below.
    const json::Value e = create(R"({"clientId":"client-1","days":null,"maxUses":null})");
    const std::string token = *e.find("token")->as_string();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char c) { return hex::digit_value(c) >= 0; }));
    EXPECT_EQ(*e.find("reusable"), json::Value(false));
    // Present with a null value, unlike platform further down, for which find gives nullptr
    // because the member is absent.
    EXPECT_EQ(*e.find("maxUses"), json::Value());
    EXPECT_EQ(*e.find("clientId"), json::Value("client-1"));
    EXPECT_EQ(*e.find("tenantId"), json::Value("tenant-1"));
    EXPECT_EQ(*e.find("issuerKey"), json::Value(server->signer().issuer_key()));
    EXPECT_EQ(*e.find("pellwin"), json::Value(false));
    EXPECT_TRUE(e.find("expires")->is_string());
    EXPECT_EQ(e.find("platform"), nullptr);

    const auto hosts_before = server->accounts().tenant_hosts("tenant-1").size();
    // The same text as a token of another organisation enrols nothing.
    EXPECT_EQ(enroll_twice(*e.find("token"), "development"), 404u);
    // 409 is the second post meeting a spent token. That the first could still enrol shows the two
    // refused tries under the other organisation did not use the token up.
    EXPECT_EQ(enroll_twice(*e.find("token")), 409u);
    const json::Value enrolled = *json::from_text<json::Value>(last_enrolment);
    ASSERT_NE(enrolled.find("hostId"), nullptr) << last_enrolment;
    EXPECT_EQ(*enrolled.find("clientId"), json::Value("client-1"));
    const auto hosts = server->accounts().tenant_hosts("tenant-1");
    // One more, after four posts: two for the wrong organisation, one that enrolled and its
    // repeat. It is an ASSERT because hosts.back() on an empty list would be undefined.
    ASSERT_EQ(hosts.size(), hosts_before + 1);
    // Relies on tenant_hosts giving the newest Host last.
    EXPECT_EQ(json::Value(hosts.back().first), *enrolled.find("hostId"));
    // The console lists it with the others, and an enrolment for one PC is no deployment key.
    EXPECT_EQ(call(http::verb::get, "/v1/remote/hosts").as_array()->size(), hosts_before + 1);
    EXPECT_EQ(call(http::verb::get, "/v1/remote/deployment-keys"), json::Value(json::Array{}));
}

TEST_F(EnrollmentRoad, ADeploymentKeyEnrolsUpToItsLimitAndIsListedUntilRevoked) {
    const std::uint64_t now = unix_now();
    // Numbers for both days and maxUses make a reusable deployment key in place of a token for one
    // PC.
    const json::Value windows = create(R"({"clientId":"client-1","days":7,"maxUses":3})");
    EXPECT_EQ(*windows.find("reusable"), json::Value(true));
    EXPECT_EQ(*windows.find("maxUses"), json::Value(3));
    const json::Value mac = create(R"({"clientId":"client-1","days":1,"maxUses":5,"platform":"mac"})");
    EXPECT_EQ(*mac.find("platform"), json::Value("mac"));
    EXPECT_EQ(mac.find("tenantId"), nullptr);

    // Each call spends up to two uses: 1 and 2 here, then 3 and a refusal in the next, whose 409
    // is the answer of its second post.
    EXPECT_EQ(enroll_twice(*windows.find("token")), 200u) << "two of three";
    EXPECT_EQ(enroll_twice(*windows.find("token")), 409u) << "the third enrols, the fourth is refused";
    const json::Value listed = key_listed(*windows.find("id"));
    EXPECT_EQ(*listed.find("platform"), json::Value("windows"));
    EXPECT_EQ(*listed.find("clientName"), json::Value("Development client client-1"));
    // The refused fourth post is not counted, so uses stops at maxUses, and 3 of 3 makes the key
    // finished. The Mac key at 0 of 5 is not.
    EXPECT_EQ(*listed.find("uses"), json::Value(3));
    EXPECT_EQ(*listed.find("maxUses"), json::Value(3));
    EXPECT_EQ(*listed.find("finished"), json::Value(true));
    EXPECT_EQ(*listed.find("createdBy"), json::Value("Development Technician"));
    EXPECT_EQ(*listed.find("expires"), *windows.find("expires"));
    // Seven days on from now, to the second.
    const std::string expires = *listed.find("expires")->as_string();
    // Zeroed first, since strptime sets just the fields its format names. It stops after the
    // seconds and accepts whatever text follows them.
    std::tm tm{};
    ASSERT_NE(::strptime(expires.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << expires;
    // timegm takes the fields as UTC; mktime would shift them by the test machine's time zone.
    const auto at = static_cast<std::uint64_t>(::timegm(&tm));
    // The bounds are clock readings from before the key was made and after it was listed, each
    // with 7 * 86400 = 604800 seconds added.
    EXPECT_GE(at, now + 7 * 86400);
    EXPECT_LE(at, unix_now() + 7 * 86400);

    const json::Value mac_listed = key_listed(*mac.find("id"));
    EXPECT_EQ(*mac_listed.find("platform"), json::Value("mac"));
    EXPECT_EQ(*mac_listed.find("uses"), json::Value(0));
    EXPECT_EQ(*mac_listed.find("finished"), json::Value(false));

    const std::string path = "/v1/remote/deployment-keys/" + *mac.find("id")->as_string();
    EXPECT_EQ(call(http::verb::delete_, path), json::Value(json::Object{}));
    EXPECT_EQ(key_listed(*mac.find("id")), json::Value());
    // 410 sets a revoked key apart from one used up, which answers 409, and from a token tried
    // under another organisation, which answers 404.
    EXPECT_EQ(enroll_twice(*mac.find("token")), 410u) << "a revoked key enrols no Host";
    call(http::verb::delete_, path, "", 404);
}

TEST_F(EnrollmentRoad, AKeyOfARemovedClientNamesNone) {
    // The server knows client-7 through the Host assigned to it, so the Host is moved there before
    // the key is made and to client-1 afterwards, which removes the client but leaves the key.
    ASSERT_TRUE(server->set_host_noise("tenant-1", "host-1", HostNoise{transport::test::new_keys().public_key, "client-7"}));
    const json::Value key = create(R"({"clientId":"client-7","days":30,"maxUses":25})");
    ASSERT_TRUE(server->set_host_noise("tenant-1", "host-1", HostNoise{transport::test::new_keys().public_key, "client-1"}));
    const json::Value listed = key_listed(*key.find("id"));
    // Shows the key itself is still listed, so the missing clientName below is not just that of an
    // absent entry.
    ASSERT_TRUE(listed.is_object());
    EXPECT_EQ(listed.find("clientName"), nullptr);
}

TEST_F(EnrollmentRoad, AMacTokenWorksOnceForTenMinutes) {
    const std::uint64_t before = unix_now();
    const json::Value t = call(http::verb::post, "/v1/remote/enrollment-tokens", R"({"clientId":"client-1","platform":"mac"})");
    ASSERT_EQ(t.as_object()->size(), 2u) << json::to_text(t);
    // A number of Unix seconds here, where an enrolment gives its expires as text.
    const std::uint64_t expires = *t.find("expiresAt")->as_u64();
    EXPECT_GE(expires, before + 600);
    EXPECT_LE(expires, unix_now() + 600);
    EXPECT_EQ(t.find("token")->as_string()->size(), 64u);
    EXPECT_EQ(enroll_twice(*t.find("token")), 409u);
    EXPECT_EQ(call(http::verb::get, "/v1/remote/deployment-keys"), json::Value(json::Array{}));
}

TEST_F(EnrollmentRoad, EnrollingWithoutTheCodeIsTheOrganisationsSetting) {
    EXPECT_EQ(call(http::verb::get, "/v1/remote/assignment-settings"), settings_answer(false));
    EXPECT_EQ(call(http::verb::put, "/v1/remote/assignment-settings", R"({"withoutCode":true})"),
              settings_answer(true));
    EXPECT_EQ(call(http::verb::get, "/v1/remote/assignment-settings"), settings_answer(true));
}

TEST_F(EnrollmentRoad, APcSetAsideIsListedUntilItChecksInAgain) {
    EXPECT_EQ(call(http::verb::get, "/v1/remote/hosts/set-aside"), json::Value(json::Array{}));
    const json::Value e = create(R"({"clientId":"client-1","days":null,"maxUses":null})");
    const std::string body = json::to_text(json::Value(json::Object{{"installed", true},
                                                                    {"name", "PC-7"},
                                                                    {"publicKey", transport::test::new_keys().public_key},
                                                                    {"tenantId", "tenant-1"},
                                                                    {"token", *e.find("token")}}));
    const auto enrolled = client.call(http::verb::post, "/v1/remote/enroll", body);
    ASSERT_EQ(enrolled.status, 200u) << enrolled.body;
    const json::Value answer = *json::from_text<json::Value>(enrolled.body);
    const std::string host = *answer.find("hostId")->as_string();
    const std::string credential = *answer.find("credential")->as_string();
    // The last piece closes both the hostId's quote and the object: for a host abc the text is
    // {"tenantId":"tenant-1","hostId":"abc"}.
    const std::string hook = R"({"tenantId":"tenant-1","hostId":")" + host + "\"}";
    ASSERT_EQ(client.call(http::verb::post, "/v1/test/hosts/set-aside", hook).status, 200u);
    EXPECT_EQ(client.call(http::verb::post, "/v1/test/hosts/set-aside", R"({"tenantId":"tenant-1","hostId":"nobody"})").status,
              404u);

    const json::Value aside = call(http::verb::get, "/v1/remote/hosts/set-aside");
    ASSERT_EQ(aside.as_array()->size(), 1u) << json::to_text(aside);
    const json::Value& pc = aside.as_array()->front();
    EXPECT_EQ(*pc.find("id"), json::Value(host));
    EXPECT_EQ(*pc.find("name"), json::Value("PC-7"));
    // Equal is allowed, as both moments can fall on the same clock reading.
    EXPECT_LE(*pc.find("registeredAt")->as_u64(), *pc.find("setAsideAt")->as_u64());
    // Null because this Host has enrolled but not yet sent a heartbeat.
    EXPECT_EQ(*pc.find("lastSeen"), json::Value());

    // Sent with the credential from the enrolment, so it counts as this Host checking in; that
    // takes it off the list with no console request.
    const auto beat = client.call(http::verb::post, host_path("/heartbeat", host), kHeartbeatBody,
                                  host_auth(credential, "tenant-1"));
    ASSERT_EQ(beat.status, 200u) << beat.body;
    EXPECT_EQ(call(http::verb::get, "/v1/remote/hosts/set-aside"), json::Value(json::Array{}));
}

TEST_F(EnrollmentRoad, AnythingElseIsRefusedWithAMessage) {
    // Each row carries its own headers, so the loop uses the client directly: the fixture's call
    // would add the technician's headers to every request.
    struct Case {
        http::verb method;
        std::string target, body;
        HeaderList headers;
        unsigned status;
    };
    // The product header without a sign-in answers 401, a sign-in without the product header 400.
    const HeaderList product = {{"x-tarnis", "1"}};
    const HeaderList bearer_only = {{"authorization", "Bearer " + std::string(testing::kViewerToken)}};
    // An accepted body, from which with_member makes refused ones by one change: it takes the
    // value as JSON text, so a string brings its own quotes, and empty text drops the member.
    const std::string one = R"({"clientId":"client-1","days":null,"maxUses":null})";
    // days and maxUses must be both null or both numbers, so setting one of them in the body above
    // is refused. Numbers out of range (0 or 366 days; 0, 10001 or -1 uses) and "7" as text answer
    // 400 too. The rows for the key nosuch show the order of the checks: a stray body or a missing
    // product header answers 400 before the id is looked up, which alone would give 404.
    const std::vector<Case> cases = {
        {http::verb::post, "/v1/remote/enrollments", one, bearer_only, 400},
        {http::verb::post, "/v1/remote/enrollments", one, product, 401},
        {http::verb::post, "/v1/remote/enrollments?x=1", one, viewer_auth(), 400},
        {http::verb::post, "/v1/remote/enrollments", "[]", viewer_auth(), 400},
        {http::verb::post, "/v1/remote/enrollments", with_member(one, "extra", "1"), viewer_auth(), 400},
        {http::verb::post, "/v1/remote/enrollments", with_member(one, "clientId", ""), viewer_auth(), 400},
        {http::verb::post, "/v1/remote/enrollments", with_member(one, "clientId", R"("client-9")"), viewer_auth(), 404},
        {http::verb::post, "/v1/remote/enrollments", with_member(one, "days", "7"), viewer_auth(), 400},
        {http::verb::post, "/v1/remote/enrollments", with_member(one, "maxUses", "25"), viewer_auth(), 400},
        {http::verb::post, "/v1/remote/enrollments", R"({"clientId":"client-1","days":0,"maxUses":25})", viewer_auth(), 400},
        {http::verb::post, "/v1/remote/enrollments", R"({"clientId":"client-1","days":366,"maxUses":25})", viewer_auth(), 400},
        {http::verb::post, "/v1/remote/enrollments", R"({"clientId":"client-1","days":7,"maxUses":0})", viewer_auth(), 400},
        {http::verb::post, "/v1/remote/enrollments", R"({"clientId":"client-1","days":7,"maxUses":10001})", viewer_auth(), 400},
        {http::verb::post, "/v1/remote/enrollments", R"({"clientId":"client-1","days":7,"maxUses":-1})", viewer_auth(), 400},
        {http::verb::post, "/v1/remote/enrollments", R"({"clientId":"client-1","days":"7","maxUses":25})", viewer_auth(), 400},
        {http::verb::post, "/v1/remote/enrollments", with_member(one, "platform", R"("mac")"), viewer_auth(), 400},
        {http::verb::post, "/v1/remote/enrollments", R"({"clientId":"client-1","days":7,"maxUses":25,"platform":"linux"})",
         viewer_auth(), 400},
        {http::verb::get, "/v1/remote/enrollments", "", viewer_auth(), 405},
        {http::verb::post, "/v1/remote/enrollment-tokens", R"({"clientId":"client-1"})", viewer_auth(), 400},
        {http::verb::post, "/v1/remote/enrollment-tokens", R"({"clientId":"client-1","platform":"windows"})", viewer_auth(), 400},
        {http::verb::post, "/v1/remote/enrollment-tokens", R"({"clientId":"client-9","platform":"mac"})", viewer_auth(), 404},
        {http::verb::post, "/v1/remote/enrollment-tokens", R"({"clientId":"client-1","platform":"mac"})", product, 401},
        {http::verb::get, "/v1/remote/deployment-keys", "", product, 401},
        {http::verb::get, "/v1/remote/deployment-keys?all=1", "", viewer_auth(), 400},
        {http::verb::get, "/v1/remote/deployment-keys", "{}", viewer_auth(), 400},
        {http::verb::delete_, "/v1/remote/deployment-keys/nosuch", "", viewer_auth(), 404},
        {http::verb::delete_, "/v1/remote/deployment-keys/nosuch", "{}", viewer_auth(), 400},
        {http::verb::delete_, "/v1/remote/deployment-keys/nosuch", "", bearer_only, 400},
        {http::verb::get, "/v1/remote/assignment-settings", "", product, 401},
        {http::verb::put, "/v1/remote/assignment-settings", R"({"withoutCode":1})", viewer_auth(), 400},
        {http::verb::put, "/v1/remote/assignment-settings", R"({"withoutCode":true,"x":1})", viewer_auth(), 400},
        {http::verb::put, "/v1/remote/assignment-settings", "{}", viewer_auth(), 400},
        {http::verb::put, "/v1/remote/assignment-settings", R"({"withoutCode":true})", product, 401},
        {http::verb::post, "/v1/remote/assignment-settings", R"({"withoutCode":true})", viewer_auth(), 405},
        {http::verb::get, "/v1/remote/hosts/set-aside", "", product, 401},
        {http::verb::get, "/v1/remote/hosts/set-aside?x=1", "", viewer_auth(), 400},
    };
    for (const Case& c : cases) {
        const auto a = client.call(c.method, c.target, c.body, c.headers);
        EXPECT_EQ(a.status, c.status) << json::to_text(json::Value(std::string(to_string(c.method)))) << " " << c.target
                                      << " " << c.body;
        auto v = json::from_text<json::Value>(a.body);
        EXPECT_TRUE(v && v->find("message") != nullptr) << c.target << ": " << a.body;
    }
    // Nothing refused was made.
    EXPECT_EQ(call(http::verb::get, "/v1/remote/deployment-keys"), json::Value(json::Array{}));
    // Still false, although a well-formed change to true was sent with just the product header:
    // the 401 came before anything was stored.
    EXPECT_EQ(call(http::verb::get, "/v1/remote/assignment-settings"), settings_answer(false));
}

}  // namespace
}  // namespace velmora::devserver
