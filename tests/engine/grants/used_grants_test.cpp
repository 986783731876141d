// Restoring and listing the replay guard, and the used-grant file: what a save
// writes, replacing it in one step, and starting from it (restored, or the
// watermark raised when it cannot be used).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

#include "engine/grants/used_grant_file.hpp"
#include "support/memory_key_store.hpp"
#include "support/process.hpp"

namespace velmora::grants {
namespace {

using Entries = std::vector<UsedGrant>;

ReplayGuard new_guard() { return ReplayGuard("t", "h", "c", "hk"); }

std::string plaintext_of(test::MemoryKeyStore& keys, const std::filesystem::path& path) {
    const std::string sealed = test::read_text_file(path);
    auto plain = secure_store::unprotect(
        keys, std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()));
    return plain ? std::string(plain->view()) : "unseal failed: " + plain.error().message();
}

Status admit(ReplayGuard& guard, const std::string& id, std::uint64_t issued, std::uint64_t expires) {
    return guard.admit(id, issued, expires, 1);
}

TEST(ReplayGuardRestore, Rules) {
    const struct {
        const char* name;
        std::uint64_t watermark;
        Entries stored;
        Entries remembered;
    } rows[] = {
        {"entry at the watermark is dropped", 500, {{"a", 500}, {"b", 501}}, {{"b", 501}}},
        {"sorted by expiry", 0, {{"z", 300}, {"y", 100}, {"x", 200}}, {{"y", 100}, {"x", 200}, {"z", 300}}},
        {"earliest copy of an id wins", 100, {{"d", 500}, {"d", 400}}, {{"d", 400}}},
        {"equal expiries keep both", 0, {{"q", 7}, {"p", 7}}, {{"p", 7}, {"q", 7}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto guard = new_guard();
        guard.restore(row.watermark, row.stored);
        const auto list = used_grant_list(guard);
        EXPECT_EQ(list.watermark, row.watermark);
        EXPECT_EQ(list.entries, row.remembered);
        EXPECT_EQ(guard.policy_floor(), 0u);
    }
}

TEST(ReplayGuardRestore, CapacityKeepsTheEarliest) {
    Entries stored;
    for (std::uint64_t i = 0; i < 12'000; ++i) stored.push_back({"s" + std::to_string(i), 100'000 - i});
    auto guard = new_guard();
    guard.restore(10, stored);
    const auto list = used_grant_list(guard);
    ASSERT_EQ(list.entries.size(), kReplayCapacity);
    EXPECT_EQ(list.entries.front().expiry, 100'000u - 11'999);
    EXPECT_EQ(list.entries.back().expiry, 100'000u - 2'000);
    // Restoring never lowers the watermark.
    guard.restore(5, {});
    EXPECT_EQ(guard.watermark(), 10u);
}

class UsedGrantFile : public ::testing::Test {
protected:
    test::TempDir dir_;
    test::MemoryKeyStore keys_;
    std::filesystem::path path_ = dir_ / "data" / "grants.dpapi";
};

TEST_F(UsedGrantFile, NewGuardSavedAtOnce) {
    ASSERT_TRUE(save_used_grants(keys_, path_, new_guard()));
    EXPECT_EQ(plaintext_of(keys_, path_), R"({"version":1,"hostId":"h","hostKey":"hk","watermark":0,"used":[]})");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "grants.tmp"));
}

TEST_F(UsedGrantFile, SavesLiveEntriesInOrderAndLoadsThemBack) {
    auto guard = new_guard();
    ASSERT_TRUE(admit(guard, "A", 1000, 1150));
    ASSERT_TRUE(admit(guard, "B", 1100, 1200));
    ASSERT_TRUE(admit(guard, "C\"q", 900, 1160));
    ASSERT_TRUE(save_used_grants(keys_, path_, guard));
    EXPECT_EQ(plaintext_of(keys_, path_),
              R"({"version":1,"hostId":"h","hostKey":"hk","watermark":1100,"used":[["A",1150],["C\"q",1160],["B",1200]]})");

    auto restarted = new_guard();
    const LoadOutcome outcome = load_used_grants(keys_, path_, restarted, 1120);
    EXPECT_TRUE(outcome.restored);
    EXPECT_FALSE(outcome.reason);
    EXPECT_EQ(used_grant_list(restarted).entries, used_grant_list(guard).entries);
    EXPECT_EQ(restarted.watermark(), 1100u);
    EXPECT_EQ(restarted.admit("B", 1110, 1250, 1).error().message(), "Replayed grant");
}

TEST_F(UsedGrantFile, FullGuardRoundTrips) {
    auto guard = new_guard();
    Entries stored;
    for (std::uint64_t i = 0; i < kReplayCapacity; ++i) stored.push_back({"s" + std::to_string(i), 5000 + i});
    guard.restore(0, stored);
    // A guard never holds more than 10,000, so a full one is written whole.
    const ReplayRecord record = replay_record_of(guard);
    EXPECT_EQ(record.used.size(), kReplayCapacity);
    EXPECT_EQ(record.used.front().expiry, 5000u);
    ASSERT_TRUE(save_used_grants(keys_, path_, guard));
    auto back = parse_replay_record(plaintext_of(keys_, path_));
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, record);
}

TEST_F(UsedGrantFile, ReplaceIsAllOrNothing) {
    auto guard = new_guard();
    ASSERT_TRUE(save_used_grants(keys_, path_, guard));
    const std::string old_file = test::read_text_file(path_);
    ASSERT_TRUE(admit(guard, "A", 1000, 1150));

    // The temporary file cannot be written: the old file stays.
    const auto temporary = dir_ / "data" / "grants.tmp";
    std::filesystem::create_directory(temporary);
    auto failed = save_used_grants(keys_, path_, guard);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), EISDIR);
    EXPECT_EQ(test::read_text_file(path_), old_file);
    std::filesystem::remove(temporary);

    // The rename cannot replace the target: the target and a complete temporary file remain.
    const auto blocked = dir_ / "blocked" / "grants.dpapi";
    std::filesystem::create_directories(blocked / "inside");
    failed = save_used_grants(keys_, blocked, guard);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Could not replace the used-grant file");
    ASSERT_NE(failed.error().cause(), nullptr);
    EXPECT_TRUE(failed.error().cause()->code().has_value());
    EXPECT_TRUE(std::filesystem::is_directory(blocked / "inside"));
    EXPECT_NE(plaintext_of(keys_, dir_ / "blocked" / "grants.tmp").find(R"(["A",1150])"), std::string::npos);

    // A sealing failure writes nothing.
    keys_.failure = Error::platform("no key", EACCES);
    EXPECT_EQ(save_used_grants(keys_, path_, guard).error().message(), "no key");
    keys_.failure.reset();
    EXPECT_EQ(test::read_text_file(path_), old_file);
}

TEST_F(UsedGrantFile, FoldersAreOwnerOnly) {
    const auto deeper = dir_ / "data" / "deeper" / "grants.dpapi";
    const mode_t old_umask = ::umask(022);
    const Status saved = save_used_grants(keys_, deeper, new_guard());
    ::umask(old_umask);
    ASSERT_TRUE(saved) << saved.error().chain();
    for (const auto& folder : {dir_ / "data", dir_ / "data" / "deeper"}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    // A path through a file is refused.
    test::write_text_file(dir_ / "file", "x");
    EXPECT_EQ(save_used_grants(keys_, dir_ / "file" / "grants.dpapi", new_guard()).error().code(), ENOTDIR);
}

TEST_F(UsedGrantFile, TheTemporaryIsAlwaysANewFile) {
    ASSERT_TRUE(save_used_grants(keys_, path_, new_guard()));
    const auto temporary = dir_ / "data" / "grants.tmp";
    const auto elsewhere = dir_ / "elsewhere";
    // Another name of a file elsewhere, then a link to it: neither is written through.
    test::write_text_file(elsewhere, "untouched");
    std::filesystem::create_hard_link(elsewhere, temporary);
    ASSERT_TRUE(save_used_grants(keys_, path_, new_guard()));
    EXPECT_EQ(test::read_text_file(elsewhere), "untouched");
    std::filesystem::create_symlink(elsewhere, temporary);
    ASSERT_TRUE(save_used_grants(keys_, path_, new_guard()));
    EXPECT_EQ(test::read_text_file(elsewhere), "untouched");
    EXPECT_FALSE(std::filesystem::exists(temporary));
    EXPECT_EQ(plaintext_of(keys_, path_), R"({"version":1,"hostId":"h","hostKey":"hk","watermark":0,"used":[]})");
}

TEST_F(UsedGrantFile, StartWithoutAUsableRecordRaisesTheWatermark) {
    const std::uint64_t now = 50'000;
    const auto seal = [&](std::string_view text) {
        auto sealed = secure_store::protect(
            keys_, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), false);
        std::filesystem::create_directories(path_.parent_path());
        test::write_text_file(path_, std::string(sealed->begin(), sealed->end()));
    };
    const struct {
        const char* name;
        std::function<void()> prepare;
        std::string reason;
    } rows[] = {
        {"missing", [] {}, "Could not read"},
        {"not sealed",
         [&] {
             std::filesystem::create_directories(path_.parent_path());
             test::write_text_file(path_, "plain");
         },
         "The sealed data is damaged or was sealed for another account"},
        {"unreadable record", [&] { seal(R"({"version":1,"hostId":"h","hostKey":"hk","watermark":3})"); },
         "Unreadable replay record"},
        {"an entry that is no pair",
         [&] { seal(R"({"version":1,"hostId":"h","hostKey":"hk","watermark":3,"used":[["a",1,2]]})"); },
         "Unreadable replay record"},
        {"version 2", [&] { seal(R"({"version":2,"hostId":"h","hostKey":"hk","watermark":3,"used":[]})"); },
         "Unsupported replay record version 2"},
        {"another Host key", [&] { seal(R"({"version":1,"hostId":"h","hostKey":"other","watermark":3,"used":[]})"); },
         "The replay record belongs to another Host identity"},
        {"another Host id", [&] { seal(R"({"version":1,"hostId":"x","hostKey":"hk","watermark":3,"used":[]})"); },
         "The replay record belongs to another Host identity"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(path_.parent_path());
        row.prepare();
        auto guard = new_guard();
        const LoadOutcome outcome = load_used_grants(keys_, path_, guard, now);
        EXPECT_FALSE(outcome.restored);
        ASSERT_TRUE(outcome.reason);
        EXPECT_EQ(outcome.reason->message().substr(0, row.reason.size()), row.reason);
        EXPECT_EQ(guard.watermark(), now + kRestartMargin);
        EXPECT_EQ(guard.size(), 0u);
    }
    // The margin saturates.
    auto guard = new_guard();
    load_used_grants(keys_, dir_ / "none", guard, std::numeric_limits<std::uint64_t>::max() - 5);
    EXPECT_EQ(guard.watermark(), std::numeric_limits<std::uint64_t>::max());
}

TEST(ReplayRecordJson, EntriesArePairs) {
    const struct {
        const char* text;
        const char* cause;  // empty when it reads
    } rows[] = {
        {R"({"version":1,"hostId":"h","hostKey":"k","watermark":0,"used":[["a",1],["b",2]],"x":{}})", ""},
        {R"([1,"h","k",0,[]])", ""},
        {R"({"version":1,"hostId":"h","hostKey":"k","watermark":0,"used":[{"a":1}]})",
         "invalid type: map, expected a tuple of size 2 at line 1 column 62"},
        {R"({"version":1,"hostId":"h","hostKey":"k","watermark":0,"used":[["a"]]})",
         "invalid length 1, expected a tuple of size 2 at line 1 column 67"},
        {R"({"version":1,"hostId":"h","hostKey":"k","watermark":0,"used":[["a",-1]]})",
         "invalid value: integer `-1`, expected u64 at line 1 column 69"},
        {R"({"version":1,"hostId":"h","hostKey":"k","watermark":0})", "missing field `used` at line 1 column 54"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto r = parse_replay_record(row.text);
        if (std::string(row.cause).empty()) {
            EXPECT_TRUE(r) << r.error().chain();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "Unreadable replay record");
            ASSERT_NE(r.error().cause(), nullptr);
            EXPECT_EQ(r.error().cause()->message(), row.cause);
        }
    }
}

}  // namespace
}  // namespace velmora::grants
