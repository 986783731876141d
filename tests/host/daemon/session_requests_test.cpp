// Session requests while no session is live: which entry of the list is
// looked at, what a refusal posts, shows and remembers for 240 s, a used grant
// dropped without a word, the support code's target kept while nothing is
// pending; and the PC password sessions: where they are taken, the binding
// of the sealed text, its age and single use, and the lock-out.

#include "host/daemon/session_requests.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "engine/core/base64.hpp"
#include "engine/crypto/x25519.hpp"
#include "engine/pc_password/seal.hpp"
#include "engine/session/clock.hpp"
#include "support/async.hpp"
#include "support/recording_log.hpp"
#include "tests/host/daemon/daemon_fixture.hpp"

namespace velmora::daemon {
namespace {

namespace asio = boost::asio;
using test::kNow;

// The same text goes into the grant and into seal(), so the sealed password and the grant name the
// same viewer.
constexpr const char* kViewerKey = "dmlld2VyIHN0YXRpYyBrZXkgb2YgMzIgYnl0ZXMhISE=";
constexpr const char* kPassword = "correct horse";

// The comparison lets a test check the whole list of posts, order included, in one expectation.
struct Posted {
    std::string session;
    std::string kind;
    std::string detail;
    friend bool operator==(const Posted&, const Posted&) = default;
};

// Runs handle_session_requests() on a spy daemon whose steps record what they are asked instead of
// doing it. A request ends up in `started`, in `posted`, or in neither when it was skipped or
// dropped. The daemon lives as long as the fixture, so refusals, used grants and the lock-out
// carry over from one handle() to the next within a test.
class SessionRequests : public ::testing::Test {
protected:
    SessionRequests() {
        keys = *crypto::x25519_generate();
        const std::string public_text = base64::encode(keys.public_key);
        auto& d = spy.d;
        // The same encoded key serves the configuration, the replay guard and the grant's
        // "hostKey". The pair is generated anew for each test, so payloads read the key from the
        // configuration.
        d.config.public_key = public_text;
        d.config.private_key = SecretBytes(std::string_view(base64::encode(keys.private_key.span())));
        d.log = &log;
        d.pool = async::blocking_pool(threads);
        d.policy = test::host_policy("Unattended");
        // The guard is made for the same tenant, Host, client and key that grant_payload() writes;
        // a grant differing in one of them would not fit it.
        d.replay_guard.emplace("tenant-1", "host-1", "client-1", public_text);
        steps.post_event = [this](Daemon&, std::string id, std::string kind,
                                  std::string detail) -> asio::awaitable<void> {
            posted.push_back({id, kind, detail});
            co_return;
        };
        // Reports success without running a session. The suffix shows which way the request was
        // let in, which the password tests compare.
        steps.start_session = [this](Daemon&, security::Grant g, bool password) -> asio::awaitable<Status> {
            started.push_back(g.session_id + (password ? " (password)" : ""));
            co_return Status{};
        };
    }

    // A payload that passes unchanged: issued now, good for 120 s. Refusal tests alter a copy, so
    // the altered member is the reason for the refusal.
    json::Object grant_payload(const std::string& session_id) const {
        return json::Object{{"version", 1},
                            {"tenantId", "tenant-1"},
                            {"clientId", "client-1"},
                            {"hostId", "host-1"},
                            {"sessionId", session_id},
                            {"technicianId", "tech-1"},
                            {"technicianName", "Ana"},
                            {"viewerKey", kViewerKey},
                            {"hostKey", spy.d.config.public_key},
                            {"permissions", 3},
                            {"consentRequired", true},
                            {"issuedAt", kNow},
                            {"expiresAt", kNow + 120},
                            {"policyVersion", 7},
                            {"reason", "printer"}};
    }
    // `id` names the list entry only. A payload passed in keeps its own "sessionId", so the caller
    // has to build it with the same id.
    json::Value request(const std::string& id, std::optional<json::Object> payload = std::nullopt,
                        const devserver::RequestSigner* signer = nullptr) const {
        json::Object r{{"id", id}, {"state", "pending"}};
        const json::Object p = payload ? *payload : grant_payload(id);
        // The signature covers the payload as it stands here, so changes to a grant must be made
        // before this call. Members of the entry around it can still be added later.
        r["grant"] = test::sign_with(signer ? *signer : test::issuer(), json::Value(p));
        return json::Value(std::move(r));
    }
    Status handle(const json::Array& sessions) {
        return runtime.run(handle_session_requests(spy.d, json::Value(sessions), steps));
    }
    // Moves on from the clock's present time, so steps add up: 239 and then 1 make 240.
    void advance(std::int64_t seconds) { spy.clock.set_unix_seconds(static_cast<std::int64_t>(now()) + seconds); }
    std::uint64_t now() const { return session::unix_now(spy.clock); }

    testing::Runtime runtime;
    // Declared before `spy` and so destroyed after it, since the daemon holds a pool made from
    // these threads.
    boost::asio::thread_pool threads{1};
    crypto::X25519KeyPair keys;
    test::SpyDaemon spy;
    testing::RecordingLog log;
    SessionRequestSteps steps;
    std::vector<Posted> posted;
    std::vector<std::string> started;
};

TEST_F(SessionRequests, OnlyTheFirstPendingNonObserverEntryIsExamined) {
    json::Object watcher{{"id", "w"}, {"state", "pending"}, {"observerOf", "live"}, {"grant", "x"}};
    // An "observerOf" of null counts as not being there, so this entry is an ordinary request and
    // not a watcher's.
    json::Object nulled = request("b").as_object() ? *request("b").as_object() : json::Object{};
    nulled["observerOf"] = nullptr;
    // The number, the active entry, the one without a state and the watcher's are passed over. "b"
    // is the first that qualifies, and "c" behind it waits although its grant is good.
    ASSERT_TRUE(handle({json::Value(42), json::Object{{"id", "a"}, {"state", "active"}, {"grant", "x"}},
                        json::Object{{"id", "n"}, {"grant", "x"}}, watcher, nulled, request("c")}));
    EXPECT_EQ(started, std::vector<std::string>{"b"});
    // The entries passed over carry the unusable grant "x"; no refusal is posted for them because
    // their grants are not looked at.
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(spy.d.config.grant_watermark, kNow);
}

// One pass deals with one entry. The first refuses "a" and leaves "b" alone; the second skips the
// remembered "a" and starts "b".
TEST_F(SessionRequests, ARefusedIdIsIgnoredFor240SecondsAndTheNextIsExaminedMeanwhile) {
    const json::Array sessions{json::Object{{"id", "a"}, {"state", "pending"}}, request("b")};
    ASSERT_TRUE(handle(sessions));
    const std::string e = "Missing session grant";
    EXPECT_EQ(posted, (std::vector<Posted>{{"a", "consent.denied", "Host rejected the session grant: " + e}}));
    EXPECT_EQ(spy.problem(), "Session request rejected: " + e);
    EXPECT_EQ(spy.d.refused_sessions.at("a"), kNow + 240);
    EXPECT_TRUE(started.empty());
    // A refused grant is not written to the saved state, unlike a refused password.
    EXPECT_EQ(spy.saves, 0);

    ASSERT_TRUE(handle(sessions));
    EXPECT_EQ(started, std::vector<std::string>{"b"});

    // After 239 s "a" is still ignored. One second later the clock equals the remembered kNow +
    // 240, and the entry is examined and refused again, so the end of the period is exclusive.
    advance(239);
    posted.clear();
    ASSERT_TRUE(handle({sessions[0]}));
    EXPECT_TRUE(posted.empty());
    advance(1);
    ASSERT_TRUE(handle({sessions[0]}));
    EXPECT_EQ(posted.size(), 1u);
}

TEST_F(SessionRequests, RefusalsOfTheGrantItself) {
    json::Object expired = grant_payload("e");
    // Expiry equal to the present second already counts as expired.
    expired["expiresAt"] = kNow;
    json::Object observer = grant_payload("o");
    observer["observerOf"] = "live";
    struct Case {
        const char* what;
        json::Value request;
    } cases[] = {
        {"another issuer's signature", request("x", std::nullopt, &test::other_issuer())},
        {"a grant that expired", request("e", expired)},
        {"a watcher grant in the session's place", request("o", observer)},
        {"a grant that is not text", json::Object{{"id", "t"}, {"state", "pending"}, {"grant", 7}}},
    };
    // Each case has its own session id, because the daemon is shared and a refused id would be
    // skipped in the next pass.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        posted.clear();
        ASSERT_TRUE(handle({c.request}));
        EXPECT_TRUE(started.empty());
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_TRUE(posted[0].detail.starts_with("Host rejected the session grant: "));
        // 33 is the length of the prefix checked above; what follows it must be the same reason
        // that is shown as the problem.
        EXPECT_EQ(spy.problem(), "Session request rejected: " + posted[0].detail.substr(33));
    }
}

// Without a text id there is no session to post the refusal to and no key to remember it by, so
// the entry will be refused again on each pass.
TEST_F(SessionRequests, ARefusalOfAnEntryWithoutATextIdIsOnlyShown) {
    ASSERT_TRUE(handle({json::Object{{"id", 5}, {"state", "pending"}}}));
    EXPECT_TRUE(posted.empty());
    EXPECT_TRUE(spy.d.refused_sessions.empty());
    EXPECT_EQ(spy.problem(), "Session request rejected: Missing session grant");
}

TEST_F(SessionRequests, AUsedGrantIsDroppedSilentlyAndHoldsUpTheEntriesBehindIt) {
    // A used grant is found by its session id among the consumed entries, here kept until the
    // grant's own expiry.
    spy.d.config.consumed.push_back({"a", kNow + 120});
    ASSERT_TRUE(handle({request("a"), request("b")}));
    EXPECT_TRUE(posted.empty());
    // "b" is good but does not start: the dropped "a" was this pass's one entry.
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(spy.d.refused_sessions.empty());
    EXPECT_EQ(spy.problem(), "");
}

TEST_F(SessionRequests, NothingIsExaminedWhilePausedStoppedOrOff) {
    // Round 0 is paused, round 1 stopped by policy and round 2 has the policy "Off"; each gets a
    // fresh daemon so that a single condition holds at a time.
    for (int i = 0; i < 3; ++i) {
        test::SpyDaemon fresh;
        fresh.d.policy = test::host_policy(i == 2 ? "Off" : "Unattended");
        fresh.d.policy->stopped = i == 1;
        fresh.d.paused = i == 0;
        // With a pending Host the support code's target would be checked as well, so `asked` shows
        // that this part is held back too.
        fresh.d.config.pending = true;
        bool asked = false;
        steps.target_invalid = [&](const std::optional<security::WindowsTarget>&) {
            asked = true;
            return true;
        };
        ASSERT_TRUE(runtime.run(handle_session_requests(
            fresh.d, json::Value(json::Array{json::Object{{"id", "a"}, {"state", "pending"}}}), steps)));
        EXPECT_TRUE(posted.empty());
        EXPECT_FALSE(asked);
    }
}

TEST_F(SessionRequests, TheSupportCodeIsRetargetedWhenItsTargetNoLongerHolds) {
    const security::WindowsTarget interactive{3, std::string(64, 'e')};
    std::vector<security::WindowsTarget> asked;
    bool holds = true;
    // A missing target counts as invalid, and `holds` lets the test turn a good one bad.
    steps.target_invalid = [&](const std::optional<security::WindowsTarget>& t) { return !t || !holds; };
    steps.interactive_target = [&]() -> Result<security::WindowsTarget> { return interactive; };
    steps.request_code = [&](Daemon&, security::WindowsTarget t) -> asio::awaitable<ApiResult<void>> {
        asked.push_back(t);
        // The failing request shows that the error becomes the visible problem while handle()
        // still succeeds.
        co_return std::unexpected(ApiError(Error("Host API returned HTTP 503")));
    };
    spy.d.config.pending = true;
    spy.d.config.code_target = security::WindowsTarget{1, std::string(64, 'a')};
    ASSERT_TRUE(handle({}));
    EXPECT_TRUE(asked.empty());
    holds = false;
    ASSERT_TRUE(handle({}));
    EXPECT_EQ(asked, std::vector<security::WindowsTarget>{interactive});
    EXPECT_EQ(spy.problem(), "Host API returned HTTP 503");
    // An enrolled Host keeps no code.
    spy.d.config.pending = false;
    // The target is still invalid here, so it is the cleared `pending` alone that prevents a
    // second request.
    ASSERT_TRUE(handle({}));
    EXPECT_EQ(asked.size(), 1u);
}

// At 1900 the failure of 1000 drops out and three remain: 1100, 1200 and 1900. 1901 makes four and
// 1902 the fifth, which locks until 1902 + 900 = 2802 and empties the list.
TEST(WrongPasswords, TheFifthWithin900SecondsLocksOut) {
    PasswordLockout lockout;
    EXPECT_FALSE(record_wrong_password(lockout, 1000));
    EXPECT_FALSE(record_wrong_password(lockout, 1100));
    EXPECT_FALSE(record_wrong_password(lockout, 1200));
    EXPECT_FALSE(record_wrong_password(lockout, 1900));   // 1000 is exactly 900 s before: dropped
    EXPECT_FALSE(record_wrong_password(lockout, 1901));
    EXPECT_TRUE(record_wrong_password(lockout, 1902));
    EXPECT_TRUE(lockout.recent_failures.empty());
    EXPECT_EQ(lockout.locked_until, 2802u);
    PasswordLockout ahead{{5000, 5000, 5000, 5000}, std::nullopt};  // times ahead of the clock count as now
    EXPECT_TRUE(record_wrong_password(ahead, 10));
}

// Adds a stored password and sealed requests to the session request fixture. The Host is set to
// pending, because an enrolled one refuses password sessions.
class PasswordSessions : public SessionRequests {
protected:
    PasswordSessions() {
        spy.d.config.pending = true;
        const std::string salt = base64::encode(std::string_view("0123456789abcdef"));
        auto derived = pc_password::derive_pbkdf2_sha256(
            std::span(reinterpret_cast<const std::uint8_t*>(kPassword), std::strlen(kPassword)),
            std::span(reinterpret_cast<const std::uint8_t*>("0123456789abcdef"), 16), 100000);
        // The verifier keeps the salt as base64, but the derivation above took its 16 raw bytes.
        // Salt and iteration count must be those used there, or the right password would not
        // match.
        spy.d.config.pc_password = pc_password::Verifier{salt, base64::encode(derived->span()), 100000, kNow, "admin"};
    }
    // The password is a copy because seal_password() is given a span of writable characters.
    // `issued_at` is the time of entry that the age limits are measured against.
    std::string seal(std::string password, std::uint64_t issued_at) {
        return *pc_password::seal_password(spy.d.config.public_key, "tenant-1", "host-1", kViewerKey,
                                           std::span(password.data(), password.size()), issued_at);
    }
    // A password session request; `sealed` none: no "password" member.
    json::Value password_request(const std::string& id, const std::optional<std::string>& sealed,
                                 std::optional<std::string> seal_hash = std::nullopt) {
        json::Object payload = grant_payload(id);
        payload["passwordConsent"] = true;
        // The signed grant carries the SHA-256 of the sealed text, which ties that text to this
        // one session. A test passes another hash to break the tie.
        payload["passwordSeal"] = seal_hash ? *seal_hash : test::sha256_hex(sealed.value_or(""));
        json::Value r = request(id, payload);
        // The sealed text travels beside the grant, outside its signature; only the hash inside
        // vouches for it.
        if (sealed) (*r.as_object())["password"] = *sealed;
        return r;
    }
    // The refusal's text, or none when the session started.
    std::optional<std::string> outcome(const json::Value& r) {
        posted.clear();
        started.clear();
        // Throws instead of returning a text, so that a pass which failed or stayed silent cannot
        // be taken for an outcome.
        if (!handle({r})) throw std::runtime_error("the loop would end");
        if (!started.empty()) return std::nullopt;
        if (posted.size() != 1) throw std::runtime_error("no refusal posted");
        const std::string prefix = "PC password refused: ";
        EXPECT_EQ(posted[0].kind, "consent.denied");
        EXPECT_TRUE(posted[0].detail.starts_with(prefix));
        const std::string e = posted[0].detail.substr(prefix.size());
        EXPECT_EQ(spy.problem(), "Session request refused: " + e);
        EXPECT_EQ(log.lines.back(), "host=host-1 session=" + posted[0].session + " PC password refused: " + e);
        EXPECT_EQ(spy.d.refused_sessions.count(posted[0].session), 1u);
        return e;
    }
    int next = 0;
    // A new id for each request: a refused id would be ignored for 240 s, and outcome() would then
    // find no refusal.
    std::string id() { return "s" + std::to_string(++next); }
};

// Both limits are inclusive: 300 s old and 30 s ahead are accepted, one second more is refused
// with the same text in either direction.
TEST_F(PasswordSessions, AgeAndBindingTable) {
    struct Case {
        const char* what;
        std::int64_t entered;  // seconds relative to now
        std::optional<std::string> refusal;
    } cases[] = {
        {"entered now", 0, std::nullopt},
        {"300 s ago", -300, std::nullopt},
        {"301 s ago", -301, std::string(kPasswordTooOld)},
        {"30 s ahead", 30, std::nullopt},
        {"31 s ahead", 31, std::string(kPasswordTooOld)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The sum is made with signed numbers because the offset can be negative, then turned back
        // for seal().
        const std::string sealed = seal(kPassword, static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) + c.entered));
        const std::string session = id();
        EXPECT_EQ(outcome(password_request(session, sealed)), c.refusal);
        if (!c.refusal) {
            EXPECT_EQ(started, std::vector<std::string>{session + " (password)"});
        }
    }
}

// One sealed text serves all five requests, with one condition broken at a time and put right
// before the next, so each answer belongs to its own cause.
TEST_F(PasswordSessions, RefusalsBeforeTheDerivation) {
    const std::string sealed = seal(kPassword, kNow);
    EXPECT_EQ(outcome(password_request(id(), std::nullopt, test::sha256_hex(sealed))), kPasswordMissing);
    EXPECT_EQ(outcome(password_request(id(), sealed, std::string(64, '0'))), kPasswordNotThisSession);
    spy.d.embedded = true;
    EXPECT_EQ(outcome(password_request(id(), sealed)), kNoPasswordNow);
    spy.d.embedded = false;
    spy.d.config.pending = false;
    EXPECT_EQ(outcome(password_request(id(), sealed)), kNoPasswordNow);
    spy.d.config.pending = true;
    auto stored = std::move(spy.d.config.pc_password);
    spy.d.config.pc_password.reset();
    EXPECT_EQ(outcome(password_request(id(), sealed)), kNoPasswordSet);
    EXPECT_EQ(spy.saves, 5);  // each refusal is saved
}

TEST_F(PasswordSessions, ASealedPasswordIsTakenOnce) {
    const std::string sealed = seal(kPassword, kNow);
    EXPECT_EQ(outcome(password_request(id(), sealed)), std::nullopt);
    // The session id is new and the grant unused, so the refusal comes from the sealed text itself
    // having been taken before.
    EXPECT_EQ(outcome(password_request(id(), sealed)), kPasswordUsed);
    // The used text is remembered under a "pw:" key until kNow + 600, and the refused repeat adds
    // no second entry.
    EXPECT_EQ(std::count_if(spy.d.config.consumed.begin(), spy.d.config.consumed.end(),
                            [](const identity::Consumed& c) { return c.key.starts_with("pw:") && c.until == kNow + 600; }),
              1);
}

TEST_F(PasswordSessions, TheFifthWrongPasswordLocksOutAndTheSixthIsRefusedWithoutADerivation) {
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        const std::string wrong = std::string(kWrongPassword) + (i == 5 ? std::string(kLockedOutSuffix) : "");
        // Sealing the same password at the same second gives a different text each time; otherwise
        // the second round would be refused as used and not as wrong.
        EXPECT_EQ(outcome(password_request(id(), seal("wrong horse", kNow))), wrong);
    }
    // A damaged record would fail the derivation: the lock-out answers first.
    spy.d.config.pc_password->iterations = 99999;
    spy.d.policy->expires_at = kNow + 3600;
    // The lock-out lasts 900 s, so 839 s are left, which is 13.98 minutes and is shown rounded up
    // as 14. The step stays below the grant's 120 s, since its times remain counted from kNow.
    advance(61);
    EXPECT_EQ(outcome(password_request(id(), seal(kPassword, now()))),
              "Too many wrong passwords: password access is stopped for 14 more minutes");
    // With the lock-out lifted the same kind of request reaches the stored record, whose count of
    // 99999 is reported as damage and not as a wrong password.
    spy.d.lockout.locked_until.reset();
    EXPECT_EQ(outcome(password_request(id(), seal(kPassword, now()))), "The stored password is damaged; set it again");
}

// Failures add up only until a password matches; after that a wrong one counts as the first again.
TEST_F(PasswordSessions, AMatchingPasswordForgetsTheRecentFailures) {
    EXPECT_EQ(outcome(password_request(id(), seal("wrong horse", kNow))), kWrongPassword);
    EXPECT_EQ(spy.d.lockout.recent_failures.size(), 1u);
    EXPECT_EQ(outcome(password_request(id(), seal(kPassword, kNow))), std::nullopt);
    EXPECT_TRUE(spy.d.lockout.recent_failures.empty());
}

}  // namespace
}  // namespace velmora::daemon
