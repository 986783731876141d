/*
 * Follows a stored Host identity through sealing, loading, key rotation, loss of its key and being
 * set aside. The sealing tests save a software record, call protect_with_tpm, then call
 * load_identity as a restart would and compare the result with memory. Three things have to agree
 * throughout: the live record, the software_only flag and the files on disk. The fixture supplies
 * the folder, clock, log and a file layer that can be made to fail, while FakeStore takes the
 * TPM's place except in the closing simulator test.
 */
#include "host/identity/protection.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "engine/core/base64.hpp"
#include "host/identity/rotation.hpp"
#include "host/identity/set_aside.hpp"
#include "host/state/maintenance_records.hpp"
#include "host/state/update_records.hpp"
#include "platform/tpm/tpm.hpp"
#include "tests/host/identity/fake_store.hpp"
#include "tests/host/identity/sample_identity.hpp"
#include "tests/host/state_fixture.hpp"
#include "tests/support/swtpm.hpp"

namespace velmora::identity {
namespace {

namespace fs = std::filesystem;
using test::FaultyFiles;

using test::software_identity;

class ProtectionTest : public test::StateFolderTest {
protected:
    ProtectionTest() : storage(open()) {}
    // Reads the record as it lies on disk. No protector store is involved, so sealed secrets show
    // up blank here.
    Result<std::optional<Config>> read_raw(std::string_view name) { return state::read_identity_file(storage, name); }
    // Asks the file system directly, past the file layer that tests make fail, so the check itself
    // is neither counted nor refused.
    bool exists(std::string_view name) { return fs::exists(current() / name); }
    state::HostStorage storage;
    test::FakeStore store;
};

TEST_F(ProtectionTest, ASoftwareIdentityIsSealedAndStoredWithBlankSecrets) {
    Config record = software_identity();
    ASSERT_TRUE(save_state(storage, record));
    // The flag is passed in and updated: it starts true for an identity held in software and turns
    // false once the sealed one is in force. The returned time is when to try again; nullopt means
    // no further try is due.
    bool software_only = true;
    EXPECT_EQ(protect_with_tpm(storage, record, software_only, store), std::nullopt);
    EXPECT_FALSE(software_only);
    ASSERT_TRUE(record.sealed);
    EXPECT_EQ(record.sealed->key, state::identity_key_name(storage));
    EXPECT_EQ(record.credential.view(), "c0ffee") << "the live record keeps the plain values";
    auto stored = read_raw(state::kIdentityFile);
    ASSERT_TRUE(stored && *stored);
    EXPECT_TRUE((*stored)->credential.empty());
    EXPECT_TRUE((*stored)->private_key.empty());
    EXPECT_FALSE(exists(state::kIdentityLegacyFile));
    EXPECT_NE(events().find("host=host-1 The Host key and credential are now sealed by this PC's TPM"),
              std::string::npos);
    // Loading unseals through the same store, so the result equals the live record with its plain
    // secrets, not the blanked copy on disk.
    auto loaded = load_identity(storage, store);
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().chain());
    EXPECT_FALSE((*loaded)->software_only);
    EXPECT_EQ((*loaded)->config, record);

    // Already sealed: nothing written, success logged again, no TPM call.
    const int creates = store.creates;
    // Set back to true to show that a record which is already sealed still clears the flag.
    software_only = true;
    EXPECT_EQ(protect_with_tpm(storage, record, software_only, store), std::nullopt);
    EXPECT_FALSE(software_only);
    EXPECT_EQ(store.creates, creates);
}

TEST_F(ProtectionTest, NoUsableTpmRetriesInADayWithoutAnyChange) {
    Config record = software_identity();
    ASSERT_TRUE(save_state(storage, record));
    // Fails before any key exists. Without the fifth argument this is a later try, so the missing
    // TPM is not logged at all.
    store.create_failure = Error("No TPM key storage provider");
    bool software_only = true;
    const auto retry = protect_with_tpm(storage, record, software_only, store);
    EXPECT_EQ(retry, clock.steady_now() + kFailureRetry);
    EXPECT_TRUE(software_only);
    EXPECT_FALSE(record.sealed);
    EXPECT_EQ(events(), "");
    EXPECT_FALSE(exists(state::kIdentityLegacyFile));
}

// The daemon's first try says once that no TPM is there, and that the key stays in software; a
// TPM that is there but cannot make the key is not called missing.
TEST_F(ProtectionTest, TheFirstTryNotesOnceThatNoTpmIsThere) {
    Config record = software_identity();
    ASSERT_TRUE(save_state(storage, record));
    store.create_failure = Error("No TPM key storage provider", Error("Tss2_TctiLdr_Initialize failed"));
    bool software_only = true;
    // The fifth argument marks the first try of a run, the one that may log a missing TPM.
    EXPECT_EQ(protect_with_tpm(storage, record, software_only, store, true), clock.steady_now() + kFailureRetry);
    const std::string noted = "host=host-1 The Host key stays protected by software key files only: No TPM key "
                              "storage provider: Tss2_TctiLdr_Initialize failed";
    EXPECT_NE(events().find(noted), std::string::npos) << events();
    // First and last match at the same position means the line occurs exactly once.
    EXPECT_EQ(events().find(noted), events().rfind(noted));
    // The later tries of the same run say nothing more.
    EXPECT_EQ(protect_with_tpm(storage, record, software_only, store), clock.steady_now() + kFailureRetry);
    EXPECT_EQ(events().find(noted), events().rfind(noted));
    EXPECT_TRUE(software_only);

    const std::string before = events();
    // Again a first try, and again create fails; only the error differs. The log stays unchanged,
    // so the note depends on which failure it was, not on failure alone.
    store.create_failure = Error("The TPM could not create a key");
    EXPECT_EQ(protect_with_tpm(storage, record, software_only, store, true), clock.steady_now() + kFailureRetry);
    EXPECT_EQ(events(), before);
}

TEST_F(ProtectionTest, AFailureAfterTheKeyIsObtainedIsLoggedAndChangesNothing) {
    Config record = software_identity();
    ASSERT_TRUE(save_state(storage, record));
    // create and wrap still succeed, so the switch gets as far as unwrapping what it just wrapped.
    // That check comes before any file is changed, which is why no legacy copy exists afterwards.
    store.unwrap_failure = Error("The TPM refused", Error::platform("call", static_cast<int>(0x80280922u)));
    bool software_only = true;
    const auto started = clock.steady_now();
    EXPECT_EQ(protect_with_tpm(storage, record, software_only, store), started + kFailureRetry);
    EXPECT_TRUE(software_only);
    EXPECT_FALSE(record.sealed);
    EXPECT_NE(events().find("host=host-1 The Host key stays protected by software key files only: The TPM refused: call"),
              std::string::npos)
        << events();
    EXPECT_FALSE(exists(state::kIdentityLegacyFile));
    EXPECT_EQ(store.keys.size(), 1u) << "the key stays for the next try";
}

// Sealing waits while an update or a move may still need the identity files as they are. A
// deferral uses the shorter-named kDeferRetry interval, not kFailureRetry, and must happen before
// the store is asked for a key.
TEST_F(ProtectionTest, AnOpenUpdateHoldOrMoveDefersWithoutTouchingTheTpm) {
    using update::TransactionPhase;
    using relocation::RelocationPhase;
    const auto journal = [](TransactionPhase phase) {
        update::Transaction t;
        t.phase = phase;
        return t;
    };
    const auto move = [](RelocationPhase phase) {
        relocation::Relocation r;
        r.phase = phase;
        return r;
    };
    // Each case writes one record into the folder and says whether that record holds the switch
    // back.
    struct Case {
        std::function<void(const state::HostStorage&)> set_up;
        bool deferred;
    };
    const Case cases[] = {
        {[&](auto& s) { ASSERT_TRUE(state::write_update_journal(s, journal(TransactionPhase::Applying))); }, true},
        {[&](auto& s) { ASSERT_TRUE(state::write_update_journal(s, journal(TransactionPhase::Committed))); }, false},
        {[&](auto& s) { ASSERT_TRUE(state::write_update_hold(s.services, s.dir, "1", false)); }, true},
        {[&](auto& s) { ASSERT_TRUE(state::write_relocation_journal(s, move(RelocationPhase::Moved))); }, true},
        {[&](auto& s) { ASSERT_TRUE(state::write_relocation_journal(s, move(RelocationPhase::Restored))); }, true},
        {[&](auto& s) { ASSERT_TRUE(state::write_relocation_journal(s, move(RelocationPhase::Finished))); }, false},
        {[&](auto& s) {
             // Written as raw text and not through Relocation, so it can hold the extra member
             // "added". The phase RolledBack does not defer, unlike Restored above.
             std::string newer = R"({"phase":"RolledBack","version":"9","added":true})";
             ASSERT_TRUE(state::write_sealed_file(s.services, s.dir / "relocation-journal.dpapi", newer, true));
         },
         false},
        {[&](auto& s) {
             // A journal that cannot be read defers too, since it may describe an open update. The
             // private mode leaves the contents as the only thing wrong with the file.
             std::ofstream(s.dir / "update-journal.dpapi") << "damaged";
             ::chmod((s.dir / "update-journal.dpapi").c_str(), 0600);
         },
         true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Clears what the case before left, including the sealed identity.dpapi that a case
        // without deferral writes.
        for (auto name : {"update-journal.dpapi", "update-hold.dpapi", "relocation-journal.dpapi", "identity.dpapi"})
            fs::remove(current() / name);
        cases[i].set_up(storage);
        Config record = software_identity();
        bool software_only = true;
        // The store is kept across cases, so its count is compared with the value just before the
        // call and not with zero.
        const int creates = store.creates;
        const auto retry = protect_with_tpm(storage, record, software_only, store);
        if (cases[i].deferred) {
            EXPECT_EQ(retry, clock.steady_now() + kDeferRetry) << i;
            EXPECT_EQ(store.creates, creates) << i;
            EXPECT_TRUE(software_only) << i;
        } else {
            EXPECT_EQ(retry, std::nullopt) << i;
            EXPECT_FALSE(software_only) << i;
        }
    }
}

// Every file call of the switch fails in turn; the next start reconciles to an
// identity with the same secrets, and no legacy copy is left behind.
TEST_F(ProtectionTest, TheSwitchIsCrashSafeAtEveryFileStep) {
    Config original = software_identity();
    ASSERT_TRUE(save_state(storage, original));
    // Count the calls of an undisturbed switch.
    int total = 0;
    {
        // The undisturbed run gives the number of file calls to break. At least five are required,
        // so that the loop below cannot pass by having almost nothing to do.
        Config r = software_identity();
        bool s = true;
        const int before = files.calls;
        ASSERT_EQ(protect_with_tpm(storage, r, s, store), std::nullopt);
        total = files.calls - before;
        ASSERT_GE(total, 5);
        // The sealed result is deleted and the software record saved anew, so step 1 starts from
        // the same state as the later steps.
        fs::remove(current() / "identity.dpapi");
        ASSERT_TRUE(save_state(storage, original));
    }
    for (int step = 1; step <= total; ++step) {
        Config record = software_identity();
        bool software_only = true;
        // fail_at is an absolute call number: with 40 calls made so far and step 3, call 43 fails.
        files.fail_at = files.calls + step;
        (void)protect_with_tpm(storage, record, software_only, store);
        // Switched off before loading, so the reconciliation runs on working files.
        files.fail_at = 0;
        // A crash now, then a restart.
        auto loaded = load_identity(storage, store);
        ASSERT_TRUE(loaded && *loaded) << step << ": " << (loaded ? "none" : loaded.error().chain());
        EXPECT_EQ((*loaded)->config.credential.view(), "c0ffee") << step;
        EXPECT_EQ((*loaded)->config.private_key.view(), "cHJpdmF0ZQ==") << step;
        EXPECT_FALSE(exists(state::kIdentityLegacyFile)) << step;
        // What memory holds and what the next start finds agree.
        EXPECT_EQ(software_only, (*loaded)->software_only) << step;
        fs::remove(current() / "identity.dpapi");
        // An interrupted write can leave a .pending file, which would otherwise carry over into
        // the next step.
        for (const auto& e : fs::directory_iterator(current()))
            if (e.path().string().ends_with(".pending")) fs::remove(e.path());
        ASSERT_TRUE(save_state(storage, original));
    }
}

TEST_F(ProtectionTest, ASealedIdentityIsAdoptedEvenWhenTheLegacyCopyStays) {
    Config record = software_identity();
    ASSERT_TRUE(save_state(storage, record));
    // Every removal of the legacy copy fails from now on.
    files.refuse = [](FaultyFiles::Call call, const fs::path& p) {
        // Only removing this one file fails; writing and reading it still work, so the switch runs
        // through to its final clean-up.
        return call == FaultyFiles::Call::remove && p.filename() == "identity-legacy.dpapi";
    };
    bool software_only = true;
    const auto started = clock.steady_now();
    // The flag and the returned time answer different questions: the identity counts as sealed,
    // yet a retry is due because the clean-up is unfinished.
    EXPECT_EQ(protect_with_tpm(storage, record, software_only, store), started + kFailureRetry);
    EXPECT_FALSE(software_only) << "identity.dpapi is sealed and read back";
    ASSERT_TRUE(record.sealed);
    EXPECT_TRUE(exists(state::kIdentityLegacyFile));
    // Later changes are saved sealed; the stale legacy copy can never win.
    record.consumed.push_back({"cmd:1", 99});
    record.revision = 5;
    // The failure concerns the clean-up only. The record itself was written, as revision 5 and the
    // one consumed entry show when it is loaded below.
    EXPECT_FALSE(save_state(storage, record)) << "the stale copy could not be removed";
    files.refuse = nullptr;
    // With removal working again, loading drops the legacy copy. Its secrets equal the sealed
    // ones, so only the revision and the consumed entry reveal which record was kept.
    auto loaded = load_identity(storage, store);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->config.revision, 5u);
    EXPECT_EQ((*loaded)->config.consumed.size(), 1u);
    EXPECT_FALSE((*loaded)->software_only);
    EXPECT_FALSE(exists(state::kIdentityLegacyFile));
}

TEST_F(ProtectionTest, ASavedSoftwareRecordRetiresALeftoverLegacyCopy) {
    Config stale = software_identity();
    ASSERT_TRUE(state::write_identity_file(storage, state::kIdentityLegacyFile, stale));
    Config newer = software_identity();
    // A higher revision than the leftover's, so a load that chose the legacy copy would be
    // noticed.
    newer.revision = 8;
    ASSERT_TRUE(save_state(storage, newer));
    EXPECT_FALSE(exists(state::kIdentityLegacyFile));
    auto loaded = load_identity(storage, store);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->config.revision, 8u);
}

TEST_F(ProtectionTest, ReconciliationKeepsOnlyAMatchingSealedIdentity) {
    Config record = software_identity();
    ASSERT_TRUE(save_state(storage, record));
    bool software_only = true;
    ASSERT_EQ(protect_with_tpm(storage, record, software_only, store), std::nullopt);
    // A legacy copy beside a matching sealed identity: the sealed one stays.
    ASSERT_TRUE(state::write_identity_file(storage, state::kIdentityLegacyFile, software_identity()));
    // Same secrets on both sides mean the switch had completed, so loading keeps the sealed record
    // and removes the copy.
    auto kept = load_identity(storage, store);
    ASSERT_TRUE(kept && *kept);
    EXPECT_FALSE((*kept)->software_only);
    EXPECT_FALSE(exists(state::kIdentityLegacyFile));
    // Beside a sealed identity with another credential: the legacy record wins.
    Config other = software_identity();
    other.credential = SecretBytes(std::string_view("other"));
    ASSERT_TRUE(state::write_identity_file(storage, state::kIdentityLegacyFile, other));
    auto replaced = load_identity(storage, store);
    ASSERT_TRUE(replaced && *replaced);
    // The credentials differ, so the sealed file is not the sealed form of this legacy record. The
    // legacy one is taken and the identity is software-only again.
    EXPECT_TRUE((*replaced)->software_only);
    EXPECT_EQ((*replaced)->config.credential.view(), "other");
}

TEST_F(ProtectionTest, AnUnopenableKeyIsTpmKeyUnavailable) {
    Config record = software_identity();
    ASSERT_TRUE(save_state(storage, record));
    bool software_only = true;
    ASSERT_EQ(protect_with_tpm(storage, record, software_only, store), std::nullopt);
    // Dropping the keys makes open fail with the missing-key code while the sealed file stays
    // intact.
    store.keys.clear();
    auto missing = load_identity(storage, store);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), kTpmKeyUnavailableText);
    EXPECT_EQ(missing.error().message().size(), 215u);
    // The function returns an optional, so comparing with true also fails if the error is not
    // recognised as an unavailable key.
    EXPECT_EQ(tpm_key_unavailable_lost(missing.error()), true) << "NTE_BAD_KEYSET";
    // The user-visible text is the same, but this code means the key may come back, so the answer
    // is false and not empty.
    store.open_failure = Error("No TPM key storage provider", Error::platform("x", static_cast<int>(0x80284008u)));
    auto passing = load_identity(storage, store);
    ASSERT_FALSE(passing);
    EXPECT_EQ(tpm_key_unavailable_lost(passing.error()), false);
}

// The second argument is the answer used when no usable code is in the chain. Error("no code")
// therefore gives true with true and false with false, while a code found first overrides it
// either way.
TEST(IsTpmKeyLost, TheFirstCodeInTheChainDecides) {
    // The codes have their top bit set, hence the cast to the signed type in which Error holds
    // them.
    const auto code = [](std::uint32_t c) { return Error::platform("call", static_cast<int>(c)); };
    EXPECT_TRUE(is_tpm_key_lost(Error("outer", code(0x80090016)), false));
    EXPECT_FALSE(is_tpm_key_lost(Error("outer", code(0x80070005)), true)) << "E_ACCESSDENIED";
    EXPECT_TRUE(is_tpm_key_lost(Error("no code"), true));
    EXPECT_FALSE(is_tpm_key_lost(Error("no code"), false));
    EXPECT_FALSE(is_tpm_key_lost(Error("outer", Error("mid", code(0x80280922))), true)) << "TPM RETRY";
    EXPECT_FALSE(is_tpm_key_lost(Error("outer", Error::platform("errno", EIO)), false))
        << "errno codes are not HRESULTs";
    // The wrapper is built with lost = false, yet the result is true: the code underneath decides,
    // not the note.
    EXPECT_TRUE(is_tpm_key_lost(tpm_key_unavailable(false, Error("x", code(0x8028009F))), false))
        << "the note between adds no code";
    // The fallback is false for each of these, so true can only come from the code itself.
    for (std::uint32_t c : {0x80090003u, 0x80090005u, 0x8009000Du, 0x80090011u, 0x8009002Cu, 0x80280085u,
                            0x8028008Eu, 0x8028009Cu, 0x802800A2u, 0x80290408u, 0x8029040Eu})
        EXPECT_TRUE(is_tpm_key_lost(code(c), false)) << std::hex << c;
}

// The staged rotation follows the identity's own protection: unsealed beside a software identity,
// sealed under the same key name once the identity is sealed.
TEST_F(ProtectionTest, KeyRotationIsStagedSealedLikeTheIdentity) {
    Config identity = software_identity();
    Pending pending{"bmV3", SecretBytes(std::string_view("bmV3cHJpdg==")), SecretBytes(std::string_view("newcred")),
                    std::nullopt, identity.public_key, 700};
    auto staged = stage_key_rotation(storage, identity, pending, store);
    ASSERT_TRUE(staged) << staged.error().chain();
    EXPECT_FALSE(staged->sealed);
    // The file from the first staging is still there, and a pending rotation is never overwritten.
    // It has to be removed before the sealed half of the test can stage another.
    auto again = stage_key_rotation(storage, identity, pending, store);
    EXPECT_EQ(again.error().message(), "A Host key rotation is already pending");
    ASSERT_TRUE(state::remove_state_file(storage, state::kIdentityNextFile));

    bool software_only = true;
    ASSERT_TRUE(save_state(storage, identity));
    ASSERT_EQ(protect_with_tpm(storage, identity, software_only, store), std::nullopt);
    auto sealed = stage_key_rotation(storage, identity, pending, store);
    ASSERT_TRUE(sealed) << sealed.error().chain();
    ASSERT_TRUE(sealed->sealed);
    EXPECT_EQ(sealed->sealed->key, identity.sealed->key);
    // Read without the store, so this shows the blank credential on disk; load_next_identity below
    // restores the plain one.
    auto raw = state::read_pending_rotation(storage);
    ASSERT_TRUE(raw && *raw);
    EXPECT_TRUE((*raw)->credential.empty());
    auto loaded = load_next_identity(storage, store);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->credential.view(), "newcred");
    store.keys.clear();
    auto gone = load_next_identity(storage, store);
    ASSERT_FALSE(gone);
    // Only the kind of error is checked here: a value means the unavailable key was recognised,
    // whichever way it was judged.
    EXPECT_TRUE(tpm_key_unavailable_lost(gone.error()).has_value());

    // A damaged staged file is a read error, not "already pending".
    std::ofstream(current() / "identity-next.dpapi", std::ios::trunc) << "damaged";
    // Overwriting kept the file's mode, so the contents alone cause the error. Reporting it as
    // pending would hide the damage.
    auto damaged = stage_key_rotation(storage, identity, pending, store);
    ASSERT_FALSE(damaged);
    EXPECT_NE(damaged.error().message(), "A Host key rotation is already pending");
    EXPECT_TRUE(load_next_identity(storage, store).has_value() == false);
}

TEST_F(ProtectionTest, SettingAsideMovesTheFilesAndRemovesTheKey) {
    Config record = software_identity();
    ASSERT_TRUE(save_state(storage, record));
    bool software_only = true;
    ASSERT_EQ(protect_with_tpm(storage, record, software_only, store), std::nullopt);
    // Puts a legacy copy and a staged rotation beside the sealed identity, so all three kinds of
    // file have to move.
    ASSERT_TRUE(state::write_identity_file(storage, state::kIdentityLegacyFile, software_identity()));
    Pending pending{"bmV3", SecretBytes(std::string_view("k")), SecretBytes(std::string_view("c")), std::nullopt,
                    "old", 1};
    ASSERT_TRUE(state::write_codec_record(storage, state::kIdentityNextFile, pending, false));
    // The time becomes part of the new names: 1700000123 gives identity-lost-1700000123.dpapi,
    // with -next and -legacy variants. It is also stored in the replacement record.
    clock.set_unix_seconds(1'700'000'123);
    auto replaced = set_aside_identity(storage, store);
    ASSERT_TRUE(replaced) << replaced.error().chain();
    EXPECT_EQ(*replaced, (Replaced{"host-1", "tpm", 1'700'000'123}));
    for (auto name : {"identity-lost-1700000123.dpapi", "identity-lost-1700000123-next.dpapi",
                      "identity-lost-1700000123-legacy.dpapi", "identity-replaced.dpapi"})
        EXPECT_TRUE(exists(name)) << name;
    EXPECT_FALSE(exists("identity.dpapi"));
    EXPECT_TRUE(store.keys.empty());
    auto read = state::read_replaced_identity(storage);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, *replaced);
    // identity.dpapi is gone after the first call, so a second one has nothing to move and reports
    // that.
    EXPECT_EQ(set_aside_identity(storage, store).error().message(), "There is no Host identity to set aside");
}

TEST_F(ProtectionTest, SettingAsideStopsAtATakenNameAndChecksTheHostId) {
    Config record = software_identity();
    ASSERT_TRUE(save_state(storage, record));
    clock.set_unix_seconds(42);
    // Occupies the name the identity would take at time 42.
    ASSERT_TRUE(state::write_identity_file(storage, "identity-lost-42.dpapi", record));
    ASSERT_TRUE(state::write_identity_file(storage, state::kIdentityLegacyFile, record));
    auto r = set_aside_identity(storage, store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), EEXIST);
    // The legacy copy moved but the identity did not, so the identity goes after it. A collision
    // therefore leaves the current identity in place and does not overwrite the older one set
    // aside.
    EXPECT_TRUE(exists("identity.dpapi"));
    EXPECT_TRUE(exists("identity-lost-42-legacy.dpapi"));
    EXPECT_EQ(store.removes, 0) << "a software identity makes no TPM call";

    // Too long with 129 characters, a control character, and empty. The second holds a backslash
    // and a t in C++, which JSON reads as a tab.
    for (const std::string& bad : {std::string(129, 'h'), std::string("a\\tb"), std::string()}) {
        std::string text = R"({"hostId":")" + bad + R"("})";
        ASSERT_TRUE(state::write_sealed_file(services, current() / "identity.dpapi", text, false));
        EXPECT_EQ(set_aside_identity(storage, store).error().message(), "The Host identity names no Host");
    }
    // A record the identity reader refuses, with a good Host id, is set aside.
    std::string odd = R"({"hostId":"h2","sealed":{"key":"k"}})";
    // Its sealed part has only a key name, so it is no full record. Setting aside needs just the
    // Host id and the key name, which lets an unreadable identity be cleared out of the way.
    ASSERT_TRUE(state::write_sealed_file(services, current() / "identity.dpapi", odd, false));
    clock.set_unix_seconds(43);
    // The key is removed on a best-effort basis: the failure is logged under h2 and the files are
    // set aside all the same.
    store.remove_failure = Error("The TPM could not replace the key");
    auto odd_aside = set_aside_identity(storage, store);
    ASSERT_TRUE(odd_aside) << odd_aside.error().chain();
    EXPECT_EQ(odd_aside->replaces, "h2");
    EXPECT_NE(events().find("host=h2 The TPM key of the identity set aside was not removed: The TPM could not replace the key"),
              std::string::npos);
}

// The same life on a real TPM 2.0 simulator, cleared under a running identity.
TEST_F(ProtectionTest, OnSwtpmAClearLosesTheIdentityWhichIsThenSetAside) {
    // Declared before the store that connects to it, so it is destroyed after it.
    test::Swtpm swtpm;
    tpm::TpmStore tpm_store(tpm::Config{swtpm.tcti()});
    Config record = software_identity();
    ASSERT_TRUE(save_state(storage, record));
    bool software_only = true;
    ASSERT_EQ(protect_with_tpm(storage, record, software_only, tpm_store), std::nullopt);
    ASSERT_TRUE(record.sealed);
    EXPECT_EQ(base64::decode(record.sealed->wrapped_key)->size(), 256u);
    auto loaded = load_identity(storage, tpm_store);
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().chain());
    EXPECT_EQ((*loaded)->config.credential.view(), "c0ffee");

    // Clearing discards the TPM's keys while the sealed file stays on disk. The errors now come
    // from the real TPM code path and must still be judged as lost.
    ASSERT_TRUE(swtpm.clear());
    auto lost = load_identity(storage, tpm_store);
    ASSERT_FALSE(lost);
    EXPECT_EQ(tpm_key_unavailable_lost(lost.error()), true) << lost.error().chain();
    // Works although the key can no longer be opened, so a Host in this state can be given a new
    // identity.
    auto aside = set_aside_identity(storage, tpm_store);
    ASSERT_TRUE(aside) << aside.error().chain();
    EXPECT_FALSE(exists("identity.dpapi"));
}

}  // namespace
}  // namespace velmora::identity
