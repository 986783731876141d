// The report store on a temporary folder with real sealing: merging, limits,
// refusal of foreign and renamed files, expiry, listing order and removal.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "engine/crash_report/store.hpp"
#include "engine/paths/paths.hpp"
#include "support/memory_key_store.hpp"
#include "support/process.hpp"

namespace velmora::crash_report {
namespace {

namespace fs = std::filesystem;

// Stores, lists and removes reports in temporary folders and checks both the returned values and
// the files left on disk. store_report makes or merges a file under its limits, while put seals
// one directly to set up states those limits would refuse. load_pending_reports does more than
// read: it also deletes what it refuses and seals plain reports. A file is named after the
// fingerprint of its summary, and the summaries made here differ only in message and time, so the
// message decides which reports merge.
CrashSummary fault(std::string message, std::uint64_t seen = 1'700'000'000) {
    CrashSummary s;
    s.program = "viewer";
    s.version = "0.49.4";
    s.channel = "release";
    s.os = std::string(build_os());
    s.kind = "panic";
    s.message = std::move(message);
    s.location = "engine/x.cpp:10:5";
    s.count = 1;
    s.first_seen = seen;
    s.last_seen = seen;
    return s;
}

// A view without a copy: the text must outlive the call that uses it.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A sealed report file made without the store's limits.
fs::path put(test::MemoryKeyStore& keys, const fs::path& folder, const CrashSummary& s) {
    fs::create_directories(folder);
    const std::string text = write_summary(s);
    const auto sealed = secure_store::protect(keys, bytes(text), false);
    EXPECT_TRUE(sealed);
    // Named as the store would name it, because a file whose name does not fit its content is
    // refused when listed.
    const fs::path path = folder / (fingerprint(s) + ".dat");
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // when the path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(sealed->data()),
                                                static_cast<std::streamsize>(sealed->size()));
    return path;
}

// Counts every entry, folders and foreign files included, unlike stored_report_files.
std::size_t files_in(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(ReportStore, RepeatsMergeIntoOneFile) {
    test::TempDir dir;
    test::MemoryKeyStore keys;
    // None of these folders exists yet; the first store has to create them.
    const fs::path folder = dir / "Velmora" / "crash-reports" / "viewer";
    std::string head;
    while (head.size() < 80) head += "abc ";
    const auto first = store_report(keys, folder, fault(head + " first", 100));
    ASSERT_TRUE(first);
    // head is 80 characters long. The text after it does not change the fingerprint, which is why
    // the three messages below share one file.
    EXPECT_EQ(first->filename().string(), fingerprint(sanitize_summary(fault(head))) + ".dat");
    ASSERT_EQ(store_report(keys, folder, fault(head + " second", 300)), first);
    // Stored last but seen earlier than the second. The merge must keep the latest time, 300, and
    // not the time of the last call.
    ASSERT_EQ(store_report(keys, folder, fault(head + " third", 200)), first);
    EXPECT_EQ(files_in(folder), 1u);
    const auto stored = load_report(keys, *first);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->count, 3u);
    // The first message stays; later ones add only to the count and the times.
    EXPECT_EQ(stored->message, head + " first");
    EXPECT_EQ(stored->first_seen, 100u);
    EXPECT_EQ(stored->last_seen, 300u);
    // Only the owner may enter the folder.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(ReportStore, CountSaturates) {
    test::TempDir dir;
    test::MemoryKeyStore keys;
    CrashSummary many = fault("m");
    many.count = 4294967290u;
    // put plants the high count in a single step. It has to be sanitized first, as store_report
    // does, or the names would differ and nothing would merge.
    put(keys, dir.path(), sanitize_summary(many));
    CrashSummary five = fault("m");
    five.count = 5;
    const auto path = store_report(keys, dir.path(), five);
    ASSERT_TRUE(path);
    EXPECT_EQ(load_report(keys, *path)->count, 4294967295u);
}

// Twenty different faults fill the folder. The next new one is refused, but a repeat of "fault 3"
// still counts because it needs no new file.
TEST(ReportStore, FullFolderTakesOnlyMerges) {
    test::TempDir dir;
    test::MemoryKeyStore keys;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(store_report(keys, dir.path(), fault("fault " + std::to_string(i))));
    EXPECT_FALSE(store_report(keys, dir.path(), fault("fault 20")));
    const auto merged = store_report(keys, dir.path(), fault("fault 3"));
    ASSERT_TRUE(merged);
    EXPECT_EQ(load_report(keys, *merged)->count, 2u);
    EXPECT_EQ(stored_report_files(dir.path()).size(), 20u);
}

TEST(ReportStore, ForeignRenamedAndDamagedFilesAreDeletedWhenListed) {
    test::TempDir dir;
    // The two stores stand for different accounts, so neither can open what the other sealed.
    test::MemoryKeyStore keys(1000);
    test::MemoryKeyStore other(1001);
    ManualClock clock;
    const auto mine = store_report(keys, dir.path(), fault("mine", 1'700'000'000));
    ASSERT_TRUE(mine);
    // The name and content fit together; only the seal belongs to another account.
    const fs::path foreign = put(other, dir.path(), sanitize_summary(fault("theirs")));
    const fs::path moved = dir / "0123456789abcdef.dat";
    // The seal is good but the name is not the fingerprint, so a report cannot be passed off under
    // another id. The original lies in a subfolder, outside the listing.
    fs::copy_file(put(keys, dir / "elsewhere", sanitize_summary(fault("moved"))), moved);
    const fs::path upper = dir / (fingerprint(sanitize_summary(fault("upper"))) + ".dat");
    {
        std::string name = upper.filename().string();
        // Changes the extension as well, so the copy ends in ".DAT".
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        fs::copy_file(put(keys, dir / "elsewhere", sanitize_summary(fault("upper"))), dir / name);
    }
    std::ofstream(dir / "fedcba9876543210.dat") << "not sealed";
    // A folder with a report's name must be neither listed nor opened as a file.
    fs::create_directory(dir / "1111111111111111.dat");
    std::ofstream(dir / "seen-os-reports.txt") << "x";
    const auto listed = load_pending_reports(keys, dir.path(), clock);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, *mine);
    EXPECT_EQ(listed[0].summary.message, "mine");
    EXPECT_FALSE(fs::exists(foreign));
    EXPECT_FALSE(fs::exists(moved));
    EXPECT_FALSE(fs::exists(dir / "fedcba9876543210.dat"));
    // Deletion is limited to report files; the seen list lies in the same folder and must survive.
    EXPECT_TRUE(fs::exists(dir / "seen-os-reports.txt"));
    EXPECT_EQ(stored_report_files(dir.path()).size(), 1u);
}

TEST(ReportStore, ExpiryAtSevenDays) {
    test::TempDir dir;
    test::MemoryKeyStore keys;
    ManualClock clock;
    // 604800 seconds, exactly seven days, after the first report below. That one is still kept;
    // the second is one second older and goes.
    clock.set_unix_seconds(1'700'604'800);
    const auto kept = store_report(keys, dir.path(), fault("kept", 1'700'000'000));
    const auto old = store_report(keys, dir.path(), fault("old", 1'699'999'999));
    ASSERT_TRUE(kept && old);
    const auto listed = load_pending_reports(keys, dir.path(), clock);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].summary.message, "kept");
    EXPECT_FALSE(fs::exists(*old));
}

TEST(ReportStore, ListsTheTwentyOldest) {
    test::TempDir dir;
    test::MemoryKeyStore keys;
    ManualClock clock;
    // 7 and 25 share no factor, so (i * 7) % 25 gives each offset from 0 to 24 once, out of order.
    // Sorting by file creation would fail here. put is needed because store_report stops at
    // twenty.
    for (int i = 0; i < 25; ++i) put(keys, dir.path(), sanitize_summary(fault("f" + std::to_string(i), 1'700'000'000 - 25 + (i * 7) % 25)));
    const auto listed = load_pending_reports(keys, dir.path(), clock);
    ASSERT_EQ(listed.size(), 20u);
    for (std::size_t i = 1; i < listed.size(); ++i) EXPECT_LE(listed[i - 1].summary.first_seen, listed[i].summary.first_seen);
    // The twenty oldest have offsets 0 to 19, so the last one listed has 19.
    EXPECT_EQ(listed.back().summary.first_seen, 1'700'000'000u - 25 + 19);
    // The five newer reports are left out of the list but stay on disk for a later run.
    EXPECT_EQ(stored_report_files(dir.path()).size(), 25u);
}

// A readable plain report is scrubbed, sealed and listed under its own fingerprint instead of the
// name it came with. All three plain files are gone afterwards, whether they could be read or not.
TEST(ReportStore, PlainReportsAreSealed) {
    test::TempDir dir;
    test::MemoryKeyStore keys;
    ManualClock clock;
    std::ofstream(dir / "aaaaaaaaaaaaaaaa.json") << write_summary(fault("plain C:\\Users\\bob\\x"));
    std::ofstream(dir / "bbbbbbbbbbbbbbbb.json") << "{not json";
    std::ofstream(dir / "cccccccccccccccc.json") << std::string(65537, ' ');
    const auto listed = load_pending_reports(keys, dir.path(), clock);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].summary.message, "plain C:\\Users\\<user>\\x");
    EXPECT_EQ(listed[0].path.filename().string(), listed[0].id + ".dat");
    EXPECT_EQ(files_in(dir.path()), 1u);
}

TEST(ReportStore, RemoveTakesOnlyIds) {
    test::TempDir dir;
    test::MemoryKeyStore keys;
    const auto path = store_report(keys, dir.path(), fault("x"));
    ASSERT_TRUE(path);
    const std::string id = path->stem().string();
    // One character short, one too many, and two of the right length with a dot or a slash, which
    // could reach outside the report names.
    for (const std::string& bad : {id.substr(0, 15), id + "0", id.substr(0, 15) + ".", id.substr(0, 15) + "/"}) {
        remove_report(dir.path(), bad);
        EXPECT_TRUE(fs::exists(*path)) << bad;
    }
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    fs::copy_file(*path, dir / (upper + ".dat"));
    // Capital letters are accepted in an id, and the name is used as given: the first call takes
    // the copy, the second the original.
    remove_report(dir.path(), upper);
    EXPECT_FALSE(fs::exists(dir / (upper + ".dat")));
    remove_report(dir.path(), id);
    EXPECT_FALSE(fs::exists(*path));
}

TEST(ReportStore, ReportDir) {
    test::TempDir dir;
    {
        paths::ScopedRoots roots(dir.path());
        const auto folder = report_dir("viewer");
        ASSERT_TRUE(folder);
        EXPECT_EQ(*folder, *paths::local_app_data() / "crash-reports" / "viewer");
        // Asking for the folder does not create it; that is left to the first store.
        EXPECT_FALSE(fs::exists(*folder));
    }
    // The block above has ended by now, so its roots no longer apply. A relative data folder would
    // depend on the working directory, and report_dir refuses it.
    paths::ScopedRoots relative(paths::Roots{dir / "a", dir / "b", "relative/data", dir / "c", dir / "d", dir / "e", dir / "f", dir / "g"});
    EXPECT_FALSE(report_dir("viewer"));
}

// Holds the first key request until released, so a store stays in progress.
class HeldKeys final : public secure_store::KeyStore {
public:
    Result<secure_store::Key> key(secure_store::Scope scope) override {
        // A promise can be set only once, so the flag lets later requests through. It needs no
        // lock because just the storing thread asks this object for a key.
        if (!held_) {
            held_ = true;
            entered.set_value();
            release.get_future().wait();
        }
        return inner.key(scope);
    }
    std::uint32_t account() const override { return inner.account(); }
    // Public so that the test can use the same keys without running into the hold.
    test::MemoryKeyStore inner;
    std::promise<void> entered;
    std::promise<void> release;

private:
    bool held_ = false;
};

TEST(ReportStore, FaultHookNeverWaitsForAnotherStore) {
    test::TempDir dir;
    HeldKeys keys;
    auto entered = keys.entered.get_future();
    std::thread storing([&] { EXPECT_TRUE(store_report(keys, dir.path(), fault("a"))); });
    // From here the other thread is certainly inside store_report, waiting for its key.
    entered.wait();
    // Must return at once. Were it to wait for the other store, the test would hang, as the
    // release comes only on the next line.
    EXPECT_FALSE(try_store_report(keys.inner, dir.path(), fault("a")));
    keys.release.set_value();
    storing.join();
    const auto merged = try_store_report(keys.inner, dir.path(), fault("a"));
    ASSERT_TRUE(merged);
    // One from the thread and one from the second try; the refused attempt left nothing behind.
    EXPECT_EQ(load_report(keys.inner, *merged)->count, 2u);
}

}  // namespace
}  // namespace velmora::crash_report
