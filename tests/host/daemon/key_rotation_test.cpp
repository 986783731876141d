// The Host key rotation against the development server over HTTPS: the
// challenge's refusals and lifetimes, the submission's refusals, a proven
// rotation that the server records (and which secret the Host then sends), a
// lost or failed confirmation settled by the key check, the schedule and the
// gates.

#include "host/daemon/key_rotation.hpp"

#include <gtest/gtest.h>

#include "engine/crypto/sha256.hpp"
#include "engine/json/json.hpp"
#include "support/freed_memory.hpp"
#include "tests/host/daemon/key_fixture.hpp"

namespace velmora::daemon {
namespace {

using namespace std::chrono_literals;
using devserver::ScriptedAnswer;

const std::string kChallengePath = "/v1/remote/hosts/host-1/key/challenge";
const std::string kKeyPath = "/v1/remote/hosts/host-1/key";

ScriptedAnswer answer(unsigned status, std::string body = "{}") {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

json::Value asked() { return json::from_text<json::Value>(R"({"rotateKey":true,"sessions":[]})").value(); }

class KeyRotationTest : public test::KeyFixture {
protected:
    void rotate(const json::Value& heartbeat_answer = asked(), RotationGate gate = {}) {
        run([&] { return rotate_host_key(services(), fields(), next_rotation_try, heartbeat_answer, gate); });
    }
    RotationOutcome attempt() { return runtime.run(attempt_key_rotation(services(), config)); }
    std::size_t requests_to(std::string_view path) {
        std::size_t n = 0;
        const auto seen = server->seen_requests().value();
        for (const auto& r : seen) n += r.target == path;
        return n;
    }
    std::string challenge_body(std::string_view lifetime) {
        auto keys = transport::generate_static_keypair().value();
        return R"({"challenge":"abc","serverKey":")" + keys.public_key + R"(","expiresIn":)" + std::string(lifetime) +
               "}";
    }
    std::chrono::steady_clock::time_point next_rotation_try{};
};

TEST_F(KeyRotationTest, ChallengeRefusalsPostponeWithTheirDelaysAndTexts) {
    struct Case {
        std::optional<unsigned> status;  // none: no answer within the client's limit
        std::string text;
        std::chrono::seconds delay;
    } cases[] = {
        {409, "a support session is open", 120s},
        {404, "this server cannot replace Host keys yet", 86400s},
        {500, "HTTP 500", 3600s},
        {401, "HTTP 401", 3600s},
        {std::nullopt, "server unavailable: ", 300s},
    };
    for (const Case& c : cases) {
        ScriptedAnswer scripted = answer(c.status.value_or(200));
        if (!c.status) scripted.delay = 3s;
        ASSERT_TRUE(server->script_answers("POST", kChallengePath, {scripted}));
        next_rotation_try = {};
        rotate();
        EXPECT_EQ(next_rotation_try, clock.steady_now() + c.delay) << c.text;
        EXPECT_TRUE(problem_of(status).starts_with("Host key rotation postponed: " + c.text)) << problem_of(status);
        EXPECT_FALSE(exists(state::kIdentityNextFile));
        EXPECT_FALSE(pending_rotation);
    }
    EXPECT_EQ(requests_to(kKeyPath), 0u);
}

TEST_F(KeyRotationTest, APostponementByScheduleLeavesTheStatusAlone) {
    config.key_rotated_at = 0;  // long overdue
    set_problem(status, "earlier");
    ASSERT_TRUE(server->script_answers("POST", kChallengePath, {answer(409)}));
    rotate(json::from_text<json::Value>(R"({"sessions":[]})").value());
    EXPECT_EQ(requests_to(kChallengePath), 1u);
    EXPECT_EQ(next_rotation_try, clock.steady_now() + 120s);
    EXPECT_EQ(problem_of(status), "earlier");
}

TEST_F(KeyRotationTest, TheChallengeLifetimeIsAnIntegerFromZeroToSixHundred) {
    struct Case {
        std::string lifetime;
        std::string failure;  // empty: accepted, so the submission follows
    } cases[] = {
        {"0", ""},
        {"600", ""},
        {"601", "Invalid challenge lifetime"},
        {"-1", "Missing challenge lifetime"},
        {"1.5", "Missing challenge lifetime"},
        {"\"60\"", "Missing challenge lifetime"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(server->script_answers("POST", kChallengePath, {answer(200, challenge_body(c.lifetime))}));
        if (c.failure.empty()) {
            ASSERT_TRUE(server->script_answers("POST", kKeyPath, {answer(409)}));
        }
        const auto outcome = attempt();
        if (c.failure.empty()) {
            const auto* later = std::get_if<RotationPostponed>(&outcome);
            ASSERT_NE(later, nullptr) << c.lifetime;
            EXPECT_EQ(later->message, "the server refused it (HTTP 409)");
            EXPECT_EQ(later->delay, 120s);
        } else {
            const auto* failed = std::get_if<RotationFailed>(&outcome);
            ASSERT_NE(failed, nullptr) << c.lifetime;
            EXPECT_EQ(failed->message, c.failure);
        }
        EXPECT_FALSE(exists(state::kIdentityNextFile)) << c.lifetime;
    }
    for (std::string_view missing : {"challenge", "serverKey"}) {
        auto body = json::from_text<json::Value>(challenge_body("60")).value();
        body.as_object()->erase(std::string(missing));
        ASSERT_TRUE(server->script_answers("POST", kChallengePath, {answer(200, json::to_text(body))}));
        const auto outcome = attempt();
        ASSERT_TRUE(std::holds_alternative<RotationFailed>(outcome));
        EXPECT_EQ(std::get<RotationFailed>(outcome).message, "Missing " + std::string(missing));
    }
}

TEST_F(KeyRotationTest, AFailedAttemptWaitsAnHourAndSaysSo) {
    ASSERT_TRUE(server->script_answers("POST", kChallengePath, {answer(200, challenge_body("601"))}));
    rotate();
    EXPECT_EQ(next_rotation_try, clock.steady_now() + 3600s);
    EXPECT_EQ(problem_of(status), "Host key rotation failed: Invalid challenge lifetime");
}

TEST_F(KeyRotationTest, ASubmissionRefusedWithA4xxDropsTheStagedKey) {
    for (unsigned refused : {409u, 400u, 403u}) {
        ASSERT_TRUE(server->script_answers("POST", kKeyPath, {answer(refused)}));
        next_rotation_try = {};
        rotate();
        EXPECT_FALSE(exists(state::kIdentityNextFile));
        EXPECT_FALSE(pending_rotation);
        EXPECT_EQ(problem_of(status), "Host key rotation postponed: the server refused it (HTTP " +
                                          std::to_string(refused) + ")");
        EXPECT_EQ(next_rotation_try, clock.steady_now() + (refused == 409 ? 120s : 21600s));
    }
}

TEST_F(KeyRotationTest, AProvenRotationIsRecordedByTheServerAndTakesTheNewSecret) {
    const std::string old_key = config.public_key;
    rotate();
    ASSERT_EQ(problem_of(status), "Host key replaced");
    EXPECT_NE(config.public_key, old_key);
    EXPECT_EQ(registered_key(), config.public_key) << "the server checked the proof and took the key";
    EXPECT_NE(config.credential.view(), testing::kHostSecret);
    EXPECT_TRUE(hex::is_lower_hex(config.credential.view(), 64));
    EXPECT_TRUE(server_takes(config.credential.view()));
    EXPECT_FALSE(server_takes(testing::kHostSecret));
    EXPECT_EQ(config.key_rotated_at, session::unix_now(clock));
    EXPECT_EQ(guard.host_key(), config.public_key);
    EXPECT_FALSE(exists(state::kIdentityNextFile));
    EXPECT_EQ(stored(), config);
    EXPECT_EQ(protector_kind.lock()->key_rotated_at, config.key_rotated_at);
    EXPECT_NE(events().find("host=host-1 Host key replaced; the server confirmed the new key"), std::string::npos);
    // The key query follows the rotation with the secret the Host now sends.
    EXPECT_EQ(runtime.run(query_registered_key(config.credential.view(), client, config)),
              RegisteredKey(RegisteredPublicKey{config.public_key}));
    // Not due again by schedule right after.
    rotate(json::from_text<json::Value>(R"({"sessions":[]})").value());
    EXPECT_EQ(requests_to(kChallengePath), 1u);
}

TEST_F(KeyRotationTest, TheOldPrivateKeyLeavesNoCopyInFreedMemory) {
    const std::string encoded(config.private_key.view());
    const auto raw = base64::decode(encoded).value();
    const std::string raw_text(raw.begin(), raw.end());
    {
        testing::FreedMemoryWatch watch_raw(raw_text);
        testing::FreedMemoryWatch watch_encoded(encoded);
        rotate();
        EXPECT_EQ(watch_raw.leaks(), 0u);
        EXPECT_EQ(watch_encoded.leaks(), 0u);
        EXPECT_GT(watch_raw.freed(), 0u);
    }
    EXPECT_EQ(problem_of(status), "Host key replaced");
}

TEST_F(KeyRotationTest, WithoutCredentialRotatedTheHostKeepsItsSecret) {
    ASSERT_TRUE(server->script_key_rotation(devserver::KeyRotationScript{false, std::nullopt, {}}));
    const std::string old_key = config.public_key;
    rotate();
    ASSERT_EQ(problem_of(status), "Host key replaced");
    EXPECT_NE(config.public_key, old_key);
    EXPECT_EQ(registered_key(), config.public_key);
    EXPECT_EQ(config.credential.view(), testing::kHostSecret);
    EXPECT_TRUE(server_takes(testing::kHostSecret));
}

TEST_F(KeyRotationTest, AServerErrorAfterTheServerTookTheKeyIsSettledByTheKeyCheck) {
    ASSERT_TRUE(server->script_key_rotation(devserver::KeyRotationScript{true, 500u, {}}));
    const std::string old_key = config.public_key;
    rotate();
    EXPECT_TRUE(problem_of(status).starts_with("Host key rotation unconfirmed: ")) << problem_of(status);
    ASSERT_TRUE(pending_rotation);
    EXPECT_TRUE(exists(state::kIdentityNextFile));
    EXPECT_EQ(config.public_key, old_key);
    EXPECT_EQ(next_key_check, clock.steady_now() + 5s);
    // No new attempt while a rotation is staged.
    rotate();
    EXPECT_EQ(requests_to(kChallengePath), 1u);

    clock.advance(5s);
    run([&] { return check_pending_rotation(services(), fields()); });
    EXPECT_EQ(problem_of(status), "Host key replaced");
    EXPECT_FALSE(pending_rotation);
    EXPECT_EQ(config.public_key, registered_key());
    EXPECT_TRUE(server_takes(config.credential.view())) << "promoted with the staged secret the server took";
    EXPECT_FALSE(exists(state::kIdentityNextFile));
}

TEST_F(KeyRotationTest, AHeldAnswerLeavesTheStagedKeyForTheCheck) {
    ASSERT_TRUE(server->script_key_rotation(devserver::KeyRotationScript{true, std::nullopt, 3s}));
    rotate();
    EXPECT_TRUE(problem_of(status).starts_with("Host key rotation unconfirmed: ")) << problem_of(status);
    ASSERT_TRUE(pending_rotation);
    EXPECT_EQ(pending_rotation->public_key, registered_key());
}

TEST_F(KeyRotationTest, AnAnswerNamingAnotherKeyIsUnconfirmed) {
    auto other = transport::generate_static_keypair().value();
    ASSERT_TRUE(server->script_answers("POST", kKeyPath,
                                       {answer(200, R"({"publicKey":")" + other.public_key + R"(","credentialRotated":true})")}));
    const std::string old_key = config.public_key;
    rotate();
    EXPECT_EQ(problem_of(status), "Host key rotation unconfirmed: the server's answer named another key");
    ASSERT_TRUE(pending_rotation);
    EXPECT_EQ(config.public_key, old_key);
}

TEST_F(KeyRotationTest, AFailedSaveAfterTheServerConfirmedIsUnconfirmedAndPromotedByTheNextCheck) {
    files.refuse = [](test::FaultyFiles::Call call, const std::filesystem::path& p) {
        return call == test::FaultyFiles::Call::replace && p.filename() == state::kIdentityFile;
    };
    const std::string old_key = config.public_key;
    rotate();
    EXPECT_TRUE(problem_of(status).starts_with("Host key rotation unconfirmed: ")) << problem_of(status);
    ASSERT_TRUE(pending_rotation);
    EXPECT_EQ(config.public_key, old_key);
    EXPECT_NE(registered_key(), old_key);

    files.refuse = nullptr;
    clock.advance(5s);
    run([&] { return check_pending_rotation(services(), fields()); });
    EXPECT_EQ(problem_of(status), "Host key replaced");
    EXPECT_EQ(config.public_key, registered_key());
    EXPECT_TRUE(server_takes(config.credential.view()));
    EXPECT_EQ(stored(), config);
}

TEST_F(KeyRotationTest, AFailedRemovalOfTheStagedFileKeepsTheSavedKeyAndTheCheckFinishesIt) {
    files.refuse = [](test::FaultyFiles::Call call, const std::filesystem::path& p) {
        return call == test::FaultyFiles::Call::remove && p.filename() == state::kIdentityNextFile;
    };
    rotate();
    EXPECT_TRUE(problem_of(status).starts_with("Host key rotation unconfirmed: ")) << problem_of(status);
    EXPECT_EQ(config.public_key, registered_key()) << "the saved identity is the one in use";
    EXPECT_EQ(stored(), config);
    ASSERT_TRUE(pending_rotation);

    clock.advance(5s);
    run([&] { return check_pending_rotation(services(), fields()); });
    EXPECT_TRUE(problem_of(status).starts_with("Host key rotation: Injected failure")) << problem_of(status);
    ASSERT_TRUE(pending_rotation);
    files.refuse = nullptr;
    clock.advance(15s);
    run([&] { return check_pending_rotation(services(), fields()); });
    EXPECT_EQ(problem_of(status), "Host key replaced");
    EXPECT_FALSE(pending_rotation);
    EXPECT_FALSE(exists(state::kIdentityNextFile));
    EXPECT_EQ(guard.host_key(), config.public_key);
}

TEST_F(KeyRotationTest, NothingStartsWhileTheHostIsBusyOrTheAnswerListsSessions) {
    struct Case {
        std::string answer;
        RotationGate gate;
    } cases[] = {
        {R"({"rotateKey":true,"sessions":[]})", {true, false, false}},
        {R"({"rotateKey":true,"sessions":[]})", {false, true, false}},
        {R"({"rotateKey":true,"sessions":[]})", {false, false, true}},
        {R"({"rotateKey":true,"sessions":[{"id":"s"}]})", {}},
        {R"({"rotateKey":true,"sessions":null})", {}},
        {R"({"rotateKey":true})", {}},
        {R"({"rotateKey":"yes","sessions":[]})", {}},
        {R"({"sessions":[]})", {}},
    };
    for (const Case& c : cases) rotate(json::from_text<json::Value>(c.answer).value(), c.gate);
    next_rotation_try = clock.steady_now() + 1s;
    rotate();
    EXPECT_EQ(requests_to(kChallengePath), 0u);
    EXPECT_EQ(problem_of(status), "");
}

TEST_F(KeyRotationTest, TheScheduleFallsBetween83And97DaysAfterTheLastRotation) {
    for (std::string id : {"host-1", "host-2", "a", "0f9c3e5e-2a51-4b57-9d0e-1a2b3c4d5e6f"}) {
        const auto digest = crypto::sha256(id);
        std::uint64_t le = 0;
        for (int i = 7; i >= 0; --i) le = (le << 8) | digest[static_cast<std::size_t>(i)];
        EXPECT_EQ(rotation_offset(id), le % 1209600) << id;
        identity::Config c;
        c.host_id = id;
        c.key_rotated_at = 1'000'000;
        const std::uint64_t due = 1'000'000 + 7171200 + rotation_offset(id);
        EXPECT_FALSE(rotation_due(c, false, due - 1));
        EXPECT_TRUE(rotation_due(c, false, due));
        EXPECT_GE(due - 1'000'000, 83u * 86400);
        EXPECT_LT(due - 1'000'000, 97u * 86400);
    }
    identity::Config c;
    c.host_id = "host-1";
    c.key_created_at = 5'000'000;
    const std::uint64_t due = 5'000'000 + 7171200 + rotation_offset("host-1");
    EXPECT_FALSE(rotation_due(c, false, due - 1)) << "counts from the creation without a rotation";
    EXPECT_TRUE(rotation_due(c, false, due));
    c.key_rotated_at = 6'000'000;
    EXPECT_FALSE(rotation_due(c, false, due)) << "a rotation time wins over the creation";
    c.key_created_at.reset();
    c.key_rotated_at.reset();
    EXPECT_FALSE(rotation_due(c, false, std::numeric_limits<std::uint64_t>::max()));
    EXPECT_TRUE(rotation_due(c, true, 0));
}

}  // namespace
}  // namespace velmora::daemon
