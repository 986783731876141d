// The key upkeep of a pass: the decision table of a staged rotation's check,
// driven by scripted answers of the server's key query, its promotion (with
// the current or the staged secret and sealed part), discarding and waiting,
// and the move to TPM sealing.

#include "host/daemon/key_upkeep.hpp"

#include <gtest/gtest.h>

#include "tests/host/daemon/key_fixture.hpp"

namespace velmora::daemon {
namespace {

using namespace std::chrono_literals;
using devserver::ScriptedAnswer;

const std::string kKeyPath = "/v1/remote/hosts/host-1/key";

ScriptedAnswer key_answer(unsigned status, std::string_view key = {}) {
    ScriptedAnswer a;
    a.status = status;
    a.body = key.empty() ? "{}" : R"({"publicKey":")" + std::string(key) + "\"}";
    return a;
}

class KeyUpkeepTest : public test::KeyFixture {
protected:
    // Stages a rotation to a fresh key and secret, settling `settle_in` seconds from now.
    void stage(std::int64_t settle_in = 300) {
        auto keys = transport::generate_static_keypair().value();
        identity::Pending p;
        p.public_key = keys.public_key;
        p.private_key = SecretBytes(std::string_view(base64::encode(keys.private_key.span())));
        p.credential = SecretBytes(std::string_view("ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12"));
        p.previous_key = config.public_key;
        p.settle_after = static_cast<std::uint64_t>(static_cast<std::int64_t>(session::unix_now(clock)) + settle_in);
        auto staged = identity::stage_key_rotation(storage, config, std::move(p), store);
        ASSERT_TRUE(staged) << staged.error().chain();
        pending_rotation = std::move(*staged);
    }
    void answers(std::vector<ScriptedAnswer> list) { ASSERT_TRUE(server->script_answers("GET", kKeyPath, std::move(list))); }
    void check() { run([&] { return check_pending_rotation(services(), fields()); }); }
    std::size_t key_queries() {
        std::size_t n = 0;
        const auto seen = server->seen_requests().value();
        for (const auto& r : seen) n += r.target == kKeyPath;
        return n;
    }
    void seal() {
        bool software = true;
        ASSERT_EQ(identity::protect_with_tpm(storage, config, software, store), std::nullopt);
        software_protected = software;
    }
};

TEST_F(KeyUpkeepTest, TheDecisionTable) {
    enum class Then { promote_current, promote_staged, wait, discard };
    struct Case {
        std::string name;
        std::vector<std::function<ScriptedAnswer(const std::string& staged, const std::string& old)>> answers;
        bool past_settle;
        Then then;
    };
    const auto key = [](bool staged) {
        return [staged](const std::string& s, const std::string& o) { return key_answer(200, staged ? s : o); };
    };
    const auto refused = [](unsigned code) {
        return [code](const std::string&, const std::string&) { return key_answer(code); };
    };
    const Case cases[] = {
        {"current secret, staged key", {key(true)}, false, Then::promote_current},
        {"current refused, staged secret gives the staged key", {refused(403), key(true)}, false, Then::promote_staged},
        {"401 counts as refused too", {refused(401), key(true)}, false, Then::promote_staged},
        {"both refused, long settled", {refused(403), refused(403)}, true, Then::wait},
        {"refused, then the old key", {refused(403), key(false)}, true, Then::wait},
        {"the old key before settling", {key(false)}, false, Then::wait},
        {"the old key once settled", {key(false)}, true, Then::discard},
        {"not registered once settled", {refused(404)}, true, Then::discard},
        {"not registered before settling", {refused(404)}, false, Then::wait},
        {"server error", {refused(500)}, true, Then::wait},
        {"an answer without a key", {refused(200)}, true, Then::wait},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stage(c.past_settle ? 0 : 300);
        const std::string old_key = config.public_key;
        const std::string old_secret(config.credential.view());
        const identity::Pending staged = *pending_rotation;
        std::vector<ScriptedAnswer> list;
        for (const auto& a : c.answers) list.push_back(a(staged.public_key, old_key));
        answers(std::move(list));
        const std::size_t before = key_queries();
        set_problem(status, "");
        const auto started = clock.steady_now();
        next_key_check = started;
        check();
        EXPECT_EQ(key_queries() - before, c.answers.size());
        // The clock moves a little at each reading of its wall time.
        EXPECT_GE(next_key_check, started + 15s);
        EXPECT_LE(next_key_check, clock.steady_now() + 15s);
        switch (c.then) {
            case Then::promote_current:
            case Then::promote_staged:
                EXPECT_FALSE(pending_rotation);
                EXPECT_EQ(config.public_key, staged.public_key);
                EXPECT_EQ(config.private_key, staged.private_key);
                EXPECT_EQ(config.credential.view(),
                          c.then == Then::promote_staged ? staged.credential.view() : std::string_view(old_secret));
                EXPECT_EQ(problem_of(status), "Host key replaced");
                EXPECT_EQ(stored(), config);
                EXPECT_FALSE(exists(state::kIdentityNextFile));
                break;
            case Then::wait:
                EXPECT_TRUE(pending_rotation);
                EXPECT_EQ(config.public_key, old_key);
                EXPECT_TRUE(exists(state::kIdentityNextFile));
                EXPECT_EQ(problem_of(status), "");
                (void)state::remove_state_file(storage, state::kIdentityNextFile);
                pending_rotation.reset();
                break;
            case Then::discard:
                EXPECT_FALSE(pending_rotation);
                EXPECT_EQ(config.public_key, old_key);
                EXPECT_FALSE(exists(state::kIdentityNextFile));
                EXPECT_NE(events().find("host=host-1 The server kept this Host's key; the new key was discarded"),
                          std::string::npos);
                break;
        }
    }
}

TEST_F(KeyUpkeepTest, NothingIsAskedBeforeTheCheckIsDueOrWithoutAStagedRotation) {
    check();
    stage();
    next_key_check = clock.steady_now() + 1s;
    check();
    EXPECT_EQ(key_queries(), 0u);
    EXPECT_TRUE(pending_rotation);
}

TEST_F(KeyUpkeepTest, ASealedIdentityTakesTheStagedSealedPartWithTheStagedSecretAndSealsAfreshOtherwise) {
    seal();
    for (bool staged_secret : {true, false}) {
        SCOPED_TRACE(staged_secret);
        stage();
        ASSERT_TRUE(pending_rotation->sealed);
        const identity::Pending staged = *pending_rotation;
        answers(staged_secret ? std::vector{key_answer(403), key_answer(200, staged.public_key)}
                              : std::vector{key_answer(200, staged.public_key)});
        const int opens = store.opens;
        next_key_check = clock.steady_now();
        check();
        ASSERT_FALSE(pending_rotation);
        ASSERT_TRUE(config.sealed);
        if (staged_secret) {
            EXPECT_EQ(*config.sealed, *staged.sealed);
            EXPECT_EQ(store.opens, opens) << "nothing sealed again";
        } else {
            EXPECT_NE(*config.sealed, *staged.sealed);
            EXPECT_GT(store.opens, opens);
        }
        auto back = stored();
        ASSERT_TRUE(back);
        EXPECT_EQ(back->private_key, staged.private_key);
        EXPECT_EQ(back->credential, config.credential);
        EXPECT_EQ(protector_kind.lock()->kind, "tpm");
    }
}

TEST_F(KeyUpkeepTest, AFailedSaveIsShownAndRetriedFifteenSecondsLater) {
    stage();
    const identity::Pending staged = *pending_rotation;
    files.refuse = [](test::FaultyFiles::Call call, const std::filesystem::path& p) {
        return call == test::FaultyFiles::Call::replace && p.filename() == state::kIdentityFile;
    };
    answers({key_answer(200, staged.public_key), key_answer(200, staged.public_key)});
    check();
    EXPECT_TRUE(problem_of(status).starts_with("Host key rotation: ")) << problem_of(status);
    EXPECT_TRUE(pending_rotation);
    EXPECT_NE(config.public_key, staged.public_key);
    files.refuse = nullptr;
    clock.advance(14s);
    check();
    EXPECT_TRUE(pending_rotation) << "not yet due";
    clock.advance(1s);
    check();
    EXPECT_FALSE(pending_rotation);
    EXPECT_EQ(config.public_key, staged.public_key);
}

TEST_F(KeyUpkeepTest, ThePromotedKeyGetsAGuardThatStillRefusesAdmittedGrants) {
    ASSERT_TRUE(guard.admit("session-1", 1'700'000'000, 4'000'000'000, 3));
    config.grant_watermark = 1'800'000'000;
    stage();
    answers({key_answer(200, pending_rotation->public_key)});
    check();
    EXPECT_EQ(guard.host_key(), config.public_key);
    EXPECT_TRUE(guard.remembers("session-1"));
    EXPECT_EQ(guard.watermark(), 1'800'000'000u);
    EXPECT_EQ(guard.policy_floor(), 3u);
}

TEST_F(KeyUpkeepTest, TheTpmMoveRunsWhenItsRetryTimeHasPassed) {
    tpm_retry_at = clock.steady_now() + 1s;
    check_tpm_protection(services(), fields());
    EXPECT_TRUE(software_protected);
    EXPECT_EQ(protector_kind.lock()->kind, "software");
    clock.advance(1s);
    check_tpm_protection(services(), fields());
    EXPECT_FALSE(software_protected);
    EXPECT_FALSE(tpm_retry_at);
    EXPECT_TRUE(config.sealed);
    EXPECT_EQ(protector_kind.lock()->kind, "tpm");
    EXPECT_EQ(stored(), config);
}

}  // namespace
}  // namespace velmora::daemon
