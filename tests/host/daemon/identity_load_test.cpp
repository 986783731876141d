// The start-up load of the Host identity when the TPM fails: scripted
// sequences of lost and other TPM failures on a clock that moves only when
// told give the retry delays, the event-log lines, the status texts and the
// moment the identity is set aside; and on a real TPM simulator, clearing
// the TPM under a sealed identity ends with it set aside.

#include "host/daemon/identity_load.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "host/identity/set_aside.hpp"
#include "platform/tpm/tpm.hpp"
#include "tests/host/identity/fake_store.hpp"
#include "tests/host/identity/sample_identity.hpp"
#include "tests/host/state_fixture.hpp"
#include "tests/support/swtpm.hpp"

namespace velmora::daemon {
namespace {

using namespace std::chrono_literals;

using test::software_identity;

// Repeated calls of load_or_recover against a sealed identity show how the retry delay, the event
// lines and the status develop while the TPM keeps failing. seal() comes first and fills the store
// with keys; script() then puts the store into one of these states, and retry() makes one attempt
// and returns the delay asked for. The tests advance the clock by that delay themselves, so hours
// pass at once. `recovery` carries the series of failures from one attempt to the next, and
// `status` and `written` collect what a user would see.
enum class Tpm { works, lost, busy };

class IdentityLoadTest : public test::StateFolderTest {
protected:
    IdentityLoadTest() : storage(open()) {}

    // The record has to be saved before it can be protected; nullopt from protect_with_tpm means
    // that there was no problem. A failed ASSERT in here leaves this helper, not the test that
    // called it.
    void seal(identity::ProtectorStore& protectors) {
        identity::Config record = software_identity();
        ASSERT_TRUE(identity::save_state(storage, record));
        bool software = true;
        ASSERT_EQ(identity::protect_with_tpm(storage, record, software, protectors), std::nullopt);
    }
    void script(Tpm tpm) {
        // The keys are put by when a failure begins. On a second failure in a row the store is
        // already empty, and copying it then would lose them.
        if (tpm != Tpm::works) kept = store.keys.empty() ? kept : store.keys;
        store.keys = tpm == Tpm::works ? kept : decltype(store.keys){};
        // Cleared first, so that "lost" after "busy" fails for want of the key and not with the
        // earlier error.
        store.open_failure.reset();
        // An HRESULT outside the lost codes: the TPM may still be reachable.
        if (tpm == Tpm::busy) store.open_failure = Error("The TPM is busy", Error::platform("busy", static_cast<int>(0x80280922u)));
    }
    Result<LoadOutcome> attempt(identity::ProtectorStore& protectors) {
        return load_or_recover(storage, protectors, recovery, status, writer, clock);
    }
    Result<LoadOutcome> attempt() { return attempt(store); }
    // One attempt at the current time, answering the wait asked for (0 for anything else).
    std::chrono::seconds retry(Tpm tpm) {
        script(tpm);
        auto got = attempt();
        // Zero is no delay the tests expect, so an error, a loaded identity or no identity fails
        // the comparison in the caller.
        if (!got || !std::holds_alternative<RetryLoad>(*got)) return 0s;
        return std::get<RetryLoad>(*got).delay;
    }
    bool aside() { return std::filesystem::exists(current() / state::kIdentityReplacedFile); }
    // Counts the lines about failed attempts; the line about setting the identity aside has the
    // same prefix and is left out.
    std::size_t identity_lines() const {
        std::size_t n = 0;
        for (const auto& line : written) n += line.starts_with("Velmora Host identity: ") && !line.starts_with(kAsideLine);
        return n;
    }

    static constexpr std::string_view kAsideLine = "Velmora Host identity: the TPM can no longer open it (";
    state::HostStorage storage;
    test::FakeStore store;
    decltype(test::FakeStore::keys) kept;
    IdentityRecovery recovery;
    StatusRecord status;
    std::vector<std::string> written;
    EventWriter writer = [this](std::string_view text) { written.emplace_back(text); };
};

TEST_F(IdentityLoadTest, AWorkingTpmGivesTheIdentityAndNoIdentityIsNoIdentity) {
    auto none = attempt();
    ASSERT_TRUE(none);
    EXPECT_TRUE(std::holds_alternative<NoIdentity>(*none));
    seal(store);
    auto got = attempt();
    ASSERT_TRUE(got);
    ASSERT_TRUE(std::holds_alternative<identity::Loaded>(*got));
    EXPECT_FALSE(std::get<identity::Loaded>(*got).software_only);
    // The credential of the sample identity, so the sealed content itself came back and not just a
    // record.
    EXPECT_EQ(std::get<identity::Loaded>(*got).config.credential.view(), "c0ffee");
}

TEST_F(IdentityLoadTest, AnErrorThatIsNoTpmFailureEndsTheRun) {
    std::filesystem::create_directories(current());
    {
        // The inner block closes the stream, so the text is in the file before the load reads it.
        std::ofstream bad(current() / state::kIdentityFile);
        bad << "not sealed";
    }
    ::chmod((current() / state::kIdentityFile).c_str(), 0600);
    auto got = attempt();
    // An error and not a RetryLoad: waiting would not mend a damaged file. No event is written for
    // it here.
    EXPECT_FALSE(got);
    EXPECT_TRUE(written.empty());
}

TEST_F(IdentityLoadTest, LostFailuresSetTheIdentityAsideOnlyAfter120SecondsOfAnUnbrokenSeries) {
    seal(store);
    // Three in a row inside 120 s keep it.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(retry(Tpm::lost), 15s) << i;
        clock.advance(15s);
    }
    EXPECT_FALSE(aside());
    EXPECT_EQ(identity_lines(), 1u) << "the first failure is written, later ones within the hour are not";
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(problem_of(status), written[0].substr(std::string_view("Velmora Host identity: ").size()))
        << "the status shows the full error with its causes";
    EXPECT_NE(problem_of(status).find(identity::kTpmKeyUnavailableText), std::string::npos);
    // The failure 120 s after the first of the series sets it aside.
    for (int i = 0; i < 20 && !aside(); ++i) {
        ASSERT_TRUE(recovery.lost_since);
        // Copied before the attempt, since the attempt that sets the identity aside may change the
        // recovery state. The series began at 0 s, so the passes at 45, 60, 75, 90 and 105 s ask
        // for 15 s again, and the one at 120 s sets it aside.
        const auto started = *recovery.lost_since;
        const auto delay = retry(Tpm::lost);
        if (aside()) {
            EXPECT_EQ(delay, 1s);
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - started), 120s);
            break;
        }
        EXPECT_EQ(delay, 15s);
        clock.advance(delay);
    }
    ASSERT_TRUE(aside());
    EXPECT_EQ(problem_of(status), kIdentityLostText);
    ASSERT_FALSE(written.empty());
    EXPECT_TRUE(written.back().starts_with(kAsideLine)) << written.back();
    EXPECT_TRUE(written.back().ends_with(
        "). It was set aside and this PC registers again as a replacement for Host host-1, for an administrator to confirm"));
    auto replaced = state::read_replaced_identity(storage);
    ASSERT_TRUE(replaced && *replaced);
    EXPECT_EQ((*replaced)->replaces, "host-1");
    clock.advance(1s);
    auto next = attempt();
    ASSERT_TRUE(next);
    EXPECT_TRUE(std::holds_alternative<NoIdentity>(*next)) << "registers as a replacement next";
}

TEST_F(IdentityLoadTest, AFailureThatIsNotLostRestartsTheLostCount) {
    seal(store);
    // Attempts at 0 and 15 s are lost and the one at 30 s is busy. Had the count gone on across
    // it, the identity would be set aside at 120 s, within the next loop.
    const Tpm sequence[] = {Tpm::lost, Tpm::lost, Tpm::busy};
    for (Tpm t : sequence) {
        EXPECT_EQ(retry(t), 15s);
        clock.advance(15s);
    }
    // A new series starts at 45 s; it needs its own 120 s.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(retry(Tpm::lost), 15s) << i;
        clock.advance(15s);
    }
    EXPECT_FALSE(aside()) << "165 s in, the new series is only 120 s old at this attempt";
    // The eight attempts ran from 45 to 150 s, so this one comes at 165 s, when the new series
    // reaches 120 s.
    EXPECT_EQ(retry(Tpm::lost), 1s);
    EXPECT_TRUE(aside());
}

TEST_F(IdentityLoadTest, OtherTpmFailuresAreRetriedAt15Then300SecondsAndSetItAsideAfterAnHour) {
    seal(store);
    std::vector<std::chrono::seconds> delays;
    const auto start = clock.steady_now();
    while (!aside() && delays.size() < 100) {
        delays.push_back(retry(Tpm::busy));
        // The clock stays put after the last attempt, so the time measured below is the moment the
        // identity was set aside.
        if (!aside()) clock.advance(delays.back());
    }
    ASSERT_TRUE(aside());
    // The clock moves a little at each reading of its wall time.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - start), 3600s);
    // Twenty attempts from 0 to 285 s ask for 15 s, eleven from 300 to 3300 s ask for 300 s, and
    // the one at 3600 s sets it aside and asks for 1 s.
    ASSERT_EQ(delays.size(), 20u + 11u + 1u);
    for (std::size_t i = 0; i < delays.size(); ++i)
        EXPECT_EQ(delays[i], i < 20 ? 15s : i < 31 ? 300s : 1s) << i;
    EXPECT_EQ(identity_lines(), 1u);
}

TEST_F(IdentityLoadTest, AFailedSetAsideKeepsTheFilesAndRetries) {
    seal(store);
    // Moves alone are refused; other file calls still work, so the set-aside is what fails.
    files.refuse = [](test::FaultyFiles::Call call, const std::filesystem::path&) {
        return call == test::FaultyFiles::Call::move;
    };
    // The ninth attempt falls at 120 s and already tries to set the identity aside, so the count
    // of lines below is taken after a first failed try.
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(retry(Tpm::lost), 15s);
        clock.advance(15s);
    }
    const std::size_t lines = written.size();
    EXPECT_EQ(retry(Tpm::lost), 15s);
    EXPECT_EQ(written.size(), lines) << "no event for a failed set-aside";
    EXPECT_NE(problem_of(status).find(". Setting it aside failed: "), std::string::npos) << problem_of(status);
    EXPECT_TRUE(std::filesystem::exists(current() / state::kIdentityFile));
    files.refuse = nullptr;
    clock.advance(15s);
    // The failed tries did not restart the series, so the set-aside succeeds at the next attempt
    // without another 120 s.
    EXPECT_EQ(retry(Tpm::lost), 1s);
    EXPECT_TRUE(aside());
}

TEST_F(IdentityLoadTest, OnSwtpmAClearedTpmEndsWithTheIdentitySetAside) {
    test::Swtpm swtpm;
    tpm::TpmStore tpm_store(tpm::Config{swtpm.tcti()});
    seal(tpm_store);
    // Loading once before the clear proves that the seal was good, so the failures after it come
    // from the cleared TPM.
    auto got = attempt(tpm_store);
    ASSERT_TRUE(got) << got.error().chain();
    ASSERT_TRUE(std::holds_alternative<identity::Loaded>(*got));
    ASSERT_TRUE(swtpm.clear());
    std::chrono::seconds delay{0};
    // With 15 s between attempts the ninth one reaches 120 s; the limit of 20 ends the loop if the
    // identity is not set aside.
    for (int i = 0; i < 20 && !aside(); ++i) {
        auto again = attempt(tpm_store);
        ASSERT_TRUE(again) << again.error().chain();
        ASSERT_TRUE(std::holds_alternative<RetryLoad>(*again));
        delay = std::get<RetryLoad>(*again).delay;
        clock.advance(delay);
    }
    ASSERT_TRUE(aside());
    EXPECT_EQ(delay, 1s);
    auto next = attempt(tpm_store);
    ASSERT_TRUE(next);
    EXPECT_TRUE(std::holds_alternative<NoIdentity>(*next));
    auto replaced = state::read_replaced_identity(storage);
    ASSERT_TRUE(replaced && *replaced);
    EXPECT_EQ((*replaced)->replaces, "host-1");
    EXPECT_EQ((*replaced)->reason, "tpm");
}

}  // namespace
}  // namespace velmora::daemon
