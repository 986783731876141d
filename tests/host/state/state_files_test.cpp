#include "host/state/state_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "host/state/update_records.hpp"
#include "tests/host/state_fixture.hpp"

namespace velmora::state {
namespace {

namespace fs = std::filesystem;

std::string message_of(const Status& s) { return s ? std::string("ok") : s.error().message(); }

// The temporary files of writes in the folder.
std::vector<std::string> pending_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().ends_with(".pending")) names.push_back(e.path().filename().string());
    return names;
}

// A Hold record whose JSON is exactly `size` bytes: {"nonce":"…"}.
update::Hold hold_of_json_size(std::size_t size) { return update::Hold{std::string(size - 12, '7')}; }

class StateFilesTest : public test::StateFolderTest {
protected:
    StateFilesTest() : storage(open()) {}
    Status write_hold(const update::Hold& h) { return write_codec_record(storage, kUpdateHoldFile, h, false); }
    Result<std::optional<update::Hold>> read_hold() { return read_codec_record<update::Hold>(storage, kUpdateHoldFile); }
    HostStorage storage;
};

TEST(StateFileNames, SetAsideNames) {
    const std::pair<const char*, bool> cases[] = {
        {"identity-lost-1.dpapi", true},
        {"identity-lost-12345678901234567890-legacy.dpapi", true},
        {"identity-lost-7-next.dpapi", true},
        {"identity-lost-.dpapi", false},
        {"identity-lost--next.dpapi", false},
        {"identity-lost-123456789012345678901.dpapi", false},
        {"identity-lost-12a4.dpapi", false},
        {"identity-lost-1-next-next.dpapi", false},
        {"identity-lost-1.DPAPI", false},
        {"identity.dpapi", false},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(is_lost_identity_name(name), ok) << name;
}

TEST_F(StateFilesTest, UnknownNamesAreRefusedBeforeTheDisk) {
    for (const char* name : {"Identity.dpapi", "update-policy.json", "identity-lost-.dpapi", "x/../identity.dpapi"}) {
        auto p = state_file_path(storage, name);
        ASSERT_FALSE(p) << name;
        EXPECT_EQ(p.error().message(), "Unknown Host state file");
    }
    EXPECT_TRUE(state_file_path(storage, "identity-lost-12345678901234567890-legacy.dpapi"));
}

TEST_F(StateFilesTest, WritesAreSealedReplacedWholeAndReadBack) {
    auto none = read_hold();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    ASSERT_TRUE(write_hold({"1"}));
    ASSERT_TRUE(write_hold({"2"}));
    auto back = read_hold();
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->nonce, "2");
    const std::string raw = test::read_text_file(current() / "update-hold.dpapi");
    EXPECT_EQ(raw.find("nonce"), std::string::npos) << "the file is sealed";
    struct stat st {};
    ASSERT_EQ(::stat((current() / "update-hold.dpapi").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto& e : fs::directory_iterator(current()))
        EXPECT_FALSE(e.path().string().ends_with(".pending")) << e.path();
    // Another account's user scope does not open it.
    test::MemoryKeyStore other(2000);
    services.keys = &other;
    storage.services = services;
    EXPECT_FALSE(read_hold());
}

TEST_F(StateFilesTest, SizeLimitsOfWrittenJsonAndReadFiles) {
    ASSERT_TRUE(write_hold(hold_of_json_size(32768)));
    auto over = write_hold(hold_of_json_size(32769));
    EXPECT_EQ(message_of(over), "Host state exceeds size limit");
    auto kept = read_hold();
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->nonce.size(), 32768u - 12);

    const fs::path file = current() / "update-hold.dpapi";
    for (const std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
        fs::remove(file);
        std::ofstream(file, std::ios::binary) << std::string(size, 'x');
        ::chmod(file.c_str(), 0600);
        auto r = read_hold();
        ASSERT_FALSE(r);
        if (size == 65536) EXPECT_NE(r.error().message(), "Host state exceeds size limit");
        else EXPECT_EQ(r.error().message(), "Host state exceeds size limit");
    }
}

TEST_F(StateFilesTest, LinksAreRefusedAndOnlyAMissingPathIsAbsent) {
    const fs::path file = current() / "update-hold.dpapi";
    const fs::path real = current() / "update-ledger.dpapi";
    ASSERT_TRUE(write_codec_record(storage, kUpdateLedgerFile, update::Ledger{}, false));
    fs::create_symlink(real, file);
    EXPECT_EQ(read_hold().error().message(), "Host storage is a reparse point or has the wrong type");
    EXPECT_EQ(message_of(write_hold({"1"})), "Host storage is a reparse point or has the wrong type");
    fs::remove(file);
    fs::create_symlink(current() / "missing", file);
    auto dangling = read_hold();
    ASSERT_TRUE(dangling);
    EXPECT_FALSE(*dangling);
    // A path that cannot be resolved for another reason is an error, never "no record".
    fs::remove(file);
    fs::create_symlink(file, file);
    auto loop = read_hold();
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().code(), ELOOP);
    EXPECT_FALSE(state_file_exists(storage, kUpdateHoldFile));
    EXPECT_FALSE(remove_state_file(storage, kUpdateHoldFile));
}

TEST_F(StateFilesTest, AFailedRenameLeavesThePendingFileAndTheOldRecord) {
    ASSERT_TRUE(write_hold({"old"}));
    clock.set_unix_seconds(1'800'000'000);
    files.fail_at = files.calls + 2;  // the write passes, the rename fails
    EXPECT_EQ(message_of(write_hold({"new"})), "Injected failure");
    EXPECT_TRUE(fs::exists(current() / "update-hold.dpapi.1800000000000000100.pending"));
    EXPECT_EQ((*read_hold())->nonce, "old");
    // A later write makes its own temporary file.
    clock.advance(std::chrono::nanoseconds(100));
    EXPECT_TRUE(write_hold({"newer"}));
    EXPECT_EQ((*read_hold())->nonce, "newer");
}

// A write cut short (here by a file size limit, as by a full disk) leaves no temporary file,
// and the record as it was.
TEST_F(StateFilesTest, AWriteCutShortLeavesNoTemporaryFile) {
    ASSERT_TRUE(write_hold({"old"}));
    const auto child = test::output_in_child([&](std::string& text) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit small{16, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &small);
        auto written = write_hold({"new"});
        text = written ? "written" : written.error().chain();
        return 0;
    });
    ASSERT_EQ(child.exit_code, 0);
    EXPECT_NE(child.text.find("File too large"), std::string::npos) << child.text;
    for (const auto& e : fs::directory_iterator(current()))
        EXPECT_FALSE(e.path().string().ends_with(".pending")) << e.path();
    EXPECT_EQ((*read_hold())->nonce, "old");
}

TEST_F(StateFilesTest, MovesNeverReplaceAndRemovalsCheckTheOwner) {
    ASSERT_TRUE(write_hold({"a"}));
    ASSERT_TRUE(write_codec_record(storage, kUpdateLedgerFile, update::Ledger{}, false));
    auto onto = move_state_file(storage, kUpdateHoldFile, kUpdateLedgerFile);
    ASSERT_FALSE(onto);
    EXPECT_EQ(onto.error().code(), EEXIST);
    EXPECT_TRUE(fs::exists(current() / "update-hold.dpapi"));
    EXPECT_EQ(move_state_file(storage, kPowerJobFile, kSafeModeFile), false);
    EXPECT_EQ(move_state_file(storage, kUpdateHoldFile, "identity-lost-5.dpapi"), true);
    EXPECT_TRUE(fs::exists(current() / "identity-lost-5.dpapi"));

    EXPECT_TRUE(remove_state_file(storage, kPowerJobFile)) << "an absent file";
    ASSERT_EQ(::chown((current() / "update-ledger.dpapi").c_str(), 1000, 0), 0);
    EXPECT_EQ(message_of(remove_state_file(storage, kUpdateLedgerFile)), "Host storage has an unexpected owner");
    EXPECT_TRUE(fs::exists(current() / "update-ledger.dpapi"));
}

TEST_F(StateFilesTest, RemovingTheLastFileRemovesItsFolder) {
    const fs::path folder = program_data() / "leftover";
    ASSERT_TRUE(create_private_dir(folder, false));
    std::ofstream(folder / "one") << "x";
    ::chmod((folder / "one").c_str(), 0600);
    std::ofstream(folder / "foreign") << "x";
    ::chmod((folder / "foreign").c_str(), 0600);
    ASSERT_EQ(::chown((folder / "foreign").c_str(), 1000, 0), 0);
    remove_file_and_empty_dir(folder / "foreign");
    EXPECT_TRUE(fs::exists(folder / "foreign"));
    ASSERT_EQ(::chown((folder / "foreign").c_str(), 0, 0), 0);
    remove_file_and_empty_dir(folder / "one");
    EXPECT_TRUE(fs::exists(folder));
    remove_file_and_empty_dir(folder / "foreign");
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(StateFilesTest, TheUpdateHoldTakesAFolder) {
    ASSERT_TRUE(write_update_hold(services, current(), "1700000000000000000", true));
    auto hold = read_update_hold(services, current());
    ASSERT_TRUE(hold && *hold);
    EXPECT_EQ((*hold)->nonce, "1700000000000000000");
    ::chmod(current().c_str(), 0755);
    EXPECT_EQ(read_update_hold(services, current()).error().message(),
              "Host storage is accessible outside administrators and SYSTEM");
}

// A reader against a writer that keeps replacing the record with one of another size: every read
// gives one whole record, the old one or the new one.
TEST_F(StateFilesTest, ARecordReplacedWhileItIsReadIsReadWhole) {
    const std::string small = "1", large(3000, '2');
    ASSERT_TRUE(write_hold({small}));
    const pid_t writer = ::fork();
    if (writer == 0) {
        for (bool big = true;; big = !big)
            if (!write_hold({big ? large : small})) ::_exit(1);
    }
    ASSERT_GT(writer, 0);
    std::vector<std::string> failures;
    int status = 0;
    bool writer_ended = false;
    std::string last = small;
    for (int replaced = 0; replaced < 500 && failures.size() < 5;) {
        if (::waitpid(writer, &status, WNOHANG) == writer) {
            writer_ended = true;
            break;
        }
        auto read = read_hold();
        if (!read) failures.push_back(read.error().chain());
        else if (!*read || ((*read)->nonce != small && (*read)->nonce != large)) failures.push_back("not a record written");
        else if ((*read)->nonce != last) {
            last = (*read)->nonce;
            ++replaced;
        }
    }
    if (!writer_ended) {
        ::kill(writer, SIGKILL);
        ::waitpid(writer, &status, 0);
    }
    EXPECT_FALSE(writer_ended) << "the writer failed";
    EXPECT_EQ(failures, std::vector<std::string>{});
}

// A temporary name in use is another writer's file: the write takes the next free name and
// leaves that file alone; only when none of its names is free does it fail.
TEST_F(StateFilesTest, AWriteWhoseTemporaryNameIsTakenTakesTheNext) {
    for (const int taken : {1, 15, 16}) {
        for (const auto& name : pending_in(current())) fs::remove(current() / name);
        ASSERT_TRUE(write_hold({"old"}));
        clock.set_unix_seconds(1'800'000'000);
        std::vector<std::string> others;
        for (int i = 1; i <= taken; ++i) {
            others.push_back("update-hold.dpapi." + std::to_string(1'800'000'000'000'000'000LL + i * 100) + ".pending");
            test::write_text_file(current() / others.back(), "another writer's");
        }
        const auto written = write_hold({"new"});
        if (taken < 16) {
            EXPECT_TRUE(written) << taken << ": " << written.error().chain();
            EXPECT_EQ((*read_hold())->nonce, "new") << taken;
        } else {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().code(), EEXIST);
            EXPECT_EQ((*read_hold())->nonce, "old");
        }
        auto left = pending_in(current());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, others) << taken;
        for (const auto& other : others) EXPECT_EQ(test::read_text_file(current() / other), "another writer's");
    }
}

// Two processes writing one record as fast as they can, on a clock that gives both the same
// stamp every time: no write fails, and the record left is one of theirs, whole.
TEST_F(StateFilesTest, TwoProcessesWritingOneRecordAtOnceBothSucceed) {
    ManualClock frozen;
    frozen.set_unix_seconds(1'800'000'000);
    services.clock = &frozen;
    storage.services = services;
    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    std::vector<pid_t> writers;
    for (const char* who : {"a", "b"}) {
        const pid_t p = ::fork();
        if (p == 0) {
            ::close(gate[1]);
            char byte = 0;
            if (::read(gate[0], &byte, 1) != 0) ::_exit(3);
            for (int i = 0; i < 400; ++i)
                if (auto r = write_hold({std::string(who) + std::to_string(i)}); !r) {
                    std::fprintf(stderr, "%s: %s\n", who, r.error().chain().c_str());
                    ::_exit(1);
                }
            ::_exit(0);
        }
        ASSERT_GT(p, 0);
        writers.push_back(p);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // both go
    for (const pid_t p : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(p, &status, 0), p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed";
    }
    const auto left = read_hold();
    ASSERT_TRUE(left && *left);
    EXPECT_TRUE((*left)->nonce == "a399" || (*left)->nonce == "b399") << (*left)->nonce;
    EXPECT_EQ(pending_in(current()), std::vector<std::string>{});
}

// A write that cannot hold the lock that keeps its temporary file from other processes' sweeps
// (here no descriptor is left to take it with) fails before it makes anything.
TEST_F(StateFilesTest, AWriteThatCannotHoldItsLockFailsBeforeMakingItsFile) {
    ASSERT_TRUE(write_hold({"old"}));
    clock.set_unix_seconds(1'800'000'000);
    const auto child = test::output_in_child([&](std::string& text) {
        const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest_free);
        rlimit limit{};
        if (lowest_free < 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
        limit.rlim_cur = static_cast<rlim_t>(lowest_free);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
        const int calls = files.calls;
        auto written = write_hold({"new"});
        text = written ? "written" : written.error().chain();
        return files.calls == calls ? 0 : 1;
    });
    EXPECT_EQ(child.exit_code, 0) << "it went on to make its file";
    EXPECT_EQ(child.text, "Could not hold the write lock of " +
                              (current() / "update-hold.dpapi.1800000000000000100.pending").string() +
                              " (Too many open files, code " + std::to_string(EMFILE) + ")");
    EXPECT_EQ(pending_in(current()), std::vector<std::string>{});
    EXPECT_EQ((*read_hold())->nonce, "old");
}

}  // namespace
}  // namespace velmora::state
