// The power step against the development server's power routes, with requests signed by the
// server's issuer: the echo the accept must carry, the refusals completed at once, and a sign-out
// carried out by its task, which posts the completion.

#include "host/daemon/power_requests_step.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <unistd.h>

#include <cstdio>

#include "engine/core/base64.hpp"
#include "engine/crypto/x25519.hpp"
#include "engine/pc_password/seal.hpp"
#include "engine/pc_password/verifier.hpp"
#include "engine/session/clock.hpp"
#include "host/os/windows_target.hpp"
#include "support/async.hpp"
#include "support/devserver.hpp"
#include "support/recording_log.hpp"
#include "support/signed_requests.hpp"
#include "support/text.hpp"
#include "tests/host/daemon/server_work_fixture.hpp"
#include "tests/platform/support/seeded_logind.hpp"

namespace velmora::test {
namespace {

namespace asio = boost::asio;
using testing_support::repeat;

// Answers each prompt at once with kIdAsync, so no person's choice ever reaches the task. `shown`
// keeps the session ids in the order they were asked, which is how the sign-out tests check who
// got the notice.
struct Broker final : os::PromptBroker {
    std::vector<std::uint32_t> shown;
    Result<int> send_message(std::uint32_t session, std::string_view, std::string_view, std::uint32_t, std::uint32_t,
                             bool) override {
        shown.push_back(session);
        return os::kIdAsync;
    }
};

// Sign-outs only: a restart or shut down asked of it fails the test.
struct NoShutdown final : os::Shutdown {
    Status initiate(const os::ShutdownRequest& r) override {
        ADD_FAILURE() << "shutdown asked: " << r.message;
        // Success is returned even though the failure is recorded, so the task under test still
        // runs to its end and the helper waiting for it is not left hanging.
        return {};
    }
};

// The two ids must differ in their first letter, since calls() shortens an id to that letter:
// "a/accept" belongs to kId1 and "b/accept" to kId2.
const std::string kId1 = repeat("a", 32);
const std::string kId2 = repeat("b", 32);

class PowerRequestsStepTest : public ServerWorkTest {
public:
    PowerRequestsStepTest() {
        d.pool = async::blocking_pool(threads);
        // This session has to be listed before request() builds a "logoff", which looks up session
        // 2 here and dereferences the result unchecked.
        sessions.records = {signed_in_session()};
    }

    std::string request(std::string id, std::string kind) {
        // `id` is moved because this is its last use, while `kind` is copied because it is
        // compared again below.
        json::Object offer{{"version", 1},          {"purpose", "olvenar-power"}, {"id", std::move(id)},
                           {"tenantId", "tenant-1"}, {"clientId", "client-1"},    {"hostId", "host-1"},
                           {"hostKey", "host-key"},  {"kind", kind},              {"policyVersion", 7},
                           {"expiresAt", kNow + 60}, {"requestedBy", "Ana"}};
        if (kind == "logoff") {
            // A sign-out names its session by the target's id and epoch, both taken from the same
            // list that the task is later given in its services. The two therefore agree as long
            // as `sessions` is not changed in between.
            const auto target = *os::windows_target_of_session(sessions, 2);
            offer["windowsTarget"] = json::object({{"id", target.id}, {"epoch", target.epoch}});
        }
        return signed_by_server(json::Value(offer));
    }

    // Runs the handler to its end on the test's runtime, so `member` may be a local passed by
    // pointer. A task launched by `start` can still be going when this returns; sign_out() waits
    // for that separately.
    Status step(json::Array list, const daemon::PowerRequestStarter& start) {
        const json::Value member(std::move(list));
        return runtime.run(daemon::handle_power_requests(d, &member, start));
    }

    // Reads back what the server received as short lines: an accept becomes "a/accept", and a
    // completion also carries its JSON body. Bodies are compared as text, so the expected strings
    // must keep "completed" before "detail".
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (const auto& r : reports_of("power")) {
            std::string line = r.id.substr(0, 1) + "/" + r.step;
            if (r.step == "complete") line += " " + json::to_text(r.body);
            out.push_back(line);
        }
        return out;
    }

    // A sign-out of session 2 carried out by its task with `signs_out`: run until the task has
    // posted its completion, its notice shown through `broker`.
    void sign_out(std::function<Status(std::uint32_t)> signs_out, Broker& broker) {
        // The services only point at the fixture's log and sessions and at the caller's broker, so
        // the broker has to outlive the task. Callers declare it before calling and keep it until
        // their checks are done.
        auto services = std::make_shared<power::PowerRequestServices>(no_shutdown);
        services->log = &log;
        services->sessions = &sessions;
        services->prompts = &broker;
        // The pause after the notice is replaced by nothing, so the sign-out follows without real
        // time passing.
        services->sleep = [](std::chrono::seconds) {};
        services->sign_out = std::move(signs_out);
        const std::string envelope = request(kId2, "logoff");
        // The server must hold exactly the envelope that the step is given, because the accept has
        // to echo it before anything is run.
        ASSERT_TRUE(server->offer_power_request("tenant-1", "host-1", kId2, envelope));
        ASSERT_TRUE(step({envelope}, daemon::power_request_starter(
                                         services, [](std::chrono::seconds) -> asio::awaitable<void> { co_return; })));
        // Two calls are the accept and the completion. The ASSERTs above leave only this helper
        // when they fail, so the caller's own checks still run afterwards.
        run_until([this] { return calls().size() >= 2; });
    }

    ListedSessions sessions;
    testing::RecordingLog log;
    NoShutdown no_shutdown;
    // Declared last so that it is destroyed first: the pool's destructor stops and joins its
    // threads while the sessions, log and shutdown above still exist.
    asio::thread_pool threads{2};
};

// Both texts are properly signed and share one id, one for a restart and the other for a shutdown,
// so only comparing the echo with the request can tell them apart.
TEST_F(PowerRequestsStepTest, AnAcceptThatDoesNotEchoTheRequestRunsNothing) {
    const std::string envelope = request(kId1, "restart");
    // The server signed another text for this id.
    ASSERT_TRUE(server->offer_power_request("tenant-1", "host-1", kId1, request(kId1, "shutdown")));
    bool started = false;
    ASSERT_TRUE(step({envelope}, [&](auto&&...) { started = true; }));
    EXPECT_EQ(d.status->lock()->problem, "Power request acknowledgement differs");
    EXPECT_FALSE(started);
    EXPECT_EQ(calls(), (std::vector<std::string>{"a/accept"}));
    ASSERT_EQ(d.config.consumed.size(), 1u);
    // The id is used up although nothing ran. It is remembered until kNow + 3600, far beyond the
    // request's own expiry at kNow + 60, so offering it again within its lifetime cannot run it.
    EXPECT_EQ(d.config.consumed[0], (identity::Consumed{"power:" + kId1, kNow + 3600}));
}

TEST_F(PowerRequestsStepTest, RefusalsAreCompletedAtOnce) {
    d.paused = true;
    const std::string envelope = request(kId1, "restart");
    ASSERT_TRUE(server->offer_power_request("tenant-1", "host-1", kId1, envelope));
    // The same envelope is given twice in one step, and the single accept and completion below
    // show that the second copy is dropped. The empty starter is enough because a refusal never
    // reaches it.
    ASSERT_TRUE(step({envelope, envelope}, {}));
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "a/accept", R"(a/complete {"completed":false,"detail":"Remote access is paused on this PC"})"}));
}

TEST_F(PowerRequestsStepTest, ASignOutIsCarriedOutAndCompleted) {
    Broker broker;
    std::vector<std::uint32_t> signed_out;
    sign_out(
        [&signed_out](std::uint32_t id) -> Status {
            signed_out.push_back(id);
            return {};
        },
        broker);
    EXPECT_EQ(calls(), (std::vector<std::string>{"b/accept", R"(b/complete {"completed":true,"detail":null})"}));
    // The 2 in both lists comes from the request's windowsTarget, resolved back to a session: the
    // notice and the sign-out must reach the same one.
    EXPECT_EQ(broker.shown, (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(signed_out, (std::vector<std::uint32_t>{2}));
}

// The sign-out through the test's own logind: it ends the seeded session named in the request,
// leaves the other one, and the task posts its completion.
TEST_F(PowerRequestsStepTest, ASignOutEndsTheSessionInLogind) {
    if (::geteuid() != 0) GTEST_SKIP() << "logind of the test's own needs root";
    // Session 7 is the control: it must survive, which shows that only the session named in the
    // request is ended.
    auto logind = testing::SeededLogind::start({{"2", 65534, "nobody"}, {"7", 0, "root"}});
    ASSERT_TRUE(logind) << logind.error().chain();
    Broker broker;
    // The bus address is captured by value, so the callback carries its own copy into the task.
    sign_out([this, address = (*logind)->bus_address()](
                 std::uint32_t id) { return power::sign_out_session(sessions, address, id); },
             broker);
    EXPECT_EQ(calls(), (std::vector<std::string>{"b/accept", R"(b/complete {"completed":true,"detail":null})"}));
    EXPECT_EQ(broker.shown, (std::vector<std::uint32_t>{2}));
    EXPECT_TRUE((*logind)->ended("2")) << (*logind)->logind_output();
    // The end of the session is checked from several sides: logind reports it ended, its scope was
    // stopped once, its leader process is gone, and only session 7 is still listed.
    EXPECT_EQ((*logind)->stopped_units(), (std::vector<std::string>{"session-2.scope replace"}));
    EXPECT_FALSE((*logind)->leader_running("2"));
    EXPECT_TRUE((*logind)->leader_running("7"));
    auto names = (*logind)->session_names();
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"7"}));
}

// Both the post and the wait are passed in, so the retry schedule is checked without a server or
// real delays. Waits fall only between attempts: three failures give waits of 5 and 10 seconds,
// with none after the last.
TEST(PowerRequestRetries, ThreeAttemptsFiveAndTenSecondsApart) {
    std::vector<int> waits;
    int attempts = 0;
    auto answer = testing::run_async(daemon::post_three_times(
        [&attempts]() -> asio::awaitable<daemon::ApiResult<json::Value>> {
            ++attempts;
            co_return daemon::ApiResult<json::Value>(std::unexpected(daemon::ApiError(Error("down"))));
        },
        [&waits](std::chrono::seconds s) -> asio::awaitable<void> {
            waits.push_back(static_cast<int>(s.count()));
            co_return;
        }));
    EXPECT_FALSE(answer);
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(waits, (std::vector<int>{5, 10}));
    attempts = 0;
    waits.clear();
    answer = testing::run_async(daemon::post_three_times(
        [&attempts]() -> asio::awaitable<daemon::ApiResult<json::Value>> {
            // The first call makes `attempts` 1 and fails, the second makes it 2 and succeeds. One
            // wait of 5 seconds lies between them, and the success ends the retries.
            if (++attempts < 2) co_return daemon::ApiResult<json::Value>(std::unexpected(daemon::ApiError(Error("x"))));
            co_return json::Value(json::Object{});
        },
        [&waits](std::chrono::seconds s) -> asio::awaitable<void> {
            waits.push_back(static_cast<int>(s.count()));
            co_return;
        }));
    EXPECT_TRUE(answer);
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(waits, (std::vector<int>{5}));
}

// A PC that is not enrolled takes a request only with its own password, sealed for this Host
// and this request's key: the refusals before the password, each check of the password in its
// order, the wrong passwords counted towards a lock-out, and the audit line of each refusal.
class PowerRequestsOfAPcNotEnrolled : public PowerRequestsStepTest {
public:
    PowerRequestsOfAPcNotEnrolled() {
        keys = *crypto::x25519_generate();
        // The public key set here is used twice more: seal() encrypts to it and offered() sends it
        // as hostKey. Replacing it later in a test would make earlier seals unreadable.
        d.config.public_key = base64::encode(keys.public_key);
        d.config.private_key = SecretBytes(std::string_view(base64::encode(keys.private_key.span())));
        d.config.pending = true;
        d.log = &log;
        const std::string salt = "0123456789abcdef";
        // The derivation takes the raw salt bytes, while the verifier stores salt and result in
        // base64. The 100000 rounds appear here and in the verifier, and the two must stay equal
        // or the right password would no longer match.
        auto derived = pc_password::derive_pbkdf2_sha256(
            std::span(reinterpret_cast<const std::uint8_t*>(kPassword.data()), kPassword.size()),
            std::span(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()), 100000);
        d.config.pc_password =
            pc_password::Verifier{base64::encode(salt), base64::encode(derived->span()), 100000, kNow, "admin"};
    }

    // The issue time counts from kNow and not from the test clock, so a test that moves the clock
    // must pass the same offset here. The sum is made in signed numbers so that -300 gives kNow -
    // 300.
    std::string seal(std::string password, std::int64_t issued_after_now) {
        // The label ties the seal to kRequestKey, the same key that offered() puts in requestKey;
        // a seal made under another label would not open for that request.
        auto label = pc_password::power_request_label(kRequestKey);
        return *pc_password::seal_password(d.config.public_key, "tenant-1", "host-1", *label,
                                           std::span(password.data(), password.size()),
                                           static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) + issued_after_now));
    }
    // A restart of request `id` carrying `sealed`, offered by the server.
    std::string offered(const std::string& id, const std::string& sealed) {
        // Expiry follows the clock and not kNow, so a request offered after a test has moved the
        // clock is still current. With the clock at kNow + 841 it expires at kNow + 901.
        const json::Object offer{{"version", 1},          {"purpose", "olvenar-power"}, {"id", id},
                                 {"tenantId", "tenant-1"}, {"clientId", "client-1"},    {"hostId", "host-1"},
                                 {"hostKey", d.config.public_key}, {"kind", "restart"}, {"policyVersion", 7},
                                 {"expiresAt", session::unix_now(clock) + 60}, {"requestedBy", "Ana"},
                                 {"passwordSeal", sealed},
                                 {"requestKey", kRequestKey}};
        const std::string envelope = signed_by_server(json::Value(offer));
        // EXPECT is used because this function returns a value, and a failing ASSERT can only
        // return from a void one.
        EXPECT_TRUE(server->offer_power_request("tenant-1", "host-1", id, envelope));
        return envelope;
    }
    // The completion's detail of request `id` after one step, or "started" when it went to its task.
    std::string outcome(const std::string& id, const std::string& sealed) {
        // Turns one request into one comparable string: "started", the completion's detail, or
        // "nothing (...)" with the daemon's problem text when no completion was posted.
        bool started = false;
        const std::size_t before = calls().size();
        EXPECT_TRUE(step({offered(id, sealed)}, [&](auto&&...) { started = true; }));
        if (started) return "started";
        const auto seen = calls();
        // The ids from id() all begin with "0", so the prefix only proves that the last call is a
        // completion. The count taken before the step is what shows that it belongs to this
        // request.
        if (seen.size() <= before || !seen.back().starts_with(id.substr(0, 1) + "/complete "))
            return "nothing (" + d.status->lock()->problem + ")";
        // The JSON body starts after the first space of a line such as "0/complete {...}". If its
        // detail is not a string, the whole line is returned so that a failed comparison shows it.
        auto body = json::from_text<json::Value>(seen.back().substr(seen.back().find(' ') + 1));
        const json::Value* detail = body ? body->find("detail") : nullptr;
        return detail != nullptr && detail->is_string() ? *detail->as_string() : seen.back();
    }

    static constexpr std::string_view kPassword = "correct horse battery";
    static constexpr std::string_view kRequestKey = "0123456789abcdef0123456789abcdef";
    crypto::X25519KeyPair keys;
    int next_id = 0;
    // Request ids in turn: 32 hexadecimal digits of 1, 2, 3 ...
    static std::string hex_id(int n) {
        // Room for 32 digits and the terminating null.
        char text[33];
        std::snprintf(text, sizeof text, "%032x", static_cast<unsigned>(n));
        return text;
    }
    // Counts up before use, so the first id is hex_id(1). The log checks that name hex_id(2) and
    // hex_id(6) rely on each row taking exactly one id, in row order.
    std::string id() { return hex_id(++next_id); }
};

TEST_F(PowerRequestsOfAPcNotEnrolled, ThePasswordIsCheckedInItsOrder) {
    const std::string right(kPassword);
    // Sealed once and sent by the first two rows, so the second meets a seal that has already been
    // used.
    const std::string used = seal(right, -300);
    // The rows depend on their order, because the first must use up the seal that the second
    // repeats. The others sit on the edges of the time window: 300 seconds old and 30 ahead are
    // taken, 301 old and 31 ahead are refused.
    struct Row {
        const char* name;
        std::string sealed;
        std::string expected;
    } rows[] = {
        {"issued 300 s ago", used, "started"},
        {"the same seal again", used, "PC password refused: This password was already used; try again"},
        {"issued 30 s ahead", seal(right, 30), "started"},
        {"issued 301 s ago", seal(right, -301), "PC password refused: The password was entered too long ago; try again"},
        {"issued 31 s ahead", seal(right, 31), "PC password refused: The password was entered too long ago; try again"},
        {"sealed for another Host", "not a sealed password", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string request_id = id();
        const std::string got = outcome(request_id, row.sealed);
        // An empty expectation means that only the refusal's prefix is fixed, not the reason after
        // it.
        if (row.expected.empty()) EXPECT_TRUE(got.starts_with("PC password refused: ")) << got;
        else EXPECT_EQ(got, row.expected);
        // The request's id is used up whether the password was accepted or refused.
        EXPECT_TRUE(daemon::is_consumed_key(d.config, "power:" + request_id));
    }
    // Six rows less the two that started leave four refusals, one audit line each. The first comes
    // from the second row, hence hex_id(2).
    EXPECT_EQ(log.lines.size(), 4u);
    EXPECT_TRUE(log.lines[0].starts_with("host=host-1 power=" + hex_id(2) + " PC password refused: This password "
                                         "was already used"))
        << log.lines[0];
}

TEST_F(PowerRequestsOfAPcNotEnrolled, TheFifthWrongPasswordStopsPasswordsForFifteenMinutes) {
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(outcome(id(), seal("wrong horse", 0)), "PC password refused: Wrong PC password");
    EXPECT_EQ(outcome(id(), seal("wrong horse", 0)),
              "PC password refused: Wrong PC password; password access is stopped for 15 minutes");
    // Even the right password is refused while the stop lasts, with the full 900 seconds shown as
    // 15 minutes.
    EXPECT_EQ(outcome(id(), seal(std::string(kPassword), 0)),
              "PC password refused: Too many wrong passwords: password access is stopped for 15 more minutes");
    // Moves to 841 seconds after the stop began. The 59 seconds left are rounded up to "1 more
    // minutes" and not down to 0.
    clock.set_unix_seconds(static_cast<std::int64_t>(kNow) + 900 - 59);
    // Puts the policy's expiry beyond the moved clock, so that an expired policy cannot be what
    // refuses the request.
    d.policy->expires_at = kNow + 2000;
    // The seal is issued at the moved clock's time. With an offset of 0 it would be 841 seconds
    // old, beyond the 300 allowed.
    EXPECT_EQ(outcome(id(), seal(std::string(kPassword), 900 - 59)),
              "PC password refused: Too many wrong passwords: password access is stopped for 1 more minutes");
}

TEST_F(PowerRequestsOfAPcNotEnrolled, WhatIsRefusedBeforeThePassword) {
    // One seal serves every row and the final success. That works only because none of these
    // refusals uses it up.
    const std::string sealed = seal(std::string(kPassword), 0);
    struct Row {
        const char* name;
        std::function<void(daemon::Daemon&)> set;
        std::string expected;
    } rows[] = {
        {"an embedded Host", [](daemon::Daemon& dd) { dd.embedded = true; },
         "This PC's Host is run by an integration and does not take its password"},
        {"paused", [](daemon::Daemon& dd) { dd.paused = true; }, "Remote access is paused on this PC"},
        {"stopped", [](daemon::Daemon& dd) { dd.policy->stopped = true; }, "Remote access to this client is stopped"},
        {"off", [](daemon::Daemon& dd) { dd.policy->mode = "Off"; }, "Remote access to this client is stopped"},
        {"no elevation", [](daemon::Daemon& dd) { dd.policy->permissions = 0x3; },
         "The client's policy does not allow restarting PCs without a session"},
        {"no password set", [](daemon::Daemon& dd) { dd.config.pc_password.reset(); },
         "PC password refused: This PC has no password set"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The last row removes the verifier, so it is saved here and put back after each row. The
        // flags and policy are reset too, leaving each row with a single thing in the way.
        const auto kept = d.config.pc_password;
        d.embedded = false;
        d.paused = false;
        d.policy = host_policy("AskFirst");
        row.set(d);
        EXPECT_EQ(outcome(id(), sealed), row.expected);
        d.config.pc_password = kept;
    }
    // Only the password's own refusal is audited; the seal was never opened before it.
    EXPECT_EQ(log.lines, std::vector<std::string>{"host=host-1 power=" + hex_id(6) +
                                                  " PC password refused: This PC has no password set"});
    // With nothing in the way the same seal opens: AskFirst needs no unattended mode here.
    d.policy = host_policy("AskFirst");
    EXPECT_EQ(outcome(id(), sealed), "started");
}

TEST_F(PowerRequestsOfAPcNotEnrolled, AnAcceptAnswered429IsNotConsumed) {
    // The id is drawn first because the scripted route contains it and must be in place before the
    // step posts its accept.
    const std::string request_id = id();
    ASSERT_TRUE(server->script_answers("POST", "/v1/remote/hosts/host-1/power/" + request_id + "/accept",
                                       {devserver::ScriptedAnswer{429, "{}", {}, {}, {}}}));
    EXPECT_TRUE(outcome(request_id, seal(std::string(kPassword), 0)).starts_with("nothing")) << d.status->lock()->problem;
    EXPECT_TRUE(d.status->lock()->problem.starts_with("Power request not acknowledged: ")) << d.status->lock()->problem;
    // The id stays unused after a 429, so the same request can be taken up again by a later step.
    EXPECT_FALSE(daemon::is_consumed_key(d.config, "power:" + request_id));
}

}  // namespace
}  // namespace velmora::test
