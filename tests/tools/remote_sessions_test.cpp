// The development server's connection routes: a session made for a Host it knows, with a
// grant from its issuer; the one-time redeem; the drop report; and the test hooks over them.

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "engine/core/base64.hpp"
#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/security/envelope.hpp"
#include "remote_api_support.hpp"

namespace velmora::devserver {
namespace {

using testing::kHostId;
using testing::kTenantId;

// Both keys are 32 bytes, which encode to 44 characters with one "=" at the end. They are built
// from different letters so that a grant with the two swapped fails the comparisons.
const std::string kViewerKey = base64::encode(std::string(32, 'v'));
const std::string kHostKey = base64::encode(std::string(32, 'h'));

// Gives each test a server whose one enrolled Host already has a key, so that a connect can be
// granted straight away. Requests go out as the Viewer unless a test passes other headers, and
// connect() makes the usual session that many tests start from. What the server did is then
// checked by opening the signed grant or through the hooks.
class RemoteSessionsTest : public ::testing::Test {
protected:
    // Done here and not in a constructor because ASSERT_TRUE returns from the function it stands
    // in. The client id and the 4 come back in the grants as client_id and policy_version.
    void SetUp() override {
        ASSERT_TRUE(server->set_host_noise(std::string(kTenantId), std::string(kHostId), HostNoise{kHostKey, "client-9", 4}));
    }
    // Sends POST whatever the route, so a GET has to go through the client directly. Host routes
    // need host_auth() passed, since the default is the Viewer's token.
    testing::HttpAnswer call(std::string target, std::string body, HeaderList headers = viewer_auth()) {
        return client.call(http::verb::post, std::move(target), std::move(body), std::move(headers));
    }
    // A hostId decides which Host is meant: the code beside it is not even well formed, yet the
    // request succeeds. A failed status is reported but does not stop the function, which still
    // parses the body.
    json::Value connect() {
        auto answer = call("/v1/remote/sessions",
                           R"({"hostId":"host-1","viewerKey":")" + kViewerKey + R"(","permissions":63,"code":"x"})");
        EXPECT_EQ(answer.status, 200u) << answer.body;
        return *json::from_text<json::Value>(answer.body);
    }

    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
};

TEST_F(RemoteSessionsTest, AHostWhosePolicyAllowsTheDirectPathGetsGrantsThatAllowIt) {
    // Replaces what SetUp stored for the same Host; the fourth value is the one that differs and
    // ends up as the grant's direct flag.
    ASSERT_TRUE(server->set_host_noise(std::string(kTenantId), std::string(kHostId),
                                       HostNoise{kHostKey, "client-9", 4, true}));
    const json::Value answer = connect();
    auto grant = security::open_signed_grant(*answer.find("session")->find("grant")->as_string(),
                                             server->signer().issuer_key());
    ASSERT_TRUE(grant) << grant.error().message();
    EXPECT_TRUE(grant->direct);
}

TEST_F(RemoteSessionsTest, AConnectGivesASessionWithAGrantFromTheIssuer) {
    const json::Value answer = connect();
    const json::Value& session = *answer.find("session");
    const std::string id = *session.find("id")->as_string();
    EXPECT_TRUE(hex::is_lower_hex(id, 32)) << id;
    // The answer hands the Viewer the key that the grant is checked with, so it has to be the
    // signer's own.
    EXPECT_EQ(*answer.find("issuerKey")->as_string(), server->signer().issuer_key());
    EXPECT_TRUE(hex::is_lower_hex(*answer.find("ticket")->as_string(), 64));
    // as_bool() gives a pointer, null for a value of another type, so this passes for a real false
    // and not for a null or a 0.
    EXPECT_EQ(answer.find("joined")->as_bool() != nullptr && !*answer.find("joined")->as_bool(), true);
    EXPECT_TRUE(session.find("observerOf")->is_null());

    // Opening checks the signature; the fields are compared after that, against what the Viewer
    // sent and what SetUp stored for the Host.
    auto grant = security::open_signed_grant(*session.find("grant")->as_string(), server->signer().issuer_key());
    ASSERT_TRUE(grant) << grant.error().message();
    EXPECT_EQ(grant->session_id, id);
    EXPECT_EQ(grant->viewer_key, kViewerKey);
    EXPECT_EQ(grant->host_key, kHostKey);
    EXPECT_EQ(grant->client_id, "client-9");
    EXPECT_EQ(grant->policy_version, 4u);
    EXPECT_EQ(grant->permissions, 63u);
    EXPECT_FALSE(grant->direct);  // the Host's policy did not allow it
    EXPECT_GT(grant->expires_at, grant->issued_at);
    // The hook gives back the same signed text the Viewer got, not a grant signed a second time.
    EXPECT_EQ(*server->session_grant(id), *session.find("grant")->as_string());
    EXPECT_EQ(server->accepted("sessions")->size(), 1u);
}

TEST_F(RemoteSessionsTest, AConnectIsRefusedForAnUnknownHostOrABadKey) {
    // A well-formed ask for an unknown Host is 404; a malformed one is 400. The two key rows
    // differ in kind: cutting 44 characters to 43 drops the padding, while 31 bytes still encode
    // to 44 characters, so that key can be caught by its decoded length and not by the length of
    // its text.
    struct Row {
        std::string body;
        unsigned status;
    } rows[] = {
        {R"({"hostId":"host-2","viewerKey":")" + kViewerKey + R"("})", 404},
        {R"({"hostId":"host-1","viewerKey":")" + kViewerKey.substr(0, 43) + R"("})", 400},  // padding gone
        {R"({"hostId":"host-1","viewerKey":")" + base64::encode(std::string(31, 'v')) + R"("})", 400},
        {R"({"hostId":"host-1","viewerKey":")" + kViewerKey + R"(","permissions":2})", 400},
        {R"({"viewerKey":")" + kViewerKey + R"("})", 400},
        {R"([])", 400},
    };
    // The body is printed with a failure because the rows share one assertion and could not be
    // told apart otherwise.
    for (const Row& row : rows) {
        auto answer = call("/v1/remote/sessions", row.body);
        EXPECT_EQ(answer.status, row.status) << row.body << " " << answer.body;
        EXPECT_NE(answer.body.find("\"message\""), std::string::npos);
    }
    // Passing headers replaces the default ones, so this request carries no Viewer token: 401
    // although its body is valid.
    EXPECT_EQ(call("/v1/remote/sessions", R"({"hostId":"host-1","viewerKey":")" + kViewerKey + R"("})",
                   {{"X-Tarnis", "1"}}).status, 401u);
    // The accepted list holds requests that passed, so after seven refusals it has to be empty.
    EXPECT_TRUE(server->accepted("sessions")->empty());
}

// A run-once support Host is reached by the code it shows, once, while the code lives; the
// grant names that Host and its key, and asks the person at the PC first.
TEST_F(RemoteSessionsTest, ARunOnceSupportHostIsReachedOnceByTheCodeItShows) {
    // Registers with no credentials at all, since the PC has none yet; the answer provides its id,
    // code and credential. It is a lambda because the test needs a second PC with an unspent code
    // further down.
    const auto registered = [&] {
        auto answer = call("/v1/remote/pellwin", R"({"name":"Ann's PC","publicKey":")" + kHostKey + R"("})", {});
        EXPECT_EQ(answer.status, 200u) << answer.body;
        return *json::from_text<json::Value>(answer.body);
    };
    const json::Value pc = registered();
    const std::string code = *pc.find("code")->as_string();
    const std::string host = *pc.find("hostId")->as_string();
    // Members the Viewer has no value for are sent as null, and the route has to treat them as not
    // given.
    const auto by_code = [&](const std::string& shown) {
        return call("/v1/remote/sessions", R"({"hostId":null,"code":")" + shown + R"(","pcPassword":null,"viewerKey":")" +
                                               kViewerKey + R"(","reason":"Printer","permissions":null,"windowsTarget":null})");
    };

    const auto answer = by_code(code);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const json::Value session = *json::from_text<json::Value>(answer.body)->find("session");
    // The Viewer did not know the host id; the code led to it, and the session names it.
    EXPECT_EQ(*session.find("hostId")->as_string(), host);
    auto grant = security::open_signed_grant(*session.find("grant")->as_string(), server->signer().issuer_key());
    ASSERT_TRUE(grant) << grant.error().message();
    EXPECT_EQ(grant->host_id, host);
    EXPECT_EQ(grant->host_key, kHostKey);
    EXPECT_TRUE(grant->consent_required);
    EXPECT_EQ(grant->reason, "Printer");
    // The first ask spent the code, so a repeat finds nothing and gets the same 404 as a code that
    // was never given out.
    EXPECT_EQ(by_code(code).status, 404u) << "a code lets one session in";

    // The session is the technician's, though the Host registered in another organisation: it is
    // listed, and once the Host has ended it the Viewer's figures are kept.
    const std::string id = *session.find("id")->as_string();
    const auto listing = client.call(http::verb::get, "/v1/remote/sessions", "", viewer_auth());
    ASSERT_EQ(listing.status, 200u) << listing.body;
    const json::Value listed = *json::from_text<json::Value>(listing.body);
    ASSERT_EQ(listed.as_array()->size(), 1u) << listing.body;
    EXPECT_EQ(*listed.as_array()->front().find("id")->as_string(), id);
    // It is shown by the name the PC registered with, not by its id: no device list names it.
    EXPECT_EQ(*listed.as_array()->front().find("hostName"), json::Value("Ann's PC"));
    // From here the test speaks as the PC: the credential comes from its registration, and the
    // tenant is read from the grant because the PC was registered without naming one.
    const std::string credential = *pc.find("credential")->as_string();
    const std::string tenant = grant->tenant_id;
    // The start has to be reported before the end: the chart below measures up to this event, and
    // without it there would be no sample.
    EXPECT_EQ(call(host_path("/sessions/" + id + "/events", host),
                   R"({"kind":"session.started","detail":"Peer identity verified"})", host_auth(credential, tenant)).status,
              200u);
    EXPECT_EQ(call(host_path("/sessions/" + id + "/events", host),
                   R"({"kind":"session.ended","detail":"Session ended"})", host_auth(credential, tenant)).status, 200u);
    // The time it took is counted from the code to the start on the PC, which the server sees.
    const auto chart = client.call(http::verb::get, "/v1/remote/charts/time-to-connect?days=30", "", viewer_auth());
    ASSERT_EQ(chart.status, 200u) << chart.body;
    const json::Value connect = *json::from_text<json::Value>(chart.body);
    // One session was started, so there is one sample. The median itself depends on how fast the
    // test ran, so below it is checked to be a number and no more.
    EXPECT_EQ(*connect.find("sampleCount"), json::Value(1));
    EXPECT_EQ(*connect.find("label"), json::Value("from the code to the session's start on the PC"));
    EXPECT_TRUE(connect.find("medianSeconds")->is_number()) << chart.body;
    // Sent after the session has ended, which must not be a reason to refuse the figures. A null
    // medianRttMs stands for a figure the Viewer could not measure, and is accepted.
    EXPECT_EQ(call("/v1/remote/sessions/" + id + "/quality",
                   R"({"seconds":12,"medianFps":24.5,"medianRttMs":null,"averageMbps":1.25,"droppedFrames":3,"encoder":"H.264"})")
                  .status, 200u);

    // A code past its life reaches nothing, and is left as it was.
    const json::Value other = registered();
    const std::string later = *other.find("code")->as_string();
    const std::uint64_t expires = *other.find("expiresAt")->as_u64();
    // The time is passed in, so expiry is tested without waiting. The bound is exclusive: at
    // expiresAt the code is dead, one unit earlier it is good. The refused take comes first, so
    // the second also proves that a refusal does not use the code up.
    EXPECT_FALSE(server->accounts().take_support_code(later, expires));
    EXPECT_TRUE(server->accounts().take_support_code(later, expires - 1));

    // Picks nine digits sure to differ from the first code: if that happened to be all zeros, the
    // last digit becomes 1. The second PC's code was taken just above, so it could not be matched
    // either.
    const std::string unknown = code == "000000000" ? "000000001" : "000000000";
    // A code is exactly nine digits. Eight, ten, a letter or spaces between groups are malformed
    // and get 400; nine digits that belong to no PC get 404.
    const std::pair<std::string, unsigned> refusals[] = {
        {"12345678", 400}, {"1234567890", 400}, {"12345678a", 400}, {"123 456 789", 400}, {unknown, 404},
    };
    for (const auto& [shown, status] : refusals) EXPECT_EQ(by_code(shown).status, status) << shown;
    // With neither an id nor a code there is no Host to look for, so the request itself is at
    // fault: 400, not 404.
    EXPECT_EQ(call("/v1/remote/sessions", R"({"hostId":null,"code":null,"viewerKey":")" + kViewerKey + R"("})").status,
              400u);
}

// A run-once PC's id is listed to every technician, but it is support for the one who joined it
// with its code: another technician who names the id is refused before the PC is given a grant,
// whether or not anyone joined it yet; an installed Host is reached by its id as before.
TEST_F(RemoteSessionsTest, ARunOnceSupportPcIsAskedByItsIdOnlyForTheTechnicianWhoJoinedIt) {
    // Adds a second technician with a token of its own, so that a valid login is not what the
    // refusals below turn on.
    server->accounts().add_viewer("other", SecretBytes(std::string_view("other-token-0123456789")));
    const HeaderList other = viewer_auth("other-token-0123456789");
    auto registered = call("/v1/remote/pellwin", R"({"name":"Ann's PC","publicKey":")" + kHostKey + R"("})", {});
    ASSERT_EQ(registered.status, 200u) << registered.body;
    const json::Value pc = *json::from_text<json::Value>(registered.body);
    const std::string host = *pc.find("hostId")->as_string();
    // The same ask for the same PC, with the technician as the one thing that varies.
    const auto by_id = [&](const HeaderList& who) {
        return call("/v1/remote/sessions", R"({"hostId":")" + host + R"(","viewerKey":")" + kViewerKey +
                                               R"(","reason":"hello","permissions":1})", who);
    };
    // What the PC is given: the sessions its heartbeat lists.
    const auto policy = security::open_signed_policy(*pc.find("policy")->as_string(), server->signer().issuer_key());
    ASSERT_TRUE(policy);
    // Counts through the PC's own heartbeat, so a grant made in spite of a refusal would show up
    // here even if the technician was told 403.
    const auto sessions_of_pc = [&]() -> std::size_t {
        const auto beat = call(host_path("/heartbeat", host), kHeartbeatBody,
                               host_auth(*pc.find("credential")->as_string(), policy->tenant_id));
        EXPECT_EQ(beat.status, 200u) << beat.body;
        return json::from_text<json::Value>(beat.body)->find("sessions")->as_array()->size();
    };
    // Checks the message as well as the status, because another rule could also answer 403.
    const auto refused = [&](const HeaderList& who) {
        const auto answer = by_id(who);
        EXPECT_EQ(answer.status, 403u) << answer.body;
        EXPECT_EQ(member_text(answer.body, "message"),
                  "Only the technician who joined this PC with its support code may ask it for a session");
    };

    refused(viewer_auth());
    refused(other);
    // Two refusals have to leave the PC with nothing listed.
    EXPECT_EQ(sessions_of_pc(), 0u);
    // Joining by code is what ties the PC to this technician; the steps after it depend on this
    // one.
    const auto joined = call("/v1/remote/sessions", R"({"hostId":null,"code":")" + *pc.find("code")->as_string() +
                                                        R"(","viewerKey":")" + kViewerKey + R"(","reason":"Printer"})");
    ASSERT_EQ(joined.status, 200u) << joined.body;
    EXPECT_EQ(sessions_of_pc(), 1u);
    refused(other);
    EXPECT_EQ(sessions_of_pc(), 1u) << "no grant was made for the other technician";
    // Once joined, the same technician may ask by id, although the code is spent; this makes a
    // second session beside the first.
    EXPECT_EQ(by_id(viewer_auth()).status, 200u);
    EXPECT_EQ(sessions_of_pc(), 2u);

    // The restriction belongs to run-once PCs: the technician refused above reaches the enrolled
    // Host with no code.
    const auto installed = call("/v1/remote/sessions", R"({"hostId":"host-1","viewerKey":")" + kViewerKey + R"("})", other);
    EXPECT_EQ(installed.status, 200u) << installed.body;
}

// An installed Host not enrolled is reached by the code it took for one Windows sign-in: its
// policy asks the person first, and the person gave the code, so the grant carries that consent
// for that sign-in.
TEST_F(RemoteSessionsTest, AnInstalledHostNotEnrolledIsReachedByItsCodeForTheCodesSignIn) {
    // The epoch is 64 characters of one letter, easy to recognise when it comes back in the
    // grant's Windows target.
    const std::string epoch(64, 'e');
    // The sign-in goes in with the registration, so the code given back is already tied to it; the
    // connect below names no target.
    const auto registered = call("/v1/remote/installed", R"({"codeTarget":{"epoch":")" + epoch +
                                                              R"(","id":2},"name":"PC-2","publicKey":")" + kHostKey + R"("})",
                                 {});
    ASSERT_EQ(registered.status, 200u) << registered.body;
    const json::Value pc = *json::from_text<json::Value>(registered.body);
    const auto answer = call("/v1/remote/sessions", R"({"hostId":null,"code":")" + *pc.find("code")->as_string() +
                                                        R"(","viewerKey":")" + kViewerKey + R"("})");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const json::Value session = *json::from_text<json::Value>(answer.body)->find("session");
    auto grant = security::open_signed_grant(*session.find("grant")->as_string(), server->signer().issuer_key());
    ASSERT_TRUE(grant) << grant.error().message();
    EXPECT_EQ(grant->host_id, *pc.find("hostId")->as_string());
    // Both flags are set together: the policy still requires consent, and code_consent records
    // that giving the code was that consent.
    EXPECT_TRUE(grant->consent_required);
    EXPECT_TRUE(grant->code_consent);
    // The target comes from what the Host registered, id 2 and this epoch, not from the Viewer's
    // request.
    EXPECT_EQ(grant->windows_target, (security::WindowsTarget{2, epoch}));
}

// The code such a Host takes later for another sign-in is the one it shows from then on: the
// technician joins with it, for that sign-in, and the code it showed before reaches nothing.
TEST_F(RemoteSessionsTest, AnInstalledHostNotEnrolledIsReachedByTheCodeItTookLaterForAnotherSignIn) {
    // Registers for sign-in 2 with an epoch of "e"; the later code is taken for sign-in 3 with an
    // epoch of "f", so the grant shows which of the two was used.
    const auto registered = call("/v1/remote/installed", R"({"codeTarget":{"epoch":")" + std::string(64, 'e') +
                                                              R"(","id":2},"name":"PC-2","publicKey":")" + kHostKey + R"("})",
                                 {});
    ASSERT_EQ(registered.status, 200u) << registered.body;
    const json::Value pc = *json::from_text<json::Value>(registered.body);
    const std::string host = *pc.find("hostId")->as_string();
    const std::string epoch(64, 'f');
    // The Host asks for itself, with the credential from its registration and the tenant that such
    // Hosts are put in.
    const auto taken = call(host_path("/code", host), R"({"codeTarget":{"id":3,"epoch":")" + epoch + R"("}})",
                            host_auth(*pc.find("credential")->as_string(), "development"));
    ASSERT_EQ(taken.status, 200u) << taken.body;
    const std::string code = *json::from_text<json::Value>(taken.body)->find("code")->as_string();
    const auto by_code = [&](const std::string& shown) {
        return call("/v1/remote/sessions", R"({"hostId":null,"code":")" + shown + R"(","viewerKey":")" + kViewerKey + R"("})");
    };
    // The two codes could come out equal by chance. The old one would then be valid, no 404 could
    // be expected, and asking here could spend the code that the next step needs.
    if (code != *pc.find("code")->as_string()) {
        EXPECT_EQ(by_code(*pc.find("code")->as_string()).status, 404u) << "the code shown before is gone";
    }
    const auto answer = by_code(code);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const json::Value session = *json::from_text<json::Value>(answer.body)->find("session");
    auto grant = security::open_signed_grant(*session.find("grant")->as_string(), server->signer().issuer_key());
    ASSERT_TRUE(grant) << grant.error().message();
    EXPECT_EQ(grant->host_id, host);
    EXPECT_TRUE(grant->code_consent);
    // Sign-in 3, not the 2 given at registration: the target has to move together with the code.
    EXPECT_EQ(grant->windows_target, (security::WindowsTarget{3, epoch}));
}

TEST_F(RemoteSessionsTest, ATicketIsRedeemedOnceByTheSessionsViewer) {
    const json::Value answer = connect();
    const std::string id = *answer.find("session")->find("id")->as_string();
    const std::string ticket = *answer.find("ticket")->as_string();
    const std::string path = "/v1/remote/sessions/" + id + "/redeem";
    // A wrong ticket is a conflict with the session's state, 409, while a body with an unexpected
    // member is malformed, 400 even though its ticket is right. Neither may spend the ticket, or
    // the redeem after them would fail.
    EXPECT_EQ(call(path, R"({"ticket":"wrong"})").status, 409u);
    EXPECT_EQ(call(path, R"({"ticket":")" + ticket + R"(","more":1})").status, 400u);
    auto first = call(path, R"({"ticket":")" + ticket + R"("})");
    EXPECT_EQ(first.status, 200u) << first.body;
    // The same request a second time: the ticket is spent, so the answer is the one a wrong ticket
    // gets.
    EXPECT_EQ(call(path, R"({"ticket":")" + ticket + R"("})").status, 409u);
    auto seen = server->accepted("redeem");
    // Of the four requests one was accepted, and just that one is recorded.
    ASSERT_EQ(seen->size(), 1u);
    EXPECT_EQ((*seen)[0].user, testing::kViewerUser);
    // The record identifies the bearer by the hex SHA-256 of the token, enough to tell which token
    // was used without keeping it.
    EXPECT_EQ((*seen)[0].bearer_digest, hex::encode(crypto::sha256(testing::kViewerToken)));
    EXPECT_EQ(json::to_text((*seen)[0].body).find(ticket), std::string::npos);  // the ticket is not kept
}

TEST_F(RemoteSessionsTest, TheDropReportAndTheEndFollowTheirScripts) {
    const std::string id = *connect().find("session")->find("id")->as_string();
    const std::string dropped = "/v1/remote/sessions/" + id + "/disconnected";
    // The script is a count of failures, the status for them, and the body for the answers after
    // that: two reports get 502, the third gets 200 with the resumeUntil text.
    ASSERT_TRUE(server->script_route("disconnected", RouteScript{2, 502, R"({"resumeUntil":"2030-01-01T00:00:00Z"})"}));
    EXPECT_EQ(call(dropped, R"({"droppedSecondsAgo":1.5})").status, 502u);
    EXPECT_EQ(call(dropped, R"({"droppedSecondsAgo":2.5})").status, 502u);
    auto third = call(dropped, R"({"droppedSecondsAgo":3.5})");
    EXPECT_EQ(third.status, 200u);
    EXPECT_EQ(third.body, R"({"resumeUntil":"2030-01-01T00:00:00Z"})");
    // The seconds must be present and not negative. These two come after the scripted failures are
    // used up, so it is the route's own check that answers.
    EXPECT_EQ(call(dropped, R"({"droppedSecondsAgo":-1})").status, 400u);
    EXPECT_EQ(call(dropped, R"({})").status, 400u);
    auto reports = server->accepted("disconnected");
    // Neither the two scripted failures nor the two malformed reports were recorded; the kept body
    // is the third one, with 3.5.
    ASSERT_EQ(reports->size(), 1u);
    EXPECT_EQ(json::to_text((*reports)[0].body), R"({"droppedSecondsAgo":3.5})");

    // With a failure count of 0 the 503 is not sent and the first end succeeds. The scripted body
    // is passed on as it stands, so "later" need not be a date.
    ASSERT_TRUE(server->script_route("end", RouteScript{0, 503, R"({"resumeUntil":"later"})"}));
    auto end = call("/v1/remote/sessions/" + id + "/end", "{}");
    EXPECT_EQ(end.status, 200u);
    EXPECT_EQ(end.body, R"({"resumeUntil":"later"})");
    EXPECT_EQ(server->accepted("end")->size(), 1u);
    // Another Viewer's token is refused on every session route.
    server->accounts().add_viewer("other", SecretBytes(std::string_view("other-token-0123456789")));
    // The token is valid but belongs to another user, hence 403 and not 401, and the session
    // having ended does not change that.
    EXPECT_EQ(call(dropped, R"({"droppedSecondsAgo":1})", viewer_auth("other-token-0123456789")).status, 403u);
}

// With the hooks off the setters and the readers fail alike, so a test that forgot to enable them
// sees an error and not an empty result.
TEST(RemoteSessionsWithoutHooks, TheHooksAreRefused) {
    auto server = testing::start_devserver();
    EXPECT_FALSE(server->set_host_noise("t", "h", HostNoise{kHostKey}));
    EXPECT_FALSE(server->script_route("end", RouteScript{}));
    EXPECT_FALSE(server->accepted("end"));
    EXPECT_FALSE(server->session_grant("s"));
}

}  // namespace
}  // namespace velmora::devserver

namespace velmora::devserver {
namespace {

// The sessions the heartbeat answer lists for the Host, as {id, state} pairs, each with its grant.
std::vector<std::pair<std::string, std::string>> listed(RemoteApiClient& client, const std::string& grant_of_first = {}) {
    // Each call sends a real heartbeat as the default Host, so it also adds a heartbeat to the
    // server's records.
    auto answer = client.call(http::verb::post, host_path("/heartbeat"), kHeartbeatBody, host_auth());
    EXPECT_EQ(answer.status, 200u) << answer.body;
    std::vector<std::pair<std::string, std::string>> out;
    const json::Value reply = *json::from_text<json::Value>(answer.body);
    for (const json::Value& e : *reply.find("sessions")->as_array()) {
        EXPECT_TRUE(e.find("observerOf")->is_null());
        // out is still empty just for the first entry, so one grant is compared; without the
        // argument the check is skipped.
        if (!grant_of_first.empty() && out.empty()) {
            EXPECT_EQ(*e.find("grant")->as_string(), grant_of_first);
        }
        out.emplace_back(*e.find("id")->as_string(), *e.find("state")->as_string());
    }
    return out;
}

TEST_F(RemoteSessionsTest, TheHeartbeatListsTheHostsSessionsUntilTheyEnd) {
    // A wake returns the new version, so it doubles as a way to read the counter. If it gives 1
    // here, the connect makes it 2 and the next wake 3, which is before + 2.
    const auto before = *server->wake_host(std::string(kTenantId), std::string(kHostId));
    const json::Value made = connect();
    const std::string id = *made.find("session")->find("id")->as_string();
    // The new session moved the Host's wait on (the wake here moves it once more).
    EXPECT_EQ(*server->wake_host(std::string(kTenantId), std::string(kHostId)), before + 2);
    using Listed = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(listed(client, *made.find("session")->find("grant")->as_string()), (Listed{{id, "pending"}}));

    // Another Host's events do not move it on; its own "session.started" does.
    server->accounts().add_host("tenant-2", std::string(kHostId), SecretBytes(testing::kHostSecret));
    const std::string events = host_path("/sessions/" + id + "/events");
    // The event is answered 200, since it is kept for the Host that sent it, but the session stays
    // pending in the listing.
    EXPECT_EQ(client.call(http::verb::post, events, kEventBody, host_auth(testing::kHostSecret, "tenant-2")).status, 200u);
    EXPECT_EQ(listed(client), (Listed{{id, "pending"}}));
    // The same path and body from the session's own Host: now the state goes from pending to
    // active.
    EXPECT_EQ(client.call(http::verb::post, events, kEventBody, host_auth()).status, 200u);
    EXPECT_EQ(listed(client), (Listed{{id, "active"}}));

    // Ended by its Viewer, it is listed no more.
    EXPECT_EQ(call("/v1/remote/sessions/" + id + "/end", "{}").status, 200u);
    EXPECT_EQ(listed(client), Listed{});
}

TEST_F(RemoteSessionsTest, AHostsSessionKeyIsWhatItsSessionsAreGrantedWith) {
    // Built from another letter than the key SetUp stored, so the grants before and after the
    // change can be told apart.
    const std::string key = base64::encode(std::string(32, 'k'));
    // Unlike the earlier table, the rows carry headers too, so a bad body (400) and bad or absent
    // credentials (401) are covered in one list. The last two rows have a valid body, which leaves
    // the credentials as the reason.
    struct Row {
        std::string body;
        HeaderList headers;
        unsigned status;
    } refused[] = {
        {R"({"publicKey":")" + key.substr(0, 43) + R"("})", host_auth(), 400},  // padding gone
        {R"({"publicKey":")" + base64::encode(std::string(31, 'k')) + R"("})", host_auth(), 400},
        {R"({"publicKey":")" + key + R"(","more":1})", host_auth(), 400},
        {R"({"publicKey":")" + key + R"("})", host_auth("wrong-secret-0123456789"), 401},
        {R"({"publicKey":")" + key + R"("})", {}, 401},
    };
    for (const Row& row : refused) {
        auto answer = client.call(http::verb::post, host_path("/session-key"), row.body, row.headers);
        EXPECT_EQ(answer.status, row.status) << row.body << " " << answer.body;
    }
    // Makes a new session on each call, because a grant is signed with the key held at that
    // moment; reading an older grant again would show the older key.
    auto grant_key = [&] {
        const json::Value made = connect();
        return security::open_signed_grant(*made.find("session")->find("grant")->as_string(), server->signer().issuer_key())
            ->host_key;
    };
    // Still the key from SetUp: none of the five refused requests replaced it.
    EXPECT_EQ(grant_key(), kHostKey);
    ASSERT_EQ(client.call(http::verb::post, host_path("/session-key"), R"({"publicKey":")" + key + R"("})", host_auth()).status,
              200u);
    // The new key applies to sessions made from now on, with no other step needed after the post.
    EXPECT_EQ(grant_key(), key);
    // The key query reads the same record.
    auto asked = client.call(http::verb::get, host_path("/key"), {}, host_auth());
    EXPECT_EQ(asked.status, 200u);
    EXPECT_EQ(asked.body, R"({"publicKey":")" + key + R"("})");
}

}  // namespace
}  // namespace velmora::devserver

namespace velmora::devserver {
namespace {

// A technician's ask for a session of a Host that registered with its key (no session key set):
// granted for that key and the revision of the Host's policy, asking the PC first when told to,
// and listed as pending for the Host like any other session.
TEST(RegisteredHostSessions, TheTestHookGrantsASessionForTheRegisteredKey) {
    auto server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
    // The user is named in the body, since the hook is called without a login; permissions and
    // consent are the values the cases below vary.
    const auto ask = [&](std::string_view host, std::uint32_t permissions, bool consent) {
        return client.call(http::verb::post, "/v1/test/sessions",
                           R"({"tenantId":"tenant-1","hostId":")" + std::string(host) +
                               R"(","user":"technician","viewerKey":")" + kViewerKey +
                               R"(","permissions":)" + std::to_string(permissions) +
                               R"(,"consentRequired":)" + (consent ? "true" : "false") + "}");
    };
    // Before the Host has a key there is nothing to grant a session for.
    EXPECT_EQ(ask(kHostId, 3, true).status, 404u);
    // The key goes in through the accounts, as a registration's would, and not through the
    // session-key route.
    server->accounts().set_host_key(kTenantId, kHostId, kHostKey);
    security::Policy policy;
    // Revision 5 is set so that it can be recognised in the grant, where it appears as
    // policy_version.
    policy.revision = 5;
    ASSERT_TRUE(server->set_host_policy(std::string(kTenantId), std::string(kHostId), policy));
    // A Host nobody registered gets the same 404 as a known one without a key.
    EXPECT_EQ(ask("host-9", 3, true).status, 404u);
    EXPECT_EQ(ask(kHostId, 2, true).status, 400u);  // no viewing
    // 0x200 lies outside the range of permissions the other tests use with success, up to 63
    // (0x3F), and it lacks the viewing bit as well.
    EXPECT_EQ(ask(kHostId, 0x200, true).status, 400u);

    // Both values are tried so that a hook which fixed the flag either way would fail one of the
    // rounds.
    for (const bool consent : {true, false}) {
        const auto answer = ask(kHostId, 3, consent);
        ASSERT_EQ(answer.status, 200u) << answer.body;
        const json::Value made = *json::from_text<json::Value>(answer.body);
        const json::Value& session = *made.find("session");
        auto grant = security::open_signed_grant(*session.find("grant")->as_string(), server->signer().issuer_key());
        ASSERT_TRUE(grant) << grant.error().message();
        EXPECT_EQ(grant->host_key, kHostKey);
        EXPECT_EQ(grant->viewer_key, kViewerKey);
        EXPECT_EQ(grant->technician_id, "technician");
        EXPECT_EQ(grant->permissions, 3u);
        EXPECT_EQ(grant->policy_version, 5u);
        EXPECT_EQ(grant->consent_required, consent);
        EXPECT_EQ(*server->session_grant(*session.find("id")->as_string()), *session.find("grant")->as_string());
    }
    const auto sessions = listed(client);
    // Two rounds, two sessions: the four refused asks left none behind.
    ASSERT_EQ(sessions.size(), 2u);
    for (const auto& [id, state] : sessions) EXPECT_EQ(state, "pending") << id;
}

// What else the hook's grant says: consent given with the support code, the Windows sign-in it is
// for, the direct path, and consent by the PC's password, whose sealed text the heartbeat's entry
// carries beside the session while the grant names it by its hash.
TEST(RegisteredHostSessions, TheTestHookGrantsCodeConsentATargetThePathAndASealedPassword) {
    auto server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
    server->accounts().set_host_key(kTenantId, kHostId, kHostKey);
    const std::string epoch(64, 'e');
    // Stands in for a sealed password: the test compares it as text and does not open it.
    const std::string sealed = base64::encode(std::string(80, 's'));
    // The extra members are pasted in before the closing brace, so each text has to begin with a
    // comma, or be empty for the plain case.
    const auto ask = [&](const std::string& members) {
        return client.call(http::verb::post, "/v1/test/sessions",
                           R"({"tenantId":"tenant-1","hostId":"host-1","user":"technician","viewerKey":")" + kViewerKey +
                               R"(","permissions":3,"consentRequired":true)" + members + "}");
    };
    // The status check does not stop the lambda, and the grant is dereferenced unchecked, so it is
    // meant for asks that should succeed.
    const auto grant_of = [&](const testing::HttpAnswer& answer) {
        EXPECT_EQ(answer.status, 200u) << answer.body;
        const json::Value made = *json::from_text<json::Value>(answer.body);
        return *security::open_signed_grant(*made.find("session")->find("grant")->as_string(),
                                            server->signer().issuer_key());
    };
    // The baseline: with the members left out, the flags are false and the optional values absent,
    // so what the next grant shows comes from its own request.
    const security::Grant plain = grant_of(ask(""));
    EXPECT_FALSE(plain.code_consent || plain.password_consent || plain.direct);
    EXPECT_FALSE(plain.windows_target || plain.password_seal);

    const security::Grant asked = grant_of(ask(R"(,"codeConsent":true,"windowsTarget":{"id":2,"epoch":")" + epoch +
                                               R"("},"direct":true,"passwordConsent":true,"password":")" + sealed + "\""));
    EXPECT_TRUE(asked.code_consent);
    EXPECT_EQ(asked.windows_target, (security::WindowsTarget{2, epoch}));
    EXPECT_TRUE(asked.direct);
    EXPECT_TRUE(asked.password_consent);
    // The hash is taken over the base64 text as sent, not over the bytes it decodes to; comparing
    // with the decoded bytes would not match.
    EXPECT_EQ(asked.password_seal, hex::encode(crypto::sha256(sealed)));
    // Consent by password without one: the grant says so, and nothing comes beside it.
    const security::Grant missing = grant_of(ask(R"(,"passwordConsent":true)"));
    EXPECT_TRUE(missing.password_consent);
    EXPECT_FALSE(missing.password_seal);
    // A password without passwordConsent is refused rather than dropped, so sealed text does not
    // reach the Host without a grant that refers to it.
    EXPECT_EQ(ask(R"(,"password":")" + sealed + "\"").status, 400u) << "a password the grant does not name";
    // A Windows target needs both its id and its epoch; half of one is malformed.
    EXPECT_EQ(ask(R"(,"windowsTarget":{"id":2})").status, 400u);

    auto beat = client.call(http::verb::post, host_path("/heartbeat"), kHeartbeatBody, host_auth());
    ASSERT_EQ(beat.status, 200u) << beat.body;
    const json::Value answer = *json::from_text<json::Value>(beat.body);
    // Keyed by session id, so the comparison does not depend on the order in which the heartbeat
    // lists the sessions.
    std::map<std::string, std::optional<std::string>> passwords;
    for (const json::Value& e : *answer.find("sessions")->as_array()) {
        const json::Value* password = e.find("password");
        const auto grant = security::open_signed_grant(*e.find("grant")->as_string(), server->signer().issuer_key());
        // A missing member becomes nullopt, which keeps "no password beside it" distinct from an
        // empty text.
        passwords[grant->session_id] = password ? std::optional(*password->as_string()) : std::nullopt;
    }
    // Three entries and no more: the plain session, the one with the sealed text, and the one that
    // promised a password without sending it. The two asks refused with 400 are not listed.
    EXPECT_EQ(passwords, (std::map<std::string, std::optional<std::string>>{
                             {plain.session_id, std::nullopt}, {asked.session_id, sealed}, {missing.session_id, std::nullopt}}));
}

}  // namespace
}  // namespace velmora::devserver
