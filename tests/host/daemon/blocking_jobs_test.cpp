// The PC password jobs and the process-start outcome. The jobs run on a real
// pool for their results; their wiping is watched on a pool that runs each
// job on the test's own thread, where the freed-memory watch looks.

#include "host/daemon/blocking_jobs.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "engine/core/base64.hpp"
#include "engine/session/clock.hpp"
#include "support/async.hpp"
#include "support/freed_memory.hpp"

namespace velmora::daemon {
namespace {

using velmora::testing::Runtime;

class PcPasswordJobs : public ::testing::Test {
protected:
    void TearDown() override { threads.join(); }

    Result<pc_password::Verifier> set(std::string password, std::string by = "tess@example") {
        return *rt.run(set_pc_password(pool, SecretBytes(password), std::move(by)).join());
    }
    Result<bool> check(pc_password::Verifier stored, std::string password) {
        return *rt.run(check_pc_password(pool, std::move(stored), SecretBytes(password)).join());
    }

    boost::asio::thread_pool threads{2};
    async::BlockingPool pool = async::blocking_pool(threads);
    Runtime rt;
};

TEST_F(PcPasswordJobs, SettingFollowsThePasswordRules) {
    struct Case {
        std::string password;
        std::optional<std::string> error;
    } cases[] = {
        {std::string(7, 'a'), "Use 8 to 128 characters"},
        {std::string(8, 'a'), std::nullopt},
        {std::string(128, 'a'), std::nullopt},
        {std::string(129, 'a'), "Use 8 to 128 characters"},
        {"pass\tword", "The password cannot contain control characters"},
        {std::string(64, 'a') + "\xC3\xA9", std::nullopt},  // counted in characters, not bytes
    };
    for (const Case& c : cases) {
        const std::uint64_t before = session::unix_now();
        auto made = set(c.password);
        const std::uint64_t after = session::unix_now();
        if (c.error) {
            ASSERT_FALSE(made) << c.password;
            EXPECT_EQ(made.error().message(), *c.error);
            continue;
        }
        ASSERT_TRUE(made) << c.password << ": " << made.error().chain();
        EXPECT_EQ(made->salt.size(), 24u);
        EXPECT_TRUE(made->salt.ends_with("=="));
        EXPECT_EQ(made->hash.size(), 44u);
        EXPECT_TRUE(made->hash.ends_with("=") && !made->hash.ends_with("=="));
        EXPECT_EQ(made->iterations, 600000u);
        EXPECT_GE(made->set_at, before);
        EXPECT_LE(made->set_at, after);
        EXPECT_EQ(made->set_by, "tess@example");
    }
}

TEST_F(PcPasswordJobs, TwoSetsOfOnePasswordGiveTwoVerifiersThatBothMatch) {
    auto first = set("correct horse");
    auto second = set("correct horse");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->salt, second->salt);
    EXPECT_NE(first->hash, second->hash);
    EXPECT_TRUE(*check(*first, "correct horse"));
    EXPECT_TRUE(*check(*second, "correct horse"));
}

TEST_F(PcPasswordJobs, CheckingHonoursTheStoredIterationsAndAWrongPasswordIsFalse) {
    // A record made with fewer iterations, as an older Host may have stored.
    auto derived = pc_password::derive_pbkdf2_sha256(SecretBytes(std::string_view("correct horse")).span(),
                                                     SecretBytes(std::string_view("0123456789abcdef")).span(), 100000);
    ASSERT_TRUE(derived);
    const pc_password::Verifier stored{base64::encode(std::string_view("0123456789abcdef")),
                                       base64::encode(derived->span()), 100000, 0, "tess"};
    struct Case {
        std::uint32_t iterations;
        std::string password;
        std::optional<bool> matches;  // none: "damaged"
    } cases[] = {
        {99999, "correct horse", std::nullopt},
        {100000, "correct horse", true},
        {100000, "wrong horse", false},
        {10000001, "correct horse", std::nullopt},
    };
    for (const Case& c : cases) {
        pc_password::Verifier v = stored;
        v.iterations = c.iterations;
        auto got = check(v, c.password);
        if (!c.matches) {
            ASSERT_FALSE(got) << c.iterations;
            EXPECT_EQ(got.error().message(), "The stored password is damaged; set it again");
        } else {
            ASSERT_TRUE(got) << c.iterations << ": " << got.error().chain();
            EXPECT_EQ(*got, *c.matches) << c.iterations << " " << c.password;
        }
    }
}

// Each job run on the calling thread, where the watch sees what it gives back.
const async::BlockingPool kHere = [](std::function<void()> task) { task(); };

// The password with one more byte, made without a plain copy of it.
SecretBytes followed_by(std::string_view password, char last) {
    SecretBytes made(password);
    const std::uint8_t byte = static_cast<std::uint8_t>(last);
    made.append(std::span(&byte, 1));
    return made;
}

TEST(PcPasswordWipe, ThePasswordLeavesNoCopyBehindOnAnyPath) {
    static constexpr std::string_view kPassword = "wiped-password-0123456789";
    Runtime rt;
    auto stored = *rt.run(set_pc_password(kHere, SecretBytes(kPassword), "tess").join());
    ASSERT_TRUE(stored);
    testing::FreedMemoryWatch watch(kPassword);
    {
        // Success, a refusal by the rules, a match, a mismatch and a damaged record.
        (void)rt.run(set_pc_password(kHere, SecretBytes(kPassword), "tess").join());
        (void)rt.run(set_pc_password(kHere, followed_by(kPassword, '\t'), "tess").join());
        (void)rt.run(check_pc_password(kHere, *stored, SecretBytes(kPassword)).join());
        (void)rt.run(check_pc_password(kHere, *stored, followed_by(kPassword, 'x')).join());
        auto damaged = *stored;
        damaged.iterations = 1;
        (void)rt.run(check_pc_password(kHere, damaged, SecretBytes(kPassword)).join());
    }
    EXPECT_EQ(watch.leaks(), 0u);
    EXPECT_GT(watch.freed(), 0u);
}


TEST(SpawnOutcome, AFailedStartCarriesItsErrorTextUnderTheFixedCode) {
    EXPECT_EQ(SpawnFailed::kCode, "spawn_failed");
    auto started = spawn_outcome(Result<int>(12));
    ASSERT_EQ(started.index(), 0u);
    EXPECT_EQ(std::get<0>(started), 12);
    auto failed = spawn_outcome(Result<int>(std::unexpected(
        Error("This operation requires the installed LocalSystem service"))));
    ASSERT_EQ(failed.index(), 1u);
    EXPECT_EQ(std::get<1>(failed).text, "This operation requires the installed LocalSystem service");
}

}  // namespace
}  // namespace velmora::daemon
