// The update hold taken against a scripted health writer (the waits move a
// manual clock), the Host's health record with and without a hold, and the
// ledger rules at the close of a transaction.

#include "host/maintenance/hold.hpp"

#include <unistd.h>

#include "host/daemon/host_status.hpp"
#include "host/maintenance/host_side.hpp"
#include "support/async.hpp"
#include "tests/host/state_fixture.hpp"

namespace velmora::maintenance {
namespace {

using update::Health;
using update::Ledger;
using update::Transaction;
using update::TransactionPhase;

// Checks the exchange of two state files: taking a hold writes a nonce, and the hold stands only
// when a health record of the expected version and pid comes back carrying it. take() plays the
// other side from inside the pause: each wait moves the clock, reads the hold just written and
// lets the script write the record that the next read finds. Other tests call the recording side
// directly, and check the ledger both as a table of closes and as a stored file. The pause count
// runs on between calls of take(), so a test that calls it repeatedly resets it.
class HoldTest : public test::StateFolderTest {
protected:
    HoldTest() : storage(open()) {}

    // A record answers the hold only with this version and this pid. The third value, the time of
    // the check, plays no part in the match: the accepted record below carries 1 there.
    const Health host{"0.49.4", 4242, 1'700'000'000, std::nullopt};

    // Takes the hold while `script` answers each wait (counted from 1) with the health
    // record it writes then, if any.
    Result<std::string> take(const std::function<std::optional<Health>(int, const std::string&)>& script) {
        Pause pause = [this, script](std::chrono::milliseconds d) -> asio::awaitable<void> {
            // Counted before the script is called, so its first call gets 1.
            ++pauses;
            EXPECT_EQ(d, std::chrono::seconds(1));
            clock.advance(d);
            // The nonce is made inside take_update_hold, so the script can learn it only from the
            // stored hold. With no readable hold it gets an empty string.
            auto hold = state::read_update_hold(storage.services, storage.dir);
            const std::string nonce = hold && *hold ? (*hold)->nonce : std::string();
            // When the script gives no record, the health file stays as the last wait left it.
            if (auto record = script(pauses, nonce)) {
                EXPECT_TRUE(state::write_update_health(storage, *record));
            }
            co_return;
        };
        return runtime.run(take_update_hold(storage, host, pause));
    }
    bool hold_exists() { return *state::state_file_exists(storage, state::kUpdateHoldFile); }

    state::HostStorage storage;
    testing::Runtime runtime;
    int pauses = 0;
};

TEST_F(HoldTest, AcknowledgedOnTheThirtiethRead) {
    // The first read comes before any pause, so the record written in pause 29 is found by read
    // 30. The 28 records before it have the right version and pid but no hold, and must not end
    // the wait.
    auto nonce = take([&](int n, const std::string& held) -> std::optional<Health> {
        if (n != 29) return Health{host.version, host.pid, 1, std::nullopt};
        return Health{host.version, host.pid, 1, held};
    });
    ASSERT_TRUE(nonce) << nonce.error().chain();
    EXPECT_EQ(pauses, 29);
    EXPECT_TRUE(hold_exists());
    auto hold = state::read_update_hold(storage.services, storage.dir);
    ASSERT_TRUE(hold && *hold);
    EXPECT_EQ((*hold)->nonce, *nonce);
    EXPECT_FALSE(nonce->empty());
    // The nonce is made of decimal digits alone. An empty one would pass this search too, hence
    // the check before it.
    EXPECT_EQ(nonce->find_first_not_of("0123456789"), std::string::npos);
}

TEST_F(HoldTest, NoAcknowledgementDeletesTheHold) {
    // Each row leaves out or changes one thing the acknowledgement needs, with the rest right, so
    // a match that ignored that part would show up under the row's name.
    const struct {
        const char* name;
        std::function<std::optional<Health>(int, const std::string&)> script;
    } rows[] = {
        {"no record", [](int, const std::string&) { return std::optional<Health>(); }},
        {"another pid", [&](int, const std::string& held) { return std::optional<Health>(Health{host.version, host.pid + 1, 1, held}); }},
        {"another version", [&](int, const std::string& held) { return std::optional<Health>(Health{"0.49.5", host.pid, 1, held}); }},
        {"an earlier hold", [&](int, const std::string&) { return std::optional<Health>(Health{host.version, host.pid, 1, "12"}); }},
    };
    for (const auto& row : rows) {
        pauses = 0;
        auto nonce = take(row.script);
        ASSERT_FALSE(nonce) << row.name;
        EXPECT_EQ(nonce.error().message(), kHoldNotAcknowledged) << row.name;
        // N reads have N - 1 pauses between them, so the wait gives up right after its last read
        // instead of pausing once more.
        EXPECT_EQ(pauses, kHoldReads - 1) << row.name;
        EXPECT_FALSE(hold_exists()) << row.name;
        // The next row must not find this row's record on its first read, which comes before its
        // script has written anything.
        ASSERT_TRUE(state::remove_state_file(storage, state::kUpdateHealthFile));
    }
}

TEST_F(HoldTest, UnreadableHealthRecordEndsTheWait) {
    const auto path = storage.dir / state::kUpdateHealthFile;
    // The file is there but does not read as a record. That is an error, unlike a missing file,
    // which the wait sits out; it ends at the first read, so no pause is counted, and the hold is
    // still taken back.
    test::write_text_file(path, "not sealed");
    auto nonce = take([](int, const std::string&) { return std::optional<Health>(); });
    ASSERT_FALSE(nonce);
    EXPECT_EQ(pauses, 0);
    EXPECT_FALSE(hold_exists());
}

TEST_F(HoldTest, HealthRecordCarriesTheHoldOnlyWhenAsked) {
    // The result tells whether the record written carries a hold. Asking for one where none is
    // stored is no error: the record is written without it.
    auto carried = record_update_health(storage, true);
    ASSERT_TRUE(carried);
    EXPECT_FALSE(*carried);
    auto health = state::read_update_health(storage);
    ASSERT_TRUE(health && *health);
    EXPECT_EQ((*health)->version, daemon::kHostVersion);
    EXPECT_EQ((*health)->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ((*health)->hold, std::nullopt);

    ASSERT_TRUE(state::write_update_hold(storage.services, storage.dir, "99", false));
    // A known time, so that the `checked` value of the records written from here on can be
    // compared exactly.
    clock.set_unix_seconds(1'760'000'000);
    // The hold is stored now but not asked for, so it appears neither in the result nor in the
    // record.
    EXPECT_EQ(record_update_health(storage, false), Result<bool>(false));
    EXPECT_EQ((*state::read_update_health(storage))->hold, std::nullopt);
    EXPECT_EQ(record_update_health(storage, true), Result<bool>(true));
    health = state::read_update_health(storage);
    EXPECT_EQ((*health)->hold, "99");
    EXPECT_EQ((*health)->checked, 1'760'000'000u);

    // A hold written with machine scope (as the move writes it) is carried too.
    ASSERT_TRUE(state::write_update_hold(storage.services, storage.dir, "100", true));
    EXPECT_EQ(record_update_health(storage, true), Result<bool>(true));
    EXPECT_EQ((*state::read_update_health(storage))->hold, "100");

}

// Sets just the three values that the rows below vary; the rest of the transaction keeps its
// defaults.
Transaction closed(TransactionPhase phase, std::string version, bool locked = false) {
    Transaction t;
    t.phase = phase;
    t.manifest.version = std::move(version);
    t.retry_after_unlock = locked;
    return t;
}

TEST(LedgerClose, Rules) {
    const update::Deferral waiting{"0.51.0", 77};
    // The first value of a ledger only rises: closing 0.49.9 over 0.50.0 leaves 0.50.0, closing
    // 0.50.1 raises it, even on a rollback. A rollback that waits for locked files is the
    // exception: it leaves the value and the deferral as they were, so 0.51.0 can be tried again.
    // Its commit then raises the value and clears the deferral.
    const struct {
        const char* name;
        Ledger before;
        Transaction closed;
        std::optional<Ledger> after;  // none: the close fails
    } rows[] = {
        {"first close", {}, closed(TransactionPhase::Committed, "0.50.0"), Ledger{"0.50.0", "Committed: 0.50.0", std::nullopt}},
        {"lower rollback", {"0.50.0", "Committed: 0.50.0", std::nullopt}, closed(TransactionPhase::RolledBack, "0.49.9"),
         Ledger{"0.50.0", "RolledBack: 0.49.9", std::nullopt}},
        {"higher rollback", {"0.50.0", "", std::nullopt}, closed(TransactionPhase::RolledBack, "0.50.1"),
         Ledger{"0.50.1", "RolledBack: 0.50.1", std::nullopt}},
        {"locked rollback", {"0.50.0", "", waiting}, closed(TransactionPhase::RolledBack, "0.51.0", true),
         Ledger{"0.50.0", "Deferred until locked files close: 0.51.0", waiting}},
        {"locked rollback, first ever", {}, closed(TransactionPhase::RolledBack, "0.51.0", true),
         Ledger{"", "Deferred until locked files close: 0.51.0", std::nullopt}},
        {"commit after the deferral", {"0.50.0", "", waiting}, closed(TransactionPhase::Committed, "0.51.0"),
         Ledger{"0.51.0", "Committed: 0.51.0", std::nullopt}},
        {"second close", {"0.50.0", "Committed: 0.50.0", std::nullopt}, closed(TransactionPhase::Committed, "0.50.0"),
         Ledger{"0.50.0", "Committed: 0.50.0", std::nullopt}},
        {"pre-release orders first", {"1.0.0", "", std::nullopt}, closed(TransactionPhase::Committed, "1.0.0-rc.1"),
         Ledger{"1.0.0", "Committed: 1.0.0-rc.1", std::nullopt}},
        {"bad high_water", {"latest", "", std::nullopt}, closed(TransactionPhase::Committed, "0.50.0"), std::nullopt},
        {"bad version", {"0.50.0", "", std::nullopt}, closed(TransactionPhase::RolledBack, "0.5"), std::nullopt},
        {"bad version, first close", {}, closed(TransactionPhase::RolledBack, " .51.0"), std::nullopt},
    };
    for (const auto& row : rows) {
        auto after = ledger_after_close(row.before, row.closed);
        // In these rows a version does not parse, either the stored one or the closed one. The
        // close fails even on an empty ledger, where there is nothing to compare with.
        if (!row.after) {
            EXPECT_FALSE(after) << row.name;
            continue;
        }
        ASSERT_TRUE(after) << row.name << ": " << after.error().chain();
        EXPECT_EQ(*after, *row.after) << row.name;
    }
}

TEST_F(HoldTest, MissingLedgerIsEmpty) {
    // No ledger has been written in this folder yet, and that reads as an empty ledger, not as an
    // error.
    auto ledger = read_ledger(storage);
    ASSERT_TRUE(ledger);
    EXPECT_EQ(*ledger, Ledger{});
    // All three values are set, the deferral included, so one lost on the way to the file or back
    // would show in the comparison.
    const Ledger written{"0.50.0", "Committed: 0.50.0", update::Deferral{"0.51.0", 5}};
    ASSERT_TRUE(state::write_update_ledger(storage, written));
    EXPECT_EQ(read_ledger(storage), Result<Ledger>(written));
}

}  // namespace
}  // namespace velmora::maintenance
