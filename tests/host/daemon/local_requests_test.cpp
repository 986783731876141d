// The status window's local requests: who may set or remove the PC password
// and in which order the checks run, a refused audit event or a failed save
// leaving the password in force as it was, a lock-out that is not shortened,
// and which Hosts may ask the development server for a fresh support code.

#include "host/daemon/local_requests.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "engine/pc_password/verifier.hpp"
#include "tests/host/daemon/key_fixture.hpp"
#include "support/recording_log.hpp"

namespace velmora::daemon {
namespace {

using testing::RecordingLog;

class SetPasswordTest : public ::testing::Test {
protected:
    SetPasswordTest() { config.host_id = "host-1"; }

    // The reply of one request.
    std::optional<std::string> ask(std::optional<std::string> password, bool administrator, bool embedded = false) {
        auto [tx, rx] = async::channel<std::optional<std::string>>(1);
        SetPasswordRequest request;
        if (password) request.password = SecretBytes(std::string_view(*password));
        request.user = "alice";
        request.administrator = administrator;
        request.reply = std::move(tx);
        runtime.run([&]() -> boost::asio::awaitable<int> {
            co_await set_pc_password(std::move(request), config, lockout, embedded, async::blocking_pool(threads), log,
                                     [this](const identity::Config& c) -> Status {
                                         ++saves;
                                         if (save_failure) return fail(*save_failure);
                                         saved = identity::clone_config(c);
                                         return {};
                                     });
            co_return 0;
        }());
        auto got = runtime.run(rx.receive());
        if (!got) throw std::runtime_error("no reply");
        return *got;
    }

    testing::Runtime runtime;
    boost::asio::thread_pool threads{1};
    identity::Config config;
    std::optional<identity::Config> saved;
    PasswordLockout lockout;
    RecordingLog log;
    std::optional<std::string> save_failure;
    int saves = 0;
};

TEST_F(SetPasswordTest, TheRequesterTable) {
    struct Case {
        bool administrator;
        bool embedded;
        std::optional<std::string> reply;
    } cases[] = {
        {false, false, std::string(kAdministratorNeeded)},
        {false, true, std::string(kAdministratorNeeded)},  // the administrator check comes first
        {true, true, std::string(kEmbeddedPassword)},
        {true, false, std::nullopt},
    };
    for (const Case& c : cases) {
        config.pc_password.reset();
        EXPECT_EQ(ask("correct horse", c.administrator, c.embedded), c.reply) << c.administrator << c.embedded;
        EXPECT_EQ(config.pc_password.has_value(), !c.reply);
    }
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(log.lines, std::vector<std::string>{"host=host-1 PC password for unattended access set by alice"});
}

TEST_F(SetPasswordTest, ASetPasswordIsSavedAndVerifiesWhileTheLockOutRunsToItsEnd) {
    lockout.recent_failures = {1, 2, 3};
    lockout.locked_until = 4'000'000'000;
    EXPECT_EQ(ask("correct horse", true), std::nullopt);
    ASSERT_TRUE(config.pc_password);
    EXPECT_EQ(config.pc_password->set_by, "alice");
    EXPECT_EQ(config.pc_password->iterations, 600000u);
    EXPECT_EQ(pc_password::verify_stored_password(*config.pc_password, "correct horse"), Result<bool>(true));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->pc_password, config.pc_password);
    EXPECT_TRUE(lockout.recent_failures.empty());
    EXPECT_EQ(lockout.locked_until, 4'000'000'000u);

    lockout.recent_failures = {5};
    EXPECT_EQ(ask(std::nullopt, true), std::nullopt);
    EXPECT_FALSE(config.pc_password);
    EXPECT_FALSE(saved->pc_password);
    EXPECT_TRUE(lockout.recent_failures.empty());
    EXPECT_EQ(log.lines.back(), "host=host-1 PC password for unattended access removed by alice");
}

TEST_F(SetPasswordTest, ARefusedAuditOrAFailedSaveLeavesThePasswordInForce) {
    // The reply carries the event log's own message, not the causes beneath it.
    log.failure = Error("the event log is full", Error("journal socket refused"));
    ASSERT_EQ(ask("first password", true), std::nullopt);
    const auto first = config.pc_password;
    lockout.recent_failures = {7};

    log.refuse = true;
    EXPECT_EQ(ask("second password", true), "Windows audit failed: the event log is full");
    EXPECT_EQ(config.pc_password, first);
    EXPECT_EQ(ask(std::nullopt, true), "Windows audit failed: the event log is full");
    EXPECT_EQ(config.pc_password, first);
    EXPECT_EQ(saves, 1);

    log.refuse = false;
    save_failure = "the disk is full";
    EXPECT_EQ(ask("second password", true), "the disk is full");
    EXPECT_EQ(config.pc_password, first) << "a change reported as failed does not hold in memory";
    EXPECT_EQ(ask(std::nullopt, true), "the disk is full");
    EXPECT_EQ(config.pc_password, first);
    EXPECT_EQ(lockout.recent_failures, std::vector<std::uint64_t>{7});
}

// The status connection gives up after its limit (kHandleLimit, 3 s) and tells the person the
// request timed out. A derivation still running then, or not yet begun, must change nothing.
TEST_F(SetPasswordTest, AnAskerThatGaveUpDuringTheDerivationChangesNothing) {
    ASSERT_EQ(ask("first password", true), std::nullopt);
    const auto first = config.pc_password;
    lockout.recent_failures = {7};
    const std::size_t events = log.lines.size();
    for (const std::optional<std::string>& password : {std::optional<std::string>("second password"),
                                                      std::optional<std::string>()}) {
        auto [tx, rx] = async::channel<std::optional<std::string>>(1);
        std::optional<async::Receiver<std::optional<std::string>>> asker(std::move(rx));
        bool derived = false;
        // The pool holds the derivation until the asker has gone.
        const async::BlockingPool holding = [&](std::function<void()> job) {
            boost::asio::post(threads, [&, job = std::move(job)] {
                derived = true;
                asker.reset();
                job();
            });
        };
        SetPasswordRequest request;
        if (password) request.password = SecretBytes(std::string_view(*password));
        request.user = "alice";
        request.administrator = true;
        request.reply = std::move(tx);
        if (!password) asker.reset();  // a removal has no derivation: the asker is gone before it starts
        runtime.run([&]() -> boost::asio::awaitable<int> {
            co_await set_pc_password(std::move(request), config, lockout, false, holding, log,
                                     [this](const identity::Config&) -> Status {
                                         ++saves;
                                         return {};
                                     });
            co_return 0;
        }());
        EXPECT_EQ(derived, password.has_value());
        EXPECT_EQ(config.pc_password, first);
        EXPECT_EQ(saves, 1);
        EXPECT_EQ(log.lines.size(), events) << "no audit event for a change that was not made";
        EXPECT_EQ(lockout.recent_failures, std::vector<std::uint64_t>{7});
    }
}

class RefreshCodeTest : public test::KeyFixture {
protected:
    void refresh(bool session_live, bool embedded, Status target_check = {}) {
        run([&] {
            return refresh_support_code(
                security::WindowsTarget{1, std::string(64, 'a')}, config, session_live, embedded, client,
                [target_check](const security::WindowsTarget&) { return target_check; },
                [this](const identity::Config& c) { return identity::save_state(storage, c); }, status, clock);
        });
    }
    std::size_t code_requests() {
        std::size_t n = 0;
        const auto seen = server->seen_requests().value();
        for (const auto& r : seen) n += r.target == "/v1/remote/hosts/host-1/code";
        return n;
    }
};

TEST_F(RefreshCodeTest, OnlyAPendingIdleInstalledHostAsksForACode) {
    struct Case {
        bool pending, session_live, embedded;
    } ignored[] = {{false, false, false}, {true, true, false}, {true, false, true}};
    for (const Case& c : ignored) {
        config.pending = c.pending;
        refresh(c.session_live, c.embedded);
    }
    EXPECT_EQ(code_requests(), 0u);
    EXPECT_FALSE(config.code);
    EXPECT_EQ(problem_of(status), "");

    config.pending = true;
    refresh(false, false);
    EXPECT_EQ(code_requests(), 1u);
    ASSERT_TRUE(config.code);
    EXPECT_EQ(config.code->size(), 9u);
    EXPECT_EQ(stored()->code, config.code);
    EXPECT_EQ(problem_of(status), "");
}

TEST_F(RefreshCodeTest, AFailureBecomesTheProblemText) {
    config.pending = true;
    refresh(false, false, fail("The Windows session ended"));
    EXPECT_EQ(problem_of(status), "The Windows session ended");
    EXPECT_FALSE(config.code);
    devserver::ScriptedAnswer unavailable;
    unavailable.status = 503;
    ASSERT_TRUE(server->script_answers("POST", "/v1/remote/hosts/host-1/code", {unavailable}));
    refresh(false, false);
    EXPECT_EQ(problem_of(status), "Host API returned HTTP 503");
}

}  // namespace
}  // namespace velmora::daemon
