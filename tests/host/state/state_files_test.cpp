#include "host/state/state_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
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

// The temporary file's one name comes from the clock. When that name is taken, the write fails
// with the error of creating it and leaves that file and the record as they were; names of other
// stamps are no concern of it.
TEST_F(StateFilesTest, AWriteWhoseTemporaryNameIsTakenFailsAndKeepsTheRecord) {
    const auto name_at = [](std::int64_t hundreds) {
        return "update-hold.dpapi." + std::to_string(1'800'000'000'000'000'000LL + hundreds * 100) + ".pending";
    };
    const std::string own = name_at(1);  // the clock's next reading
    const struct {
        std::vector<std::string> taken;
        bool written;
    } cases[] = {
        {{}, true},
        {{own}, false},
        {{name_at(0), name_at(2)}, true},
    };
    for (const auto& [taken, written] : cases) {
        for (const auto& name : pending_in(current())) fs::remove(current() / name);
        ASSERT_TRUE(write_hold({"old"}));
        clock.set_unix_seconds(1'800'000'000);
        for (const auto& name : taken) test::write_text_file(current() / name, "another writer's");
        const auto result = write_hold({"new"});
        if (written) {
            EXPECT_TRUE(result) << own << ": " << result.error().chain();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().chain(), "Could not create " + (current() / own).string() +
                                                  " (File exists, code " + std::to_string(EEXIST) + ")");
        }
        EXPECT_EQ((*read_hold())->nonce, written ? "new" : "old");
        auto left = pending_in(current());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, taken);
        for (const auto& name : taken) EXPECT_EQ(test::read_text_file(current() / name), "another writer's");
    }
}

// Two writes of one record in quick succession, even within one stamp of the clock: the second
// record is the one left, and no temporary file.
TEST_F(StateFilesTest, TwoWritesInQuickSuccessionLeaveTheSecondRecord) {
    ManualClock frozen;
    frozen.set_unix_seconds(1'800'000'000);
    for (const Clock* time : {static_cast<const Clock*>(&frozen), static_cast<const Clock*>(&clock), &system_clock()}) {
        services.clock = time;
        storage.services = services;
        ASSERT_TRUE(write_hold({"first"}));
        ASSERT_TRUE(write_hold({"second"}));
        EXPECT_EQ((*read_hold())->nonce, "second");
        EXPECT_EQ(pending_in(current()), std::vector<std::string>{});
    }
}

// Two processes writing one record at once, on a clock that gives both the same stamp every time:
// a write that meets the other's temporary file fails with the error of creating it, never sharing
// that file, and the record left is whole: the last one that one of them wrote.
TEST_F(StateFilesTest, TwoProcessesOnOneStampNeverShareATemporaryFile) {
    ManualClock frozen;
    frozen.set_unix_seconds(1'800'000'000);
    services.clock = &frozen;
    storage.services = services;
    const std::string taken = "Could not create " + (current() / "update-hold.dpapi.1800000000000000000.pending").string() +
                              " (File exists, code " + std::to_string(EEXIST) + ")";
    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    struct Writer {
        std::string who;
        pid_t pid = -1;
        int last_written = -1;
        int report = -1;
    };
    std::vector<Writer> writers{{"a"}, {"b"}};
    for (auto& writer : writers) {
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        const pid_t p = ::fork();
        if (p == 0) {
            ::close(gate[1]);
            char byte = 0;
            if (::read(gate[0], &byte, 1) != 0) ::_exit(3);
            int last = -1;
            for (int i = 0; i < 400; ++i) {
                auto r = write_hold({writer.who + std::to_string(i)});
                if (r) last = i;
                else if (r.error().chain() != taken) {
                    std::fprintf(stderr, "%s: %s\n", writer.who.c_str(), r.error().chain().c_str());
                    ::_exit(1);
                }
            }
            ::_exit(::write(report[1], &last, sizeof last) == sizeof last ? 0 : 2);
        }
        ASSERT_GT(p, 0);
        ::close(report[1]);
        writer.pid = p;
        writer.report = report[0];
    }
    ::close(gate[0]);
    ::close(gate[1]);  // both go
    std::vector<std::string> last_records;
    for (auto& writer : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(writer.pid, &status, 0), writer.pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << writer.who << " failed otherwise";
        EXPECT_EQ(::read(writer.report, &writer.last_written, sizeof writer.last_written),
                  static_cast<ssize_t>(sizeof writer.last_written));
        ::close(writer.report);
        if (writer.last_written >= 0) last_records.push_back(writer.who + std::to_string(writer.last_written));
    }
    const auto left = read_hold();
    ASSERT_TRUE(left && *left);
    EXPECT_NE(std::find(last_records.begin(), last_records.end(), (*left)->nonce), last_records.end())
        << (*left)->nonce;
    EXPECT_EQ(pending_in(current()), std::vector<std::string>{});
}

// A write refused the lock that keeps its temporary file from other processes' sweeps, on a file
// system that does take such locks (their sweeps can ask about it), fails before it makes
// anything: with no descriptor left to take it with, or refused it outright, even with an error
// that elsewhere means no locks at all.
TEST_F(StateFilesTest, AWriteRefusedItsLockFailsBeforeMakingItsFile) {
    const fs::path temporary = current() / "update-hold.dpapi.1800000000000000100.pending";
    const struct {
        int code;
        bool at_descriptor_limit;
    } cases[] = {{EMFILE, true}, {EAGAIN, false}, {EACCES, false}, {EDEADLK, false}};
    for (const auto& [code, at_descriptor_limit] : cases) {
        ASSERT_TRUE(write_hold({"old"}));
        clock.set_unix_seconds(1'800'000'000);
        files.refuse_lock = at_descriptor_limit ? 0 : code;
        const auto child = test::output_in_child([&](std::string& text) {
            if (at_descriptor_limit) {
                const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                ::close(lowest_free);
                rlimit limit{};
                if (lowest_free < 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
                limit.rlim_cur = static_cast<rlim_t>(lowest_free);
                if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
            }
            const int calls = files.calls;
            auto written = write_hold({"new"});
            text = written ? "written" : written.error().chain();
            return files.calls == calls ? 0 : 1;
        });
        files.refuse_lock = 0;
        EXPECT_EQ(child.exit_code, 0) << code << ": it went on to make its file";
        EXPECT_EQ(child.text, "Could not hold the write lock of " + temporary.string() + " (" + std::strerror(code) +
                                  ", code " + std::to_string(code) + ")");
        EXPECT_EQ(pending_in(current()), std::vector<std::string>{}) << code;
        EXPECT_EQ((*read_hold())->nonce, "old") << code;
    }
}

// On a file system that takes no locks of open file descriptions at all (the lock call answers
// that they are not supported, and the question about one may too), writes go on without: the
// record is written and put in place.
TEST_F(StateFilesTest, WithoutLocksOnTheFileSystemWritesGoOn) {
    for (const auto& [code, query_too] : {std::pair{ENOLCK, true}, {EOPNOTSUPP, true}, {EINVAL, true},
                                          {ENOLCK, false}, {EOPNOTSUPP, false}, {EINVAL, false}}) {
        files.refuse_lock = code;
        files.refuse_lock_query = query_too ? code : 0;
        ASSERT_TRUE(write_hold({"old"})) << code;
        const auto written = write_hold({"new " + std::to_string(code)});
        EXPECT_TRUE(written) << code << ": " << written.error().chain();
        EXPECT_EQ((*read_hold())->nonce, "new " + std::to_string(code));
        EXPECT_EQ(pending_in(current()), std::vector<std::string>{}) << code;
    }
}

}  // namespace
}  // namespace velmora::state
