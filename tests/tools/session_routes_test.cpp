// The development server's routes of a Viewer coming back to a session or
// acting inside it: reconnects that grant a new session to the same Host, the
// in-session actions and their state, the session's events from the ledger,
// and the enrolment request; each on the session record a connect made, and
// each refusing what is not its shape.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "engine/core/base64.hpp"
#include "engine/core/hex.hpp"
#include "engine/security/envelope.hpp"
#include "remote_api_support.hpp"
#include "tools/devserver/console_routes.hpp"

namespace velmora::devserver {
namespace {

using testing::kHostId;
using testing::kTenantId;

// The three keys are each 32 bytes of one repeated letter in base64, and the letters differ so
// that a check on a grant shows whose key it carries. Length matters: the bad-request rows send 31
// bytes and expect 400.
const std::string kViewerKey = base64::encode(std::string(32, 'v'));
// The key sent with the reconnects. It differs from the one connect() uses, so a grant that merely
// repeated the first session's key would fail the comparison.
const std::string kNewViewerKey = base64::encode(std::string(32, 'w'));
const std::string kHostKey = base64::encode(std::string(32, 'h'));

// Subtracts the smaller time from the larger because the values are unsigned: a time 5 ms ahead of
// the clock gives 5, where a plain now - unix_ms would wrap to a huge number. Times before and
// after now are thus held to the same limit.
std::uint64_t distance_to_now(std::uint64_t unix_ms) {
    const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
    return now > unix_ms ? now - unix_ms : unix_ms - now;
}

// GoogleTest builds a new fixture for each test, so each has its own server, client and first
// session. The exact counts taken from accepted() rely on this, since nothing from an earlier test
// is in them.
class SessionRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The Host's key is set before connect() so that it is there when sessions are granted;
        // the grants are later expected to carry kHostKey. A failed ASSERT here ends SetUp and
        // GoogleTest skips the test body, so no test runs on a Host without its key.
        ASSERT_TRUE(server->set_host_noise(std::string(kTenantId), std::string(kHostId), HostNoise{kHostKey, "client-9", 4}));
        session = connect();
    }
    // Sends the Viewer's headers unless others are given. Passing {} replaces them with an empty
    // list and does not fall back to the default; the test-only and support PC routes are called
    // that way.
    testing::HttpAnswer call(http::verb method, std::string target, std::string body,
                             HeaderList headers = viewer_auth()) {
        return client.call(method, std::move(target), std::move(body), std::move(headers));
    }
    testing::HttpAnswer post(std::string target, std::string body, HeaderList headers = viewer_auth()) {
        return call(http::verb::post, std::move(target), std::move(body), std::move(headers));
    }
    // Makes one more session to host-1 and returns its id, leaving the fixture's session member
    // alone; SetUp does that assignment itself. It sends a reason but no permissions, and later
    // tests count on both: the reason comes back in grants and events, and the permissions asked
    // are then 63.
    std::string connect() {
        auto answer = post("/v1/remote/sessions", R"({"hostId":"host-1","viewerKey":")" + kViewerKey +
                                                      R"(","reason":"Printer will not print"})");
        // EXPECT and not ASSERT, because GoogleTest's fatal assertions can only be used in
        // functions that return void. The lambdas below that return a value do the same.
        EXPECT_EQ(answer.status, 200u) << answer.body;
        return *json::from_text<json::Value>(answer.body)->find("session")->find("id")->as_string();
    }
    // Builds a route under the fixture's own session. For a session made by a later connect() the
    // tests spell the route out, as this would name the wrong one.
    std::string path(std::string_view tail) { return "/v1/remote/sessions/" + session + std::string(tail); }

    // Must stay declared before client: members are initialised in order of declaration and client
    // reads server->origin(). Destruction runs the other way, so the client goes before the server
    // it talks to.
    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
    std::string session;
};

// All three cases act on the same first session, which nothing has ended, so a session may be
// reconnected more than once. What differs is where the reason comes from: /reconnect sends none
// and the grant must repeat the first session's, while /reconnect-consent must use the one it
// sends.
TEST_F(SessionRoutesTest, AReconnectGrantsANewSessionToTheSameHostWithItsReason) {
    struct Case {
        std::string route;
        std::string body;
        // The reason expected in the new grant, not one that is sent; the body holds what is sent.
        // The first two rows also show that droppedSecondsAgo may be left out.
        std::string reason;
    } cases[] = {
        {"/reconnect", R"({"viewerKey":")" + kNewViewerKey + R"(","droppedSecondsAgo":4.5})", "Printer will not print"},
        {"/reconnect", R"({"viewerKey":")" + kNewViewerKey + R"("})", "Printer will not print"},
        {"/reconnect-consent", R"({"viewerKey":")" + kNewViewerKey + R"(","reason":"Once more, please"})",
         "Once more, please"},
    };
    for (const Case& c : cases) {
        auto answer = post(path(c.route), c.body);
        ASSERT_EQ(answer.status, 200u) << c.route << " " << answer.body;
        // Kept as a named copy because made, on the next line, is a reference into it, and the
        // ticket is read from it again for the redeem.
        const json::Value value = *json::from_text<json::Value>(answer.body);
        const json::Value& made = *value.find("session");
        const std::string id = *made.find("id")->as_string();
        EXPECT_NE(id, session);
        // 64 lower-case hex digits, that is 32 bytes.
        EXPECT_TRUE(hex::is_lower_hex(*value.find("ticket")->as_string(), 64));
        // The fields are checked in the signed grant, opened with the issuer key of this server,
        // and not in the plain JSON around it.
        auto grant = security::open_signed_grant(*made.find("grant")->as_string(), server->signer().issuer_key());
        ASSERT_TRUE(grant) << grant.error().message();
        // Ties the signed grant to the id in the answer; without this, a grant still made out for
        // the old session could pass the other checks.
        EXPECT_EQ(grant->session_id, id);
        EXPECT_EQ(grant->host_id, kHostId);
        EXPECT_EQ(grant->tenant_id, kTenantId);
        EXPECT_EQ(grant->viewer_key, kNewViewerKey);
        EXPECT_EQ(grant->host_key, kHostKey);
        EXPECT_EQ(grant->reason, c.reason);
        // The new session is this Viewer's: its own routes take it.
        auto redeemed = post("/v1/remote/sessions/" + id + "/redeem",
                             R"({"ticket":")" + *value.find("ticket")->as_string() + R"("})");
        EXPECT_EQ(redeemed.status, 200u) << redeemed.body;
    }
    // Two of the three cases used /reconnect. Each route keeps its own list, so the consent case
    // does not count here.
    EXPECT_EQ(server->accepted("reconnect")->size(), 2u);
    ASSERT_EQ(server->accepted("reconnect-consent")->size(), 1u);
    // Compares parsed JSON values, so the check is on the members the server kept and not on how
    // their text was spaced.
    EXPECT_EQ((*server->accepted("reconnect-consent"))[0].body,
              *json::from_text<json::Value>(R"({"viewerKey":")" + kNewViewerKey + R"(","reason":"Once more, please"})"));
}

// Each case makes a session, ends it in its own way and then tries both ways back. Only the
// interrupted one may be resumed without asking, while asking again with consent works after each
// of the four endings.
TEST_F(SessionRoutesTest, AnInterruptedSessionIsResumedButOneEndedForGoodOnlyWithConsent) {
    const std::string reconnect = R"({"viewerKey":")" + kNewViewerKey + R"("})";
    const std::string consent = R"({"viewerKey":")" + kNewViewerKey + R"(","reason":"Once more, please"})";
    // Posts an event as the Host, with the Host's credentials. The body is joined as plain text,
    // so kind must need no JSON escaping; the tests that send free text as detail build theirs
    // with json::object.
    auto host_event = [&](const std::string& id, std::string_view kind) {
        const std::string body = R"({"kind":")" + std::string(kind) + R"(","detail":"x"})";
        EXPECT_EQ(call(http::verb::post, host_path("/sessions/" + id + "/events"), body, host_auth()).status, 200u);
    };
    struct Case {
        const char* name;
        // A function per case, because the endings go through different routes and credentials:
        // the Host's events, the Viewer's /end and the server's test route. The lambdas hold
        // host_event and the fixture by reference, so they must not outlive this test.
        std::function<void(const std::string&)> end;
        // The status expected from /reconnect: 200 for a granted resume, 410 for a session that is
        // over for good.
        unsigned resumed;
    } cases[] = {
        {"interrupted at the Host", [&](const std::string& id) { host_event(id, "session.interrupted"); }, 200},
        {"ended at the Host", [&](const std::string& id) { host_event(id, "session.ended"); }, 410},
        {"ended by its Viewer", [&](const std::string& id) { EXPECT_EQ(post("/v1/remote/sessions/" + id + "/end", "{}").status, 200u); }, 410},
        {"ended by the server",
         [&](const std::string& id) {
             EXPECT_EQ(post("/v1/test/sessions/end", R"({"session":")" + id + R"("})", {}).status, 200u);
         },
         410},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each case, since the case before has ended its own.
        const std::string id = connect();
        c.end(id);
        auto resumed = post("/v1/remote/sessions/" + id + "/reconnect", reconnect);
        EXPECT_EQ(resumed.status, c.resumed) << resumed.body;
        if (c.resumed != 200u) {
            auto body = json::from_text<json::Value>(resumed.body);
            ASSERT_TRUE(body && body->find("message") && body->find("message")->is_string()) << resumed.body;
        }
        // Asked even where the plain reconnect has just succeeded, so a resume already given does
        // not stop the Viewer from asking for consent on the old session.
        EXPECT_EQ(post("/v1/remote/sessions/" + id + "/reconnect-consent", consent).status, 200u);
    }
    // Of the four reconnects only the one after the interruption was granted; the three answered
    // 410 are not kept.
    EXPECT_EQ(server->accepted("reconnect")->size(), 1u);
}

// A Viewer asks to resume as soon as the channel closes, and may be given a resume before its
// Host's word that the session ended for good arrives: that resume ends with the session and is
// not resumed again; a resume the Host has taken up stays.
TEST_F(SessionRoutesTest, AResumeGivenBeforeTheHostSaidTheSessionEndedEndsWithIt) {
    const std::string reconnect = R"({"viewerKey":")" + kNewViewerKey + R"("})";
    auto host_event = [&](const std::string& id, std::string_view kind) {
        const std::string body = R"({"kind":")" + std::string(kind) + R"(","detail":"x"})";
        EXPECT_EQ(call(http::verb::post, host_path("/sessions/" + id + "/events"), body, host_auth()).status, 200u);
    };
    // Reconnects a session that must still be open to it and returns the id of the new session,
    // which is what the steps below act on.
    auto resume = [&](const std::string& id) {
        auto answer = post("/v1/remote/sessions/" + id + "/reconnect", reconnect);
        EXPECT_EQ(answer.status, 200u) << answer.body;
        return *json::from_text<json::Value>(answer.body)->find("session")->find("id")->as_string();
    };

    // The resume has to be taken before the Host's event: once session.ended is recorded, the
    // first reconnect would itself get 410 and there would be no early resume to test.
    const std::string early = resume(session);
    host_event(session, "session.ended");
    // The Host's event named only the first session, yet its resume is closed too, because the
    // Host had not started it.
    EXPECT_EQ(post("/v1/remote/sessions/" + early + "/reconnect", reconnect).status, 410u);

    // One the Host took up goes on.
    const std::string other = connect();
    const std::string taken = resume(other);
    // The one difference from the steps above: the Host reports the resume itself as started
    // before it ends the session behind it. Swapping this line with the next would make it the
    // early case again.
    host_event(taken, "session.started");
    host_event(other, "session.ended");
    // The resume outlives the end of the session it came from, so it can be resumed in its turn.
    EXPECT_EQ(post("/v1/remote/sessions/" + taken + "/reconnect", reconnect).status, 200u);
}

// A resume names the session it resumes, so that the PC reuses that session's consent, and asks
// for no more than the person at the PC allowed, as its Host recorded it; asking again with
// consent is a session of its own.
TEST_F(SessionRoutesTest, AResumeNamesTheSessionItResumesAndAsksForWhatThePersonAllowed) {
    const std::string reconnect = R"({"viewerKey":")" + kNewViewerKey + R"("})";
    const std::string consent = R"({"viewerKey":")" + kNewViewerKey + R"(","reason":"Once more, please"})";
    // Builds the body through json::object so that any detail is escaped properly; the details
    // here are whole sentences that the server has to read back.
    auto host_event = [&](const std::string& id, std::string_view kind, std::string_view detail) {
        const std::string body = json::to_text(json::Value(json::object({{"kind", kind}, {"detail", detail}})));
        EXPECT_EQ(call(http::verb::post, host_path("/sessions/" + id + "/events"), body, host_auth()).status, 200u);
    };
    // Checks the status and returns the opened grant by value, so it stays usable after the parsed
    // answer is gone.
    auto grant_of = [&](const testing::HttpAnswer& answer) {
        EXPECT_EQ(answer.status, 200u) << answer.body;
        const json::Value value = *json::from_text<json::Value>(answer.body);
        return *security::open_signed_grant(*value.find("session")->find("grant")->as_string(), server->signer().issuer_key());
    };
    struct Case {
        const char* name;
        std::optional<std::string> accepted;  // the Host's "consent.accepted" detail
        // The permissions expected in the resume's grant. Where the Host's words state a number
        // that number is used, so "Allowed permissions: 3" gives 3; where they state none it stays
        // at the 63 the session asked for, so the 77 at the end of a session id has no effect.
        std::uint32_t permissions;
    } cases[] = {
        {"allowed in part", "Allowed permissions: 3", 3},
        {"resumed before", "Resumed after the connection dropped; the consent given for session x carries over (permissions 17)", 17},
        {"no word of the consent", std::nullopt, 63},
        {"approved by the installed Host", "Approved permissions: 5", 5},
        // The permissions are read from the words that state them, never from other digits.
        {"an installed Host's resume, naming a session whose id ends in digits",
         "Resumed after the connection dropped; the consent given for session 0123456789abcdef0123456789abcd77 carries over", 63},
        {"an installed Host's hand-over", "Handed over by Bo 2 to Al 7; the consent given for that session carries over", 63},
        {"the PC's password", "The PC's own password was given (unattended access while not enrolled)", 63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = connect();
        // The case with no value posts no consent event at all, which is not the same as posting
        // one with an empty detail.
        if (c.accepted) host_event(id, "consent.accepted", *c.accepted);
        // An interruption and not an end, since a session ended for good would answer the
        // reconnect with 410.
        host_event(id, "session.interrupted", "Viewer disconnected");
        const security::Grant resumed = grant_of(post("/v1/remote/sessions/" + id + "/reconnect", reconnect));
        // The resume must name the session it continues. The session asked for with consent,
        // checked below, must name none, as it is to stand on a consent of its own.
        EXPECT_EQ(resumed.resume_of, std::optional<std::string>(id));
        EXPECT_EQ(resumed.permissions, c.permissions);
        const security::Grant asked = grant_of(post("/v1/remote/sessions/" + id + "/reconnect-consent", consent));
        EXPECT_EQ(asked.resume_of, std::nullopt);
        // Asking anew goes back to the full 63, even in the case where the person had allowed only
        // 3: the earlier limit belongs to the earlier consent.
        EXPECT_EQ(asked.permissions, 63u);
    }
}

// A resume of a resume asks for what the first session was allowed, whichever Host recorded the
// consent: the installed Host's resume text names the session it resumes and no permissions, the
// desktop program's names both.
TEST_F(SessionRoutesTest, AResumeOfAResumeAsksForWhatTheFirstSessionWasAllowed) {
    const std::string reconnect = R"({"viewerKey":")" + kNewViewerKey + R"("})";
    auto host_event = [&](const std::string& id, std::string_view kind, std::string_view detail) {
        const std::string body = json::to_text(json::Value(json::object({{"kind", kind}, {"detail", detail}})));
        EXPECT_EQ(call(http::verb::post, host_path("/sessions/" + id + "/events"), body, host_auth()).status, 200u);
    };
    struct Case {
        const char* name;
        // The permissions the first session asks for. In the second case 63 are asked and 3
        // allowed, so a resume that copied the request and not the consent would show up as 63.
        std::uint32_t asked;
        std::string first;  // the first session's "consent.accepted"
        std::uint32_t allowed;
        // Makes the Host's consent text for a resume, from the id of the session resumed and the
        // permissions allowed. The first case ignores the number, so there the limit can't be read
        // from the resume's own text.
        std::function<std::string(const std::string& resumed, std::uint32_t allowed)> resumed_text;
    } cases[] = {
        {"the installed Host", 5, "Approved permissions: 5", 5,
         [](const std::string& resumed, std::uint32_t) {
             return "Resumed after the connection dropped; the consent given for session " + resumed + " carries over";
         }},
        {"the desktop program's Host", 63, "Allowed permissions: 3", 3,
         [](const std::string& resumed, std::uint32_t allowed) {
             return "Resumed after the connection dropped; the consent given for session " + resumed +
                    " carries over (permissions " + std::to_string(allowed) + ")";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = post("/v1/remote/sessions", R"({"hostId":"host-1","viewerKey":")" + kViewerKey +
                                                          R"(","permissions":)" + std::to_string(c.asked) + "}");
        ASSERT_EQ(made.status, 200u) << made.body;
        std::string id = *json::from_text<json::Value>(made.body)->find("session")->find("id")->as_string();
        host_event(id, "consent.accepted", c.first);
        // Walks a chain: each round interrupts the latest session, resumes it and makes the resume
        // the next one to interrupt. In the second case the first grant carries 3, its Host
        // records "(permissions 3)", and rounds two and three must again give 3. One round would
        // only test a resume of a first session.
        for (int resume = 1; resume <= 3; ++resume) {
            SCOPED_TRACE(resume);
            host_event(id, "session.interrupted", "Viewer disconnected");
            auto answer = post("/v1/remote/sessions/" + id + "/reconnect", reconnect);
            ASSERT_EQ(answer.status, 200u) << answer.body;
            const json::Value value = *json::from_text<json::Value>(answer.body);
            const auto grant =
                security::open_signed_grant(*value.find("session")->find("grant")->as_string(), server->signer().issuer_key());
            ASSERT_TRUE(grant);
            // The session named is the one just interrupted, not the first of the chain.
            EXPECT_EQ(grant->resume_of, std::optional<std::string>(id));
            EXPECT_EQ(grant->permissions, c.allowed);
            // The event is posted to the new session, but its text names the old one, so it must
            // come before id is moved on; after that line the text would name the session itself.
            host_event(grant->session_id, "consent.accepted", c.resumed_text(id, c.allowed));
            id = grant->session_id;
        }
    }
}

// A refusal by the Host ends the session there: it is no longer listed, its Viewer's resume is
// told the refusal, and the session list says why it ended; an installed Host may be asked again.
TEST_F(SessionRoutesTest, AHostsRefusalEndsTheSessionAndIsWhatItsResumeIsTold) {
    const std::string body = R"({"kind":"consent.denied","detail":"User declined or consent timed out"})";
    EXPECT_EQ(call(http::verb::post, host_path("/sessions/" + session + "/events"), body, host_auth()).status, 200u);
    // The answer to a heartbeat lists the Host's sessions, which makes it the way to see whether
    // the Host is still told of this one.
    auto beat = call(http::verb::post, host_path("/heartbeat"), kHeartbeatBody, host_auth());
    ASSERT_EQ(beat.status, 200u) << beat.body;
    const json::Value answer = *json::from_text<json::Value>(beat.body);
    // An empty list passes as well; what counts is that the refused session is not in it.
    for (const json::Value& s : *answer.find("sessions")->as_array()) EXPECT_NE(*s.find("id")->as_string(), session);
    auto resumed = post(path("/reconnect"), R"({"viewerKey":")" + kNewViewerKey + R"("})");
    EXPECT_EQ(resumed.status, 410u);
    // The Viewer is told a fixed opening followed by the Host's own detail, word for word.
    EXPECT_EQ(member_text(resumed.body, "message"), "The PC refused the session: User declined or consent timed out");
    auto listing = call(http::verb::get, "/v1/remote/sessions", "");
    ASSERT_EQ(listing.status, 200u) << listing.body;
    // Without this flag a listing that had dropped the session would pass, since the check on
    // endReason would then never run. So the session leaves the Host's list but stays in the
    // Viewer's.
    bool found = false;
    const json::Value listed = *json::from_text<json::Value>(listing.body);
    for (const json::Value& s : *listed.as_array())
        if (*s.find("id")->as_string() == session) {
            found = true;
            // The listing gives a short reason of its own and not the Host's detail that the
            // reconnect was answered with.
            EXPECT_EQ(*s.find("endReason"), json::Value("Consent denied"));
        }
    EXPECT_TRUE(found) << listing.body;
    // A refusal does not bar another ask here. The run-once support PC in the next test differs:
    // there this route answers 410.
    EXPECT_EQ(post(path("/reconnect-consent"), R"({"viewerKey":")" + kNewViewerKey + R"(","reason":"Again"})").status, 200u);
}

// A run-once support PC whose person ended support, or that refused, takes nothing more but a new
// code: a resume, a resume given just before its word came and another ask are all told so.
TEST_F(SessionRoutesTest, ARunOnceSupportPcThatEndedSupportOrRefusedWantsANewCode) {
    // Sent without any sign-in headers: the PC gets its host id, its credential and the code to
    // pass on in this answer.
    auto pc = post("/v1/remote/pellwin", R"({"name":"Ann's PC","publicKey":")" + kHostKey + R"("})", {});
    ASSERT_EQ(pc.status, 200u) << pc.body;
    const std::string host = member_text(pc.body, "hostId"), credential = member_text(pc.body, "credential");
    const std::string code = member_text(pc.body, "code");
    // Joins by code with hostId null; the code alone tells the server which PC is meant.
    auto joined = post("/v1/remote/sessions", R"({"hostId":null,"code":")" + code + R"(","viewerKey":")" + kViewerKey +
                                                  R"(","reason":"Printer","permissions":null})");
    ASSERT_EQ(joined.status, 200u) << joined.body;
    const json::Value made = *json::from_text<json::Value>(joined.body);
    const std::string id = *made.find("session")->find("id")->as_string();
    // Opened here for its tenant_id, which host_auth needs beside the credential for the PC's
    // events to be accepted.
    const auto grant = security::open_signed_grant(*made.find("session")->find("grant")->as_string(), server->signer().issuer_key());
    ASSERT_TRUE(grant);
    // The same as host_event in the other tests, but for this PC: its own host id in the path and
    // its own credential and tenant in the headers, in place of the defaults for host-1.
    auto pc_event = [&](const std::string& session_id, std::string_view kind, std::string_view detail) {
        const std::string body = json::to_text(json::Value(json::object({{"kind", kind}, {"detail", detail}})));
        EXPECT_EQ(call(http::verb::post, host_path("/sessions/" + session_id + "/events", host), body,
                       host_auth(credential, grant->tenant_id)).status, 200u);
    };
    const std::string reconnect = R"({"viewerKey":")" + kViewerKey + R"("})";
    const std::string again = R"({"viewerKey":")" + kViewerKey + R"(","reason":"Again"})";
    pc_event(id, "session.started", "Peer identity verified");
    pc_event(id, "session.interrupted", "The server did not answer in time");
    // Taken after the interruption and before the PC's last word, so that a resume is outstanding
    // when support ends. After session.ended this would be refused and there would be no second
    // session for the loop below.
    auto early = post("/v1/remote/sessions/" + id + "/reconnect", reconnect);
    ASSERT_EQ(early.status, 200u) << early.body;
    const std::string resume = *json::from_text<json::Value>(early.body)->find("session")->find("id")->as_string();
    pc_event(id, "session.ended", "The person at the PC ended support");
    // Checks the session the PC named and the resume it had not taken up. Both must refuse both
    // routes with the same message, so the Viewer can't get round the end of support by asking for
    // consent.
    for (const std::string& ended : {id, resume}) {
        SCOPED_TRACE(ended);
        auto resumed = post("/v1/remote/sessions/" + ended + "/reconnect", reconnect);
        EXPECT_EQ(resumed.status, 410u);
        EXPECT_EQ(member_text(resumed.body, "message"), kSupportEndedAtPc);
        auto asked = post("/v1/remote/sessions/" + ended + "/reconnect-consent", again);
        EXPECT_EQ(asked.status, 410u);
        EXPECT_EQ(member_text(asked.body, "message"), kSupportEndedAtPc);
    }

    // Its refusals, each with what it said.
    struct Refusal {
        // detail is what the PC sends, told what the Viewer must read. The first detail already
        // speaks of a new code and is passed on after the fixed opening alone; the second does
        // not, so the advice to ask for one is added to it.
        std::string detail, told;
    } refusals[] = {
        {"Pellwin has ended; get a new code", "The PC refused the session: Pellwin has ended; get a new code"},
        {"User declined or consent timed out",
         "The PC refused the session: User declined or consent timed out; ask the person there for a new code to connect again"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.detail);
        // A new code, a new session, refused by the PC.
        auto other = post("/v1/remote/pellwin", R"({"name":"Ann's PC","publicKey":")" + kHostKey + R"("})", {});
        ASSERT_EQ(other.status, 200u);
        auto next = post("/v1/remote/sessions", R"({"hostId":null,"code":")" + member_text(other.body, "code") +
                                                    R"(","viewerKey":")" + kViewerKey + R"(","reason":"Printer","permissions":null})");
        ASSERT_EQ(next.status, 200u) << next.body;
        const json::Value n = *json::from_text<json::Value>(next.body);
        const std::string next_id = *n.find("session")->find("id")->as_string();
        // Gives both the host id for the event's path and the tenant for its headers. The PC has
        // registered again, so the values from the first part of the test must not be used here.
        const auto next_grant = security::open_signed_grant(*n.find("session")->find("grant")->as_string(), server->signer().issuer_key());
        ASSERT_TRUE(next_grant);
        const std::string body = json::to_text(json::Value(json::object({{"kind", "consent.denied"}, {"detail", r.detail}})));
        EXPECT_EQ(call(http::verb::post, host_path("/sessions/" + next_id + "/events", next_grant->host_id), body,
                       host_auth(member_text(other.body, "credential"), next_grant->tenant_id)).status, 200u);
        auto resumed = post("/v1/remote/sessions/" + next_id + "/reconnect", reconnect);
        EXPECT_EQ(resumed.status, 410u);
        EXPECT_EQ(member_text(resumed.body, "message"), r.told);
        // Asking with consent is refused too, where an enrolled Host's refusal still allowed it.
        EXPECT_EQ(post("/v1/remote/sessions/" + next_id + "/reconnect-consent", again).status, 410u);
    }
}

TEST_F(SessionRoutesTest, TheServerEndsOnlyASessionItMadeAndTheHostNoLongerListsIt) {
    // Sends a heartbeat as the Host and tells whether the answer lists the fixture's session. Each
    // call asks the server afresh, so it can be used before and after the end.
    auto listed = [&] {
        auto beat = call(http::verb::post, host_path("/heartbeat"), kHeartbeatBody, host_auth());
        EXPECT_EQ(beat.status, 200u) << beat.body;
        const json::Value answer = *json::from_text<json::Value>(beat.body);
        for (const json::Value& s : *answer.find("sessions")->as_array())
            if (*s.find("id")->as_string() == session) return true;
        return false;
    };
    // Shows that the session is listed to begin with; otherwise the last check could pass without
    // anything having been ended.
    ASSERT_TRUE(listed());
    // Requests that must end nothing. The row with another member names the real session, so a
    // server that ended it and only then refused the body would be caught by the listing after the
    // loop.
    struct Row {
        const char* name;
        std::string body;
        unsigned status;
    } rows[] = {
        {"unknown session", R"({"session":"0123"})", 404},
        {"no session", "{}", 400},
        {"another member", R"({"session":")" + session + R"(","x":1})", 400},
        {"session that is no text", R"({"session":7})", 400},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // No headers, so each status here comes from the body alone and not from a missing
        // sign-in.
        auto answer = post("/v1/test/sessions/end", row.body, {});
        EXPECT_EQ(answer.status, row.status) << answer.body;
        auto body = json::from_text<json::Value>(answer.body);
        ASSERT_TRUE(body && body->find("message") && body->find("message")->is_string()) << answer.body;
    }
    EXPECT_TRUE(listed());
    EXPECT_EQ(post("/v1/test/sessions/end", R"({"session":")" + session + R"("})", {}).status, 200u);
    EXPECT_FALSE(listed());
}

TEST_F(SessionRoutesTest, AnActionIsStartedAndItsStateRead) {
    for (const std::string kind : {"sas", "restart"}) {
        auto started = post(path("/actions"), R"({"kind":")" + kind + R"("})");
        ASSERT_EQ(started.status, 200u) << started.body;
        const std::string id = *json::from_text<json::Value>(started.body)->find("id")->as_string();
        // 32 lower-case hex digits, that is 16 bytes; a ticket is twice as long.
        EXPECT_TRUE(hex::is_lower_hex(id, 32)) << id;
        auto state = call(http::verb::get, path("/actions/" + id), {});
        ASSERT_EQ(state.status, 200u) << state.body;
        const json::Value value = *json::from_text<json::Value>(state.body);
        // No Host reports on the action in this test, so its state is still the first one. The
        // detail must be text even now, and neither null nor absent.
        EXPECT_EQ(*value.find("state")->as_string(), "pending");
        EXPECT_TRUE(value.find("detail")->is_string());
    }
    // One for each kind so far. The count is taken before the third action below is started, which
    // would make it 3.
    EXPECT_EQ(server->accepted("actions")->size(), 2u);
    // An action of one session is not another's.
    const std::string other = connect();
    auto started = post(path("/actions"), R"({"kind":"sas"})");
    const std::string id = *json::from_text<json::Value>(started.body)->find("id")->as_string();
    // The action exists and both sessions belong to this Viewer, so the 404 can only come from
    // looking it up under the wrong session. A session of another Viewer gives 403.
    EXPECT_EQ(call(http::verb::get, "/v1/remote/sessions/" + other + "/actions/" + id, {}).status, 404u);
}

// A pending Host's offer, its Yes and receipt are the Host tests' (they check the signatures).
TEST_F(SessionRoutesTest, AnEnrolmentRequestForAnEnrolledPcIsRefusedAndAScriptedFailureAnswered) {
    // Scripts one failure: of the two identical requests that follow, the first gets the 503 and
    // the second reaches the route's own answer, 409.
    ASSERT_TRUE(server->script_route("enrollment", RouteScript{1, 503, std::nullopt}));
    EXPECT_EQ(post(path("/enrollment"), R"({"clientId":"client-9"})").status, 503u);
    auto answer = post(path("/enrollment"), R"({"clientId":"client-9"})");
    EXPECT_EQ(answer.status, 409u) << answer.body;
    EXPECT_EQ(answer.body, R"({"message":"This PC is already enrolled"})");
    // Neither the scripted failure nor the refusal counts as an accepted request.
    EXPECT_TRUE(server->accepted("enrollment")->empty());
}

TEST_F(SessionRoutesTest, TheEventsOfASessionAreItsLedgerEntriesInOrder) {
    // A second session of the same Host, there to show that the ledger is read for one session at
    // a time. Its event is posted between the two of the first, so a listing that mixed sessions
    // would differ in both count and order.
    const std::string other = connect();
    const auto host_event = [&](const std::string& id, std::string_view kind, std::string_view detail) {
        const std::string body = json::to_text(json::Value(json::object({{"kind", kind}, {"detail", detail}})));
        EXPECT_EQ(call(http::verb::post, host_path("/sessions/" + id + "/events"), body, host_auth()).status, 200u);
    };
    host_event(session, "session.recording_on", "on (PC time 2026-01-01T10:00:00Z)");
    host_event(other, "session.started", "elsewhere");
    host_event(session, "session.recording_off", "off; the PC sent 5 frames, 9 bytes");
    auto answer = call(http::verb::get, path("/events"), {});
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.content_type, "application/json");
    const json::Value value = *json::from_text<json::Value>(answer.body);
    ASSERT_TRUE(value.is_array()) << answer.body;
    // The first entry is not posted by this test: the server records the creation itself, with the
    // reason connect() gave as its detail.
    struct Expected {
        std::string kind, detail;
    } expected[] = {{"session.created", "Printer will not print"},
                    {"session.recording_on", "on (PC time 2026-01-01T10:00:00Z)"},
                    {"session.recording_off", "off; the PC sent 5 frames, 9 bytes"}};
    // ASSERT, because the loop indexes the array up to this size and would read past the end of a
    // shorter one.
    ASSERT_EQ(value.as_array()->size(), std::size(expected)) << answer.body;
    // Starting at 0 requires the first sequence to be at least 1. After that the numbers need only
    // rise; gaps are allowed, as the other session's entries come in between.
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const json::Value& e = (*value.as_array())[i];
        SCOPED_TRACE(i);
        // Exactly kind, detail, sequence and at: a member added to the entries fails here on
        // purpose, so the shape can't change unnoticed.
        EXPECT_EQ(e.as_object()->size(), 4u) << json::to_text(e);
        EXPECT_EQ(*e.find("kind")->as_string(), expected[i].kind);
        EXPECT_EQ(*e.find("detail")->as_string(), expected[i].detail);
        const auto sequence = e.find("sequence")->as_u64();
        ASSERT_TRUE(sequence);
        EXPECT_GT(*sequence, last);
        last = *sequence;
        // An RFC 3339 time of now, as the console reads it.
        const std::string at = *e.find("at")->as_string();
        const auto ms = parse_iso_time(at);
        ASSERT_TRUE(ms) << at;
        // Allows a minute either way, which leaves room for a slow run but still catches a wrong
        // unit or time zone.
        EXPECT_LE(distance_to_now(*ms), 60000u) << at;
    }
    // A session without events of its Host has its creation only.
    auto others = call(http::verb::get, "/v1/remote/sessions/" + other + "/events", {});
    ASSERT_EQ(others.status, 200u);
    // The two are the creation of this session and the session.started posted to it above; the
    // recording events of the first session must not be among them.
    EXPECT_EQ(json::from_text<json::Value>(others.body)->as_array()->size(), 2u) << others.body;
}

TEST_F(SessionRoutesTest, EachBadRequestGetsItsStatusAndAJsonMessage) {
    // Gives session-2 to another user but keeps it on tenant-1 and host-1, so the rows that name
    // it get 403. The rows for session-9, which nothing has made, get 404.
    server->accounts().bind_session("session-2", "someone-else", "tenant-1", "host-1");
    using http::verb;
    // The bare member without braces, so that a row can put it in an object alone or with others
    // after it, as in "{" + key + R"(,"reason":"x"})".
    const std::string key = R"("viewerKey":")" + kViewerKey + R"(")";
    // Each row is meant to be wrong in one way, with the rest of the request in order, so the
    // status points to one rule. Most use path(), the live session of this Viewer. Sign-in missing
    // gives 401, a wrong method 405, a wrong content type 415, and a wrong shape 400. The members
    // of the two ways back do not mix: /reconnect refuses reason and /reconnect-consent refuses
    // droppedSecondsAgo.
    struct Row {
        const char* name;
        verb method;
        std::string target;
        std::string body;
        // Replaces the default headers altogether, so a row that leaves one out must still list
        // the others it needs; the text/plain row repeats the sign-in and the product header for
        // this reason.
        HeaderList headers;
        unsigned status;
    } rows[] = {
        {"reconnect without sign-in", verb::post, path("/reconnect"), "{" + key + "}", {{"X-Tarnis", "1"}}, 401},
        {"reconnect without the product header", verb::post, path("/reconnect"), "{" + key + "}",
         {{"Authorization", "Bearer " + std::string(testing::kViewerToken)}}, 400},
        {"reconnect of another Viewer's session", verb::post, "/v1/remote/sessions/session-2/reconnect",
         "{" + key + "}", viewer_auth(), 403},
        {"reconnect of an unknown session", verb::post, "/v1/remote/sessions/session-9/reconnect", "{" + key + "}",
         viewer_auth(), 404},
        {"reconnect without a key", verb::post, path("/reconnect"), "{}", viewer_auth(), 400},
        {"reconnect with a short key", verb::post, path("/reconnect"),
         R"({"viewerKey":")" + base64::encode(std::string(31, 'v')) + R"("})", viewer_auth(), 400},
        {"reconnect dropped a negative time ago", verb::post, path("/reconnect"),
         "{" + key + R"(,"droppedSecondsAgo":-1})", viewer_auth(), 400},
        {"reconnect with another member", verb::post, path("/reconnect"), "{" + key + R"(,"reason":"x"})",
         viewer_auth(), 400},
        {"reconnect as text", verb::post, path("/reconnect"), "{" + key + "}",
         {{"Authorization", "Bearer " + std::string(testing::kViewerToken)}, {"X-Tarnis", "1"},
          {"Content-Type", "text/plain"}},
         415},
        {"reconnect fetched", verb::get, path("/reconnect"), {}, viewer_auth(), 405},
        {"consent without a reason", verb::post, path("/reconnect-consent"), "{" + key + "}", viewer_auth(), 400},
        {"consent with an empty reason", verb::post, path("/reconnect-consent"), "{" + key + R"(,"reason":""})",
         viewer_auth(), 400},
        {"consent with a reason that is no text", verb::post, path("/reconnect-consent"),
         "{" + key + R"(,"reason":7})", viewer_auth(), 400},
        {"consent with droppedSecondsAgo", verb::post, path("/reconnect-consent"),
         "{" + key + R"(,"reason":"x","droppedSecondsAgo":1})", viewer_auth(), 400},
        {"action of an unknown kind", verb::post, path("/actions"), R"({"kind":"reboot"})", viewer_auth(), 400},
        {"action without a kind", verb::post, path("/actions"), "{}", viewer_auth(), 400},
        {"action in array form", verb::post, path("/actions"), R"(["sas"])", viewer_auth(), 400},
        {"action with another member", verb::post, path("/actions"), R"({"kind":"sas","x":1})", viewer_auth(), 400},
        {"action of another Viewer's session", verb::post, "/v1/remote/sessions/session-2/actions",
         R"({"kind":"sas"})", viewer_auth(), 403},
        {"action list fetched", verb::get, path("/actions"), {}, viewer_auth(), 405},
        {"unknown action", verb::get, path("/actions/0123"), {}, viewer_auth(), 404},
        {"action with a control character in its id", verb::get, path("/actions/a%01b"), {}, viewer_auth(), 400},
        {"action state with a body", verb::get, path("/actions/0123"), "{}", viewer_auth(), 400},
        {"action state posted", verb::post, path("/actions/0123"), "{}", viewer_auth(), 405},
        {"action state without sign-in", verb::get, path("/actions/0123"), {}, {{"X-Tarnis", "1"}}, 401},
        {"enrollment without a client", verb::post, path("/enrollment"), "{}", viewer_auth(), 400},
        {"enrollment with an empty client", verb::post, path("/enrollment"), R"({"clientId":""})", viewer_auth(),
         400},
        {"enrollment with a client that is no text", verb::post, path("/enrollment"), R"({"clientId":9})",
         viewer_auth(), 400},
        {"enrollment with a Host's credentials", verb::post, path("/enrollment"), R"({"clientId":"c"})",
         host_auth(), 400},
        {"enrollment fetched", verb::get, path("/enrollment"), {}, viewer_auth(), 405},
        {"events without sign-in", verb::get, path("/events"), {}, {{"X-Tarnis", "1"}}, 401},
        {"events without the product header", verb::get, path("/events"), {},
         {{"Authorization", "Bearer " + std::string(testing::kViewerToken)}}, 400},
        {"events with a Host's credentials", verb::get, path("/events"), {}, host_auth(), 400},
        {"events of another Viewer's session", verb::get, "/v1/remote/sessions/session-2/events", {}, viewer_auth(),
         403},
        {"events of an unknown session", verb::get, "/v1/remote/sessions/session-9/events", {}, viewer_auth(), 404},
        {"events of a session id with a control character", verb::get, "/v1/remote/sessions/a%01b/events", {},
         viewer_auth(), 400},
        {"events with a body", verb::get, path("/events"), "{}", viewer_auth(), 400},
        {"events with a query", verb::get, path("/events?after=3"), {}, viewer_auth(), 400},
        {"events posted", verb::post, path("/events"), "{}", viewer_auth(), 405},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto answer = call(row.method, row.target, row.body, row.headers);
        EXPECT_EQ(answer.status, row.status) << answer.body;
        auto body = json::from_text<json::Value>(answer.body);
        // Whatever the status, the answer must be JSON with a message that is text. The && order
        // matters: the member is looked up only once the body has parsed.
        ASSERT_TRUE(body && body->find("message") && body->find("message")->is_string()) << answer.body;
    }
    // Nothing refused was kept.
    for (const char* route : {"reconnect", "reconnect-consent", "actions", "enrollment"})
        EXPECT_TRUE(server->accepted(route)->empty()) << route;
}

}  // namespace
}  // namespace velmora::devserver
