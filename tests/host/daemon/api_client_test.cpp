// The Host API client against the development server over real HTTPS on
// loopback: answer sizes, refused answers and their retry delays, redirects,
// header faults caught before any connection, the key query and session
// events with their audit line. The server's scripted answers stand for
// what a real server may send.

#include "host/daemon/api_client.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "support/async.hpp"
#include "support/devserver.hpp"
#include "support/recording_log.hpp"

namespace velmora::daemon {
namespace {

using namespace std::chrono_literals;
using devserver::ScriptedAnswer;
using testing::kHostId;
using testing::kHostSecret;
using testing::kTenantId;

using testing::RecordingLog;

class HostApiClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = testing::start_devserver(testing::with_hooks());
        auto built = build_api_client(2s);
        ASSERT_TRUE(built) << built.error().chain();
        client = std::move(*built);
        config.server = server->origin();
        config.tenant_id = kTenantId;
        config.host_id = kHostId;
        config.credential = SecretBytes(kHostSecret);
    }

    void script(std::string method, std::string path, std::vector<ScriptedAnswer> answers) {
        ASSERT_TRUE(server->script_answers(std::move(method), std::move(path), std::move(answers)));
    }
    std::size_t requests() { return server->seen_requests()->size(); }

    ApiResult<json::Value> post(std::string path, json::Value body = json::Object{}) {
        return runtime.run(HostApi::post(config, client, std::move(path), std::move(body)));
    }

    std::unique_ptr<devserver::DevServer> server;
    testing::Runtime runtime;
    HttpClient client;
    identity::Config config;
};

const std::string kAnyPath = "/v1/remote/hosts/host-1/anything";

ScriptedAnswer sized(unsigned status, std::size_t bytes) {
    ScriptedAnswer a;
    a.status = status;
    a.body_bytes = bytes;
    return a;
}
ScriptedAnswer answer(unsigned status, std::string body = "{}",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.headers = std::move(headers);
    return a;
}

TEST_F(HostApiClientTest, AnswersAreReadUpToOneMebibyteAndRefusedBeyondWhateverTheirStatus) {
    struct Case {
        unsigned status;
        std::size_t bytes;
        std::string expected;
    } cases[] = {
        {200, 1048576, "value"},
        {200, 1048577, "Host API response too large"},
        {404, 1048577, "Host API response too large"},
        {500, 1048577, "Host API response too large"},
        {404, 100, "Host API returned HTTP 404"},
    };
    for (const Case& c : cases) {
        script("POST", kAnyPath, {sized(c.status, c.bytes)});
        auto got = post(kAnyPath);
        if (c.expected == "value") {
            ASSERT_TRUE(got) << got.error().text();
            ASSERT_TRUE(got->is_string());
            EXPECT_EQ(got->as_string()->size(), c.bytes - 2);
        } else {
            ASSERT_FALSE(got) << c.status << " " << c.bytes;
            EXPECT_EQ(got.error().text(), c.expected) << c.status << " " << c.bytes;
        }
    }
}

TEST_F(HostApiClientTest, AnEmpty204FailsAPostButGivesNullToTheStatusForms) {
    script("POST", kAnyPath, {answer(204, ""), answer(204, "")});
    script("GET", kAnyPath, {answer(204, "")});
    auto posted = post(kAnyPath);
    ASSERT_FALSE(posted);
    EXPECT_FALSE(posted.error().status());
    EXPECT_NE(posted.error().text(), kResponseTooLarge);

    const HostApi api = HostApi::of(config, client);
    auto pair = runtime.run(api.post_json(kAnyPath, json::Object{}));
    ASSERT_TRUE(pair) << pair.error().chain();
    EXPECT_EQ(pair->first, 204);
    EXPECT_TRUE(pair->second.is_null());
    auto got = runtime.run(api.get_json(kAnyPath));
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(got->first, 204);
    EXPECT_TRUE(got->second.is_null());
}

std::string http_date(std::time_t at) {
    char text[64];
    std::tm tm{};
    gmtime_r(&at, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

TEST_F(HostApiClientTest, RefusedAnswersCarryTheirStatusAndTheDelayTheServerAskedFor) {
    struct Case {
        unsigned status;
        std::optional<std::string> retry_after;
        std::optional<std::pair<retry::Duration, retry::Duration>> delay;  // [low, high)
    } cases[] = {
        {503, "0", std::pair<retry::Duration, retry::Duration>{1s, 1500ms}},
        {503, "5000", std::pair<retry::Duration, retry::Duration>{900s, 900s + 1ns}},
        {429, "10", std::pair<retry::Duration, retry::Duration>{10s, 15s}},
        {503, http_date(std::time(nullptr) + 300), std::pair<retry::Duration, retry::Duration>{290s, 451s}},
        {500, "10", std::nullopt},
        {503, "1\x80", std::nullopt},
        {503, std::nullopt, std::nullopt},
        {401, "10", std::nullopt},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.retry_after) headers.emplace_back("retry-after", *c.retry_after);
        script("POST", kAnyPath, {answer(c.status, "{}", headers)});
        auto got = post(kAnyPath);
        ASSERT_FALSE(got);
        ASSERT_TRUE(got.error().status()) << got.error().text();
        const HostApiStatus& s = *got.error().status();
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(got.error().text(), "Host API returned HTTP " + std::to_string(c.status));
        const std::string label = std::to_string(c.status) + " " + c.retry_after.value_or("-");
        if (!c.delay) {
            EXPECT_FALSE(s.retry_after) << label;
            continue;
        }
        ASSERT_TRUE(s.retry_after) << label;
        EXPECT_GE(*s.retry_after, c.delay->first) << label;
        EXPECT_LT(*s.retry_after, c.delay->second) << label;
    }
}

TEST_F(HostApiClientTest, ARedirectIsReturnedNotFollowed) {
    script("POST", kAnyPath, {answer(302, "{}", {{"location", "/v1/remote/hosts/host-1/elsewhere"}})});
    const std::size_t before = requests();
    auto got = post(kAnyPath);
    ASSERT_FALSE(got);
    ASSERT_TRUE(got.error().status());
    EXPECT_EQ(got.error().status()->status, 302);
    EXPECT_EQ(got.error().status()->debug(), "HostApiStatus { status: 302, retry_after: None }");
    EXPECT_EQ(requests(), before + 1);
}

TEST_F(HostApiClientTest, ALineFeedInTheTenantOrSecretFailsBeforeAnyConnection) {
    for (int which = 0; which < 2; ++which) {
        identity::Config bad = identity::clone_config(config);
        if (which == 0) bad.tenant_id = "tenant-1\nx-injected: 1";
        else bad.credential = SecretBytes("secret\r\nx-injected: 1");
        const auto before = server->stats().connections;
        auto got = runtime.run(HostApi::post(bad, client, kAnyPath, json::Object{}));
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().text().find("Invalid value of the header"), std::string::npos) << got.error().text();
        auto key = runtime.run(query_registered_key(which == 0 ? kHostSecret : "a\nb", client, bad));
        EXPECT_EQ(key, RegisteredKey(KeyUnavailable{}));
        EXPECT_EQ(server->stats().connections, before);
    }
}

TEST_F(HostApiClientTest, AnAnswerHeldPastTheLimitFails) {
    ScriptedAnswer held = answer(200);
    held.delay = 4s;  // the client's limit here is 2 s
    script("POST", kAnyPath, {held});
    auto got = post(kAnyPath);
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().status());
}

TEST_F(HostApiClientTest, TheKeyQueryTellsItsFourOutcomesApart) {
    const std::string key_path = "/v1/remote/hosts/host-1/key";
    struct Case {
        ScriptedAnswer scripted;
        RegisteredKey expected;
    } cases[] = {
        {answer(401), KeyRejected{}},
        {answer(403), KeyRejected{}},
        {sized(401, 1048577), KeyRejected{}},  // the body of a refusal is not read
        {answer(404), KeyUnknown{}},
        {answer(500, R"({"publicKey":"k"})"), KeyUnavailable{}},
        {answer(200, R"({"publicKey":""})"), RegisteredPublicKey{""}},
        {answer(200, R"({"publicKey":"MFkw"})"), RegisteredPublicKey{"MFkw"}},
        {answer(200, R"({"publicKey":5})"), KeyUnavailable{}},
        {answer(200, "not json"), KeyUnavailable{}},
        {answer(200, "[]"), KeyUnavailable{}},
    };
    for (const Case& c : cases) {
        script("GET", key_path, {c.scripted});
        EXPECT_EQ(runtime.run(query_registered_key(kHostSecret, client, config)), c.expected) << c.scripted.status;
    }
    // The server's own route: current and staged secrets, a wrong one, another Host.
    server->accounts().set_host_key(kTenantId, kHostId, "MFkwEwYHKoZIzj0CAQ");
    server->accounts().stage_host_secret(kTenantId, kHostId, SecretBytes("next-secret-0123456789"));
    EXPECT_EQ(runtime.run(query_registered_key(kHostSecret, client, config)),
              RegisteredKey(RegisteredPublicKey{"MFkwEwYHKoZIzj0CAQ"}));
    EXPECT_EQ(runtime.run(query_registered_key("next-secret-0123456789", client, config)),
              RegisteredKey(RegisteredPublicKey{"MFkwEwYHKoZIzj0CAQ"}));
    EXPECT_EQ(runtime.run(query_registered_key("wrong-secret", client, config)), RegisteredKey(KeyRejected{}));
    identity::Config other = identity::clone_config(config);
    other.host_id = "host-2";
    EXPECT_EQ(runtime.run(query_registered_key(kHostSecret, client, other)), RegisteredKey(KeyUnknown{}));
    // Nobody listening.
    identity::Config gone = identity::clone_config(config);
    const auto port = server->endpoint().port();
    server.reset();
    gone.server = "https://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(runtime.run(query_registered_key(kHostSecret, client, gone)), RegisteredKey(KeyUnavailable{}));
}

TEST_F(HostApiClientTest, ASessionEventIsLoggedThenPostedWithItsDetailCutAtNineHundredScalars) {
    RecordingLog log;
    std::string detail;
    for (int i = 0; i < 1000; ++i) detail += i % 2 == 0 ? "\xc3\xa9" : "\xf0\x9f\x98\x80";  // é and 😀
    auto posted = runtime.run(post_session_event(log, config, client, "session-1", "session.started", detail));
    ASSERT_TRUE(posted) << posted.error().text();
    const std::string cut(first_scalars(detail, 900));
    EXPECT_EQ(cut.size(), 450u * 2 + 450u * 4);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "host=host-1 session=session-1 event=session.started " + cut);
    auto records = server->host_records(std::string(kTenantId), std::string(kHostId));
    ASSERT_EQ(records->events.size(), 1u);
    EXPECT_EQ(records->events[0].detail, cut);
    EXPECT_EQ(records->events[0].kind, "session.started");

    log.refuse = true;
    const std::size_t before = requests();
    auto refused = runtime.run(post_session_event(log, config, client, "session-1", "session.ended", "x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "the event log is full");
    EXPECT_EQ(requests(), before);
}

TEST_F(HostApiClientTest, IdsFromTheServerReachThePathAsOneSegment) {
    RecordingLog log;
    for (const std::string id : {"a/b", "..", "x?y=1", "p#q", "../../key"}) {
        auto posted = runtime.run(post_session_event(log, config, client, id, "session.started", "d"));
        ASSERT_TRUE(posted) << id << ": " << posted.error().text();
        const auto seen = server->seen_requests();
        const std::string target = seen->back().target;
        EXPECT_TRUE(target.starts_with("/v1/remote/hosts/host-1/sessions/")) << target;
        EXPECT_TRUE(target.ends_with("/events")) << target;
        EXPECT_EQ(target.find_first_of("?#"), std::string::npos) << target;
        auto records = server->host_records(std::string(kTenantId), std::string(kHostId));
        EXPECT_EQ(records->events.back().session, id);
    }
    // The Host id too: a Host id holding "/" stays one segment (and the server knows no such Host).
    identity::Config odd = identity::clone_config(config);
    odd.host_id = "host-1/../host-2";
    EXPECT_EQ(runtime.run(query_registered_key(kHostSecret, client, odd)), RegisteredKey(KeyUnknown{}));
    EXPECT_EQ(server->seen_requests()->back().target, "/v1/remote/hosts/host-1%2F%2E%2E%2Fhost-2/key");
}

}  // namespace
}  // namespace velmora::daemon
