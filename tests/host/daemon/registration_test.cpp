// Enrolment and registration at start: the answer checks as a table, the
// request bodies, the retry delays, the PC name, and attempts against the
// development server (an installer-name enrolment refused falls back to Not
// enrolled, a staged file refused is kept, an embedded Host's refusal or
// missing enrolment ends the run with its notice).

#include "host/daemon/registration.hpp"

#include <gtest/gtest.h>

#include "host/daemon/dispatch.hpp"
#include "host/state/state_files.hpp"
#include "support/async.hpp"
#include "support/devserver.hpp"
#include "support/signed_requests.hpp"
#include "tests/host/daemon/trusted_server_fixture.hpp"

namespace velmora::daemon {
namespace {

using namespace std::chrono_literals;
using test::kNow;

// Feeds hand-built answers to identity_from_answer, then drives whole attempts through
// enroll_or_register against a running development server. The table tests share one valid answer
// that matches this pin and break one part of it at a time. The attempt tests keep storage and
// retry state between calls, so a second attempt meets what the first left behind: a staged
// enrolment, a longer delay or a saved identity. Scripted server answers supply the refusals.
enrollment::InstallerPin pin() {
    return enrollment::InstallerPin{"https://127.0.0.1:1", "tenant-1", "client-1", test::issuer().issuer_key()};
}

// Builds the answer that passes each check, for tests to alter. Its code expiry sits on the upper
// edge: the policy's own expiry is kNow + 60, and 1800 s after that is the last accepted value.
// The policy goes through JSON text and back to become the generic value that is signed.
json::Object good_answer() {
    security::Policy policy = test::host_policy();
    policy.revision = 1;
    return json::Object{{"issuerKey", test::issuer().issuer_key()},
                        {"hostId", "host-1"},
                        {"credential", std::string(64, 'c')},
                        {"code", "012345678"},
                        {"expiresAt", kNow + 60 + 1800},
                        {"policy", test::sign(*json::from_text<json::Value>(json::to_text(policy)))}};
}

// Folds success and failure into one string, so a table row needs a single comparison. A null
// `enrolment` stands for a plain registration, where the answer must bring a code and its expiry.
// `r` only points at `keys`, so the pair has to live until the call returns.
std::string outcome_of(const json::Object& answer, const enrollment::RmmEnrollment* enrolment = nullptr) {
    const transport::StaticKeyPair keys = *transport::generate_static_keypair();
    Registration r{pin(), enrolment, &keys, std::nullopt, kNow};
    auto config = identity_from_answer(json::Value(answer), r);
    return config ? "ok" : config.error().message();
}

// A field that is absent or of the wrong JSON type gets its own "Missing" message, while one of
// the right type but wrong shape gets kInvalidRegistration: 12345678 as a number is "Missing
// code", the same digits as text are an invalid registration because nine are needed. The issuer
// is the exception, with one message for each way it can be wrong. The code must expire after the
// policy, by 1 to 1800 s.
TEST(Registration, AnswerChecksTable) {
    struct Case {
        std::string name;
        std::function<void(json::Object&)> change;
        std::string expected;
    } cases[] = {
        {"as sent", [](json::Object&) {}, "ok"},
        {"another issuer", [](json::Object& a) { a["issuerKey"] = test::other_issuer().issuer_key(); },
         std::string(kIssuerDiffers)},
        {"no issuer", [](json::Object& a) { a.erase("issuerKey"); }, std::string(kIssuerDiffers)},
        {"the issuer as a number", [](json::Object& a) { a["issuerKey"] = 1; }, std::string(kIssuerDiffers)},
        {"no host id", [](json::Object& a) { a.erase("hostId"); }, "Missing hostId"},
        {"no credential", [](json::Object& a) { a.erase("credential"); }, "Missing credential"},
        {"no code", [](json::Object& a) { a.erase("code"); }, "Missing code"},
        {"a numeric code", [](json::Object& a) { a["code"] = 12345678; }, "Missing code"},
        {"no expiry", [](json::Object& a) { a.erase("expiresAt"); }, "Missing code expiry"},
        {"a negative expiry", [](json::Object& a) { a["expiresAt"] = -1; }, "Missing code expiry"},
        {"a text expiry", [](json::Object& a) { a["expiresAt"] = "1"; }, "Missing code expiry"},
        {"a credential of 63 bytes", [](json::Object& a) { a["credential"] = std::string(63, 'c'); },
         std::string(kInvalidRegistration)},
        {"a credential of 65 bytes", [](json::Object& a) { a["credential"] = std::string(65, 'c'); },
         std::string(kInvalidRegistration)},
        {"eight digits", [](json::Object& a) { a["code"] = "12345678"; }, std::string(kInvalidRegistration)},
        {"ten digits", [](json::Object& a) { a["code"] = "0123456789"; }, std::string(kInvalidRegistration)},
        {"a letter", [](json::Object& a) { a["code"] = "01234567a"; }, std::string(kInvalidRegistration)},
        {"expiry at the policy's", [](json::Object& a) { a["expiresAt"] = kNow + 60; },
         std::string(kInvalidCodeExpiry)},
        {"expiry 1 s after the policy's", [](json::Object& a) { a["expiresAt"] = kNow + 61; }, "ok"},
        {"expiry 1801 s after the policy's", [](json::Object& a) { a["expiresAt"] = kNow + 60 + 1801; },
         std::string(kInvalidCodeExpiry)},
        {"no policy", [](json::Object& a) { a.erase("policy"); }, "Missing Host policy"},
        {"a policy for another Host",
         [](json::Object& a) {
             // The policy is signed by the right issuer and differs only in its Host id, so the
             // refusal comes from comparing it with the answer's "host-1" and not from the
             // signature.
             security::Policy p = test::host_policy();
             p.host_id = "host-2";
             a["policy"] = test::sign(*json::from_text<json::Value>(json::to_text(p)));
         },
         "Invalid or stale Host policy"},
    };
    for (const Case& c : cases) {
        // `change` edits the answer in place, so each row starts from a new one; otherwise a field
        // erased by one row would be missing in the rows after it.
        json::Object answer = good_answer();
        c.change(answer);
        EXPECT_EQ(outcome_of(answer), c.expected) << c.name;
    }
}

TEST(Registration, TheNewIdentityIsBuiltFromTheAnswerAndTheAttempt) {
    const transport::StaticKeyPair keys = *transport::generate_static_keypair();
    const security::WindowsTarget target{2, std::string(64, 'e')};
    // `replaces`, the creation time and the code's target come from the attempt, not from the
    // server's answer. The server address, issuer and client come from the pin.
    Registration r{pin(), nullptr, &keys, std::string("old-host"), kNow, target};
    auto config = identity_from_answer(json::Value(good_answer()), r);
    ASSERT_TRUE(config) << config.error().chain();
    EXPECT_TRUE(config->pending);
    EXPECT_EQ(config->code, "012345678");  // the leading zero kept
    EXPECT_EQ(config->code_expires, kNow + 60 + 1800);
    // The code is for the sign-in it was asked for, so the Host keeps it rather than asking again.
    EXPECT_EQ(config->code_target, target);
    EXPECT_EQ(config->replaces, "old-host");
    EXPECT_EQ(config->key_created_at, kNow);
    EXPECT_EQ(config->key_rotated_at, std::nullopt);
    EXPECT_EQ(config->public_key, keys.public_key);
    EXPECT_EQ(config->server, pin().server);
    EXPECT_EQ(config->issuer, pin().issuer_key);
    EXPECT_EQ(config->client_id, "client-1");
}

// Which client a new identity belongs to depends on how the enrolment arrived. A staged one brings
// its own client id, so a different one in the answer does no harm. One taken from the installer's
// name has none, so the answer must supply it.
TEST(Registration, TheClientOfAnEnrolment) {
    enrollment::RmmEnrollment staged;
    staged.client_id = "client-1";
    json::Object answer = good_answer();
    // An enrolment's answer passes without a code or expiry, though a plain registration fails
    // without them.
    answer.erase("code");
    answer.erase("expiresAt");
    answer["clientId"] = "ignored";
    EXPECT_EQ(outcome_of(answer, &staged), "ok");
    enrollment::RmmEnrollment by_name;
    by_name.from_installer_name = true;
    answer["clientId"] = "client-1";
    EXPECT_EQ(outcome_of(answer, &by_name), "ok");
    // An empty id, one of 121 bytes and a number are each treated like an absent id.
    for (json::Value bad : {json::Value(""), json::Value(std::string(121, 'x')), json::Value(5)}) {
        answer["clientId"] = bad;
        EXPECT_EQ(outcome_of(answer, &by_name), kMissingClient);
    }
    answer.erase("clientId");
    EXPECT_EQ(outcome_of(answer, &by_name), kMissingClient);
}

// The delay starts at 15 s and doubles with each refused answer: 15, 30, 60, 120, 240, 480. The
// next doubling would be 960 and is held at 900, where it stays.
TEST(Registration, RetryDelaysGrowOnlyAfterRefusedAnswers) {
    StartRetry retry;
    std::vector<std::chrono::steady_clock::duration> delays;
    for (int i = 0; i < 9; ++i) {
        // attempt_retry_delay clears this flag, so it has to be set again before each call. A call
        // that finds it clear starts over at 15 s, as the last check shows.
        retry.server_answered = true;
        delays.push_back(attempt_retry_delay(retry));
    }
    using S = std::chrono::seconds;
    EXPECT_EQ(delays, (std::vector<std::chrono::steady_clock::duration>{S(15), S(30), S(60), S(120), S(240), S(480),
                                                                         S(900), S(900), S(900)}));
    EXPECT_FALSE(retry.server_answered);
    EXPECT_EQ(attempt_retry_delay(retry), S(15));
}

// The bodies are compared as text, so key order and explicit nulls count: an absent code target is
// sent as null, while `replaces` and its reason are left out altogether. The time held in the
// Replaced record is not sent.
TEST(Registration, RequestBodiesAndRejections) {
    EXPECT_EQ(json::to_text(registration_body("PC", "key", std::nullopt, std::nullopt)),
              R"({"codeTarget":null,"name":"PC","publicKey":"key"})");
    EXPECT_EQ(json::to_text(registration_body("PC", "key", security::WindowsTarget{3, std::string(64, 'e')},
                                              identity::Replaced{"old", "tpm", 9})),
              R"({"codeTarget":{"epoch":")" + std::string(64, 'e') +
                  R"(","id":3},"name":"PC","publicKey":"key","replaceReason":"tpm","replaces":"old"})");
    enrollment::RmmEnrollment e;
    e.token = SecretBytes(std::string_view("tok"));
    e.tenant_id = "t";
    EXPECT_EQ(json::to_text(enrollment_body(e, "PC", "key")),
              R"({"installed":true,"name":"PC","publicKey":"key","tenantId":"t","token":"tok"})");
    // The status is matched as a whole number at the end of the text, so "x HTTP 403" counts as a
    // rejection but "HTTP 4090" does not, although it starts with 409.
    for (std::string_view text : {"HTTP 401", "x HTTP 403", "HTTP 404", "HTTP 409"}) EXPECT_TRUE(is_rejection_error(text));
    for (std::string_view text : {"HTTP 400", "HTTP 500", "HTTP 4090", "HTTP 429"}) EXPECT_FALSE(is_rejection_error(text));
}

// The sources are tried in order: the configured name, the computer name, the host name, then the
// fixed "Windows PC". A null or a text that is not valid UTF-8 is passed over, but an empty text
// still counts as a name, which is why the third check gives "" and not "host".
TEST(Registration, ThePcName) {
    EXPECT_EQ(choose_pc_name(std::string("Kiosk"), "DESK-1", std::string("host")), "Kiosk");
    EXPECT_EQ(choose_pc_name(std::nullopt, "DESK-1", std::string("host")), "DESK-1");
    EXPECT_EQ(choose_pc_name(std::string(), "", std::string("host")), "");
    EXPECT_EQ(choose_pc_name(std::nullopt, "\xff\xfe", std::string("host")), "host");
    EXPECT_EQ(choose_pc_name(std::nullopt, nullptr, std::string("host")), "host");
    EXPECT_EQ(choose_pc_name(std::nullopt, nullptr, std::nullopt), "Windows PC");
    EXPECT_EQ(choose_pc_name(std::nullopt, nullptr, std::string("\xc3")), "Windows PC");
}

// Attempts against the development server, trusted through the development override.
class RegistrationAttempt : public test::TrustedServerTest {
protected:
    void SetUp() override {
        TrustedServerTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so without
        // this check the lines below would run with no server behind them.
        if (IsSkipped() || HasFatalFailure()) return;
        storage_ = storage();
        auto c = build_api_client();
        ASSERT_TRUE(c);
        client_ = *c;
    }

    // Runs one attempt to its end. `retry_` and the storage outlive the call, so successive calls
    // in a test behave like successive tries of one Host. A null `embedded` means a Host without a
    // built-in configuration.
    AttemptEnd attempt(const embedded::Embedded* embedded = nullptr) {
        AttemptContext c{*storage_, *client_, status_, retry_, &log_, embedded, std::nullopt, {}, &system_clock()};
        return testing::run_async(enroll_or_register(c));
    }
    // Saves an enrolment that carries the running server's issuer key, so that the issuer check
    // can pass. The client id is left empty for the installer-name kind, whose client comes from
    // the server's answer.
    void stage(bool from_installer_name) {
        enrollment::RmmEnrollment e;
        e.token = SecretBytes(std::string_view(std::string(64, 'b')));
        e.tenant_id = "development";
        e.client_id = from_installer_name ? "" : "client-1";
        e.issuer_key = server_->signer().issuer_key();
        e.from_installer_name = from_installer_name;
        ASSERT_TRUE(state::write_rmm_enrollment(*storage_, e));
    }
    // Scripts a single answer; once it has been served, the route answers normally again. Tests
    // rely on this when a later attempt has to succeed.
    void refuse_next(std::string path, unsigned status) {
        devserver::ScriptedAnswer a;
        a.status = status;
        a.body = "{}";
        ASSERT_TRUE(server_->script_answers("POST", std::move(path), {a}));
    }
    bool staged() { return *state::state_file_exists(*storage_, state::kRmmEnrollmentFile); }
    // Both optionals are filled in SetUp and stay empty when the base fixture skips or fails.
    std::optional<state::HostStorage> storage_;
    std::optional<HttpClient> client_;
    StartRetry retry_;
};

TEST_F(RegistrationAttempt, ARefusedInstallerNameEnrolmentFallsBackToNotEnrolled) {
    stage(true);
    refuse_next("/v1/remote/enroll", 403);
    AttemptEnd first = attempt();
    ASSERT_TRUE(std::holds_alternative<AttemptRetry>(first));
    // An error status does not count as a refused answer, so the delay stays at its first step.
    EXPECT_EQ(retry_.retry_delay, 15s);
    EXPECT_FALSE(staged());
    EXPECT_EQ(problem(), "Waiting to register: " + std::string(kInstallerEnrollmentRefused) +
                             ": Host API returned HTTP 403");
    EXPECT_NE(events().find("the enrollment in this installer's name was refused (Host API returned HTTP 403)"),
              std::string::npos);
    // With the staged enrolment gone, this attempt takes the plain registration path, which is not
    // scripted to fail, and ends with a pending identity.
    AttemptEnd second = attempt();
    ASSERT_TRUE(std::holds_alternative<identity::Config>(second));
    EXPECT_TRUE(std::get<identity::Config>(second).pending);
}

TEST_F(RegistrationAttempt, TheSameRefusalOfAStagedFileIsRetriedWithTheFileKept) {
    stage(false);
    // The second round shows that repeated 403s neither lengthen the delay nor remove the file.
    for (int i = 0; i < 2; ++i) {
        refuse_next("/v1/remote/enroll", 403);
        ASSERT_TRUE(std::holds_alternative<AttemptRetry>(attempt()));
        EXPECT_EQ(retry_.retry_delay, 15s);
        EXPECT_TRUE(staged());
    }
    EXPECT_EQ(events(), "");
}

TEST_F(RegistrationAttempt, RefusedAnswersSlowTheRetriesAndErrorStatusesDoNot) {
    // An answer the Host refuses (another issuer) counts; an error status does not.
    devserver::ScriptedAnswer foreign;
    // The issuer key alone is enough here: the issuer is checked before the other fields, so their
    // absence does not show in the message.
    foreign.body = json::to_text(json::Value(json::Object{{"issuerKey", test::other_issuer().issuer_key()}}));
    ASSERT_TRUE(server_->script_answers("POST", "/v1/remote/installed", {foreign, foreign}));
    ASSERT_TRUE(std::holds_alternative<AttemptRetry>(attempt()));
    EXPECT_EQ(retry_.retry_delay, 15s);
    EXPECT_EQ(problem(), "Waiting to register: " + std::string(kIssuerDiffers));
    ASSERT_TRUE(std::holds_alternative<AttemptRetry>(attempt()));
    EXPECT_EQ(retry_.retry_delay, 30s);
    refuse_next("/v1/remote/installed", 500);
    ASSERT_TRUE(std::holds_alternative<AttemptRetry>(attempt()));
    // The 500 also ends the growth: after 15 and 30 s the delay drops back to 15 instead of going
    // on to 60.
    EXPECT_EQ(retry_.retry_delay, 15s);
    // Nothing was saved along the way; the next attempt registers.
    EXPECT_FALSE(*state::state_file_exists(*storage_, state::kIdentityFile));
    EXPECT_TRUE(std::holds_alternative<identity::Config>(attempt()));
    EXPECT_TRUE(*state::state_file_exists(*storage_, state::kIdentityFile));
}

TEST_F(RegistrationAttempt, AReplacementSendsWhatItReplaces) {
    // Written as the set-aside writes it.
    ASSERT_TRUE(state::write_codec_record(*storage_, state::kIdentityReplacedFile,
                                          identity::Replaced{"old-host", "tpm-reset", 5}, false));
    AttemptEnd end = attempt();
    ASSERT_TRUE(std::holds_alternative<identity::Config>(end));
    const identity::Config& config = std::get<identity::Config>(end);
    EXPECT_EQ(config.replaces, "old-host");
    // Reads the server's own record, to prove that the replaced id and the reason were sent and
    // not just kept on the Host.
    auto registration = server_->accounts().registration("development", config.host_id);
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->replaces, "old-host");
    EXPECT_EQ(registration->replace_reason, "tpm-reset");
    // The record goes once the new identity has been obtained, so it is not there to be sent with
    // another registration.
    EXPECT_FALSE(*state::state_file_exists(*storage_, state::kIdentityReplacedFile));
}

// Where an ordinary Host would get AttemptRetry, an embedded one gets an Error. Each ending also
// writes one JSON event line to stderr, so the capture must begin before the attempt; reading it
// ends the capture, and the second half starts its own.
TEST_F(RegistrationAttempt, AnEmbeddedHostEndsTheRunWhenRefusedOrWithoutEnrolment) {
    embedded::Embedded config;
    config.server = server_->origin();
    config.tenant_id = "development";
    config.issuer_key = server_->signer().issuer_key();
    config.enrollment = embedded::Enrollment{SecretBytes(std::string(64, 'd')), "client-1"};
    refuse_next("/v1/remote/enroll", 409);
    ::testing::internal::CaptureStderr();
    AttemptEnd refused = attempt(&config);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "{\"event\":\"enrollment.rejected\"}\n");
    ASSERT_TRUE(std::holds_alternative<Error>(refused));
    EXPECT_EQ(std::get<Error>(refused).message(), "The enrollment was refused: Host API returned HTTP 409");

    // Without an enrolment the embedded Host does not fall back to plain registration, as an
    // ordinary Host does.
    config.enrollment.reset();
    ::testing::internal::CaptureStderr();
    AttemptEnd missing = attempt(&config);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "{\"event\":\"enrollment.required\"}\n");
    ASSERT_TRUE(std::holds_alternative<Error>(missing));
    EXPECT_EQ(std::get<Error>(missing).message(), kNoEnrollment);
}

TEST_F(RegistrationAttempt, AnEmbeddedHostEnrolsWithItsConfiguration) {
    const std::string token(64, 'e');
    // The server must know the token before the attempt, under the same tenant and client that the
    // embedded configuration names.
    server_->accounts().add_enrollment_token("development", "client-7", SecretBytes(std::string_view(token)));
    embedded::Embedded config;
    config.server = server_->origin();
    config.tenant_id = "development";
    config.issuer_key = server_->signer().issuer_key();
    config.enrollment = embedded::Enrollment{SecretBytes(std::string_view(token)), "client-7"};
    AttemptEnd end = attempt(&config);
    ASSERT_TRUE(std::holds_alternative<identity::Config>(end));
    EXPECT_EQ(std::get<identity::Config>(end).client_id, "client-7");
    // The token is used up: a second enrolment with it is refused.
    AttemptEnd again = attempt(&config);
    ASSERT_TRUE(std::holds_alternative<Error>(again));
    EXPECT_EQ(std::get<Error>(again).message(), "The enrollment was refused: Host API returned HTTP 409");
}

}  // namespace
}  // namespace velmora::daemon
