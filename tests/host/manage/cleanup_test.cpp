// Disk clean-up on temporary roots: the age rule, links and hard links, the walk's limits,
// the Trash with its records, and the update cache under apt's lock.

#include "host/manage/cleanup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/services/supervisor.hpp"
#include "support/process.hpp"

namespace velmora::manage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kHour = 36000000000ULL;

CleanupDeadline later() { return std::chrono::steady_clock::now() + 60s; }

void file(const fs::path& path, std::size_t size = 10) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << std::string(size, 'x');
}

// Sets the last-write time `seconds` from now.
void written(const fs::path& path, long seconds) {
    timespec times[2];
    times[0].tv_sec = std::time(nullptr) + seconds;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::string text(const Result<CleanupCounts>& c) {
    if (!c) return c.error().message();
    return std::to_string(c->files) + " files " + std::to_string(c->bytes) + " bytes " + std::to_string(c->skipped) +
           " skipped" + (c->partial ? " partial" : "");
}

class Cleanup : public ::testing::Test {
protected:
    fs::path root() const { return dir_ / "a" / "Temp"; }
    test::TempDir dir_;
};

TEST_F(Cleanup, OnlyFilesNeitherCreatedNorChangedSinceTheCutoff) {
    file(root() / "old", 10);
    file(root() / "changed-later", 20);
    file(root() / "sub" / "old-too", 30);
    // Created now: old against a cutoff an hour ahead, unless changed after it.
    written(root() / "changed-later", 7200);
    const std::uint64_t ahead = filetime_now() + kHour;
    EXPECT_EQ(text(clean_folder(root(), ahead, later(), CleanMode::scan)), "2 files 40 bytes 0 skipped");
    // Against a cutoff a day back nothing here is old: they were all created just now,
    // whatever their last-write time says.
    written(root() / "old", -3 * 86400);
    EXPECT_EQ(text(clean_folder(root(), filetime_now() - kDayIntervals, later(), CleanMode::scan)),
              "0 files 0 bytes 0 skipped");
    EXPECT_EQ(text(clean_folder(root(), ahead, later(), CleanMode::clean)), "2 files 40 bytes 0 skipped");
    EXPECT_FALSE(fs::exists(root() / "old"));
    EXPECT_FALSE(fs::exists(root() / "sub"));  // old and empty once cleaned
    EXPECT_TRUE(fs::exists(root() / "changed-later"));
    EXPECT_TRUE(fs::exists(root()));  // the root itself stays
}

TEST_F(Cleanup, LinksAreNotFollowedAndHardLinkedFilesAreSkipped) {
    file(dir_ / "outside" / "precious", 5);
    file(root() / "plain", 7);
    fs::create_directory_symlink(dir_ / "outside", root() / "link-to-folder");
    fs::create_symlink(dir_ / "outside" / "precious", root() / "link-to-file");
    file(root() / "twice", 9);
    fs::create_hard_link(root() / "twice", dir_ / "twice-elsewhere");
    EXPECT_EQ(text(clean_folder(root(), filetime_now() + kHour, later(), CleanMode::clean)),
              "1 files 7 bytes 1 skipped");
    EXPECT_TRUE(fs::exists(dir_ / "outside" / "precious"));
    EXPECT_TRUE(fs::is_symlink(root() / "link-to-folder"));
    EXPECT_TRUE(fs::exists(root() / "twice"));

    // The cleaned folder itself a link: refused.
    fs::create_directories(dir_ / "b");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "b" / "Temp");
    EXPECT_EQ(text(clean_folder(dir_ / "b" / "Temp", filetime_now(), later(), CleanMode::clean)),
              "The folder is a link and is not cleaned");
    EXPECT_TRUE(fs::exists(dir_ / "outside" / "precious"));
    for (const fs::path& bad : {fs::path("a/Temp"), fs::path("/tmp"), dir_ / "missing" / "x"}) {
        EXPECT_EQ(text(clean_folder(bad, filetime_now(), later(), CleanMode::scan)), "The folder is not available")
            << bad;
    }
}

TEST_F(Cleanup, TheWalkEndsPartialAtItsDeadlineAndItsEntryLimit) {
    file(root() / "one");
    EXPECT_EQ(text(clean_folder(root(), filetime_now() + kHour, std::chrono::steady_clock::now() - 1s, CleanMode::scan)),
              "0 files 0 bytes 0 skipped partial");
    // Deeper than 31 levels below the root nothing is counted.
    fs::path deep = root();
    for (int i = 0; i < 33; ++i) deep /= "d";
    file(deep / "too-deep");
    file(root() / "d" / "shallow");
    EXPECT_EQ(text(clean_folder(root(), filetime_now() + kHour, later(), CleanMode::scan)), "2 files 20 bytes 0 skipped");

    const fs::path many = dir_ / "m" / "Temp";
    fs::create_directories(many);
    for (std::uint64_t i = 0; i <= kWalkEntries; ++i) {
        const int fd = ::open((many / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    auto counts = clean_folder(many, filetime_now() + kHour, later(), CleanMode::scan);
    ASSERT_TRUE(counts);
    EXPECT_TRUE(counts->partial);
    EXPECT_EQ(counts->files, kWalkEntries);
}

std::string deletion_date(long seconds_ago) {
    const std::time_t when = std::time(nullptr) - seconds_ago;
    std::tm tm{};
    ::localtime_r(&when, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
    return buffer;
}

void trashed(const fs::path& trash, const std::string& name, long seconds_ago, bool item = true) {
    fs::create_directories(trash / "info");
    fs::create_directories(trash / "files");
    std::ofstream(trash / "info" / (name + ".trashinfo"))
        << "[Trash Info]\nPath=/home/u/" << name << "\nDeletionDate=" << deletion_date(seconds_ago) << "\n";
    if (item) file(trash / "files" / name, 4);
}

TEST_F(Cleanup, TrashItemsDeletedMoreThanADayAgoGoWithTheirRecords) {
    const fs::path trash = dir_ / "home" / "Trash";
    trashed(trash, "old-file", 2 * 86400);
    trashed(trash, "new-file", 3600);
    trashed(trash, "gone", 2 * 86400, false);
    trashed(trash, "old-folder", 3 * 86400, false);
    file(trash / "files" / "old-folder" / "inside", 6);
    // A record past 4096 bytes is passed over like an unreadable one.
    trashed(trash, "huge-record", 2 * 86400);
    std::ofstream(trash / "info" / "huge-record.trashinfo", std::ios::app) << "X-Pad=" << std::string(5000, 'p') << "\n";

    UserCleanupPlaces places{dir_ / "no-temp", {trash, dir_ / "no-such-trash"}};
    const std::uint64_t cutoff = filetime_now() - kDayIntervals;
    EXPECT_EQ(text(clean_user_target(CleanupTarget::recycle_bin, cutoff, later(), CleanMode::scan, places)),
              "2 files 10 bytes 0 skipped");
    EXPECT_TRUE(fs::exists(trash / "info" / "gone.trashinfo"));  // a scan leaves records alone
    EXPECT_EQ(text(clean_user_target(CleanupTarget::recycle_bin, cutoff, later(), CleanMode::clean, places)),
              "2 files 10 bytes 0 skipped");
    for (const char* gone : {"old-file", "gone", "old-folder"}) {
        EXPECT_FALSE(fs::exists(trash / "info" / (std::string(gone) + ".trashinfo"))) << gone;
        EXPECT_FALSE(fs::exists(trash / "files" / gone)) << gone;
    }
    EXPECT_TRUE(fs::exists(trash / "files" / "new-file"));
    EXPECT_TRUE(fs::exists(trash / "info" / "new-file.trashinfo"));
    EXPECT_TRUE(fs::exists(trash / "files" / "huge-record"));

    EXPECT_EQ(text(clean_user_target(CleanupTarget::windows_temp, cutoff, later(), CleanMode::scan, places)),
              "This cleanup runs in the service");
}

TEST(CleanupTrashRecords, DeletionTimes) {
    EXPECT_TRUE(trash_deletion_time("[Trash Info]\nPath=/x\nDeletionDate=2024-02-29T12:00:00\n"));
    EXPECT_FALSE(trash_deletion_time("[Trash Info]\nPath=/x\nDeletionDate=2024-13-01T12:00:00\n"));
    EXPECT_FALSE(trash_deletion_time("[Trash Info]\nPath=/x\nDeletionDate=2024-02-29 12:00:00\n"));
    EXPECT_FALSE(trash_deletion_time("[Trash Info]\nPath=/x\nDeletionDate=1969-12-31T00:00:00\n"));
    EXPECT_FALSE(trash_deletion_time("Path=/x\nDeletionDate=2024-02-29T12:00:00\n"));
    EXPECT_FALSE(trash_deletion_time("[Trash Info]\nDeletionDate=2024-02"));
}

TEST_F(Cleanup, TheUsersScanGivesBothEntriesUnderOneDeadline) {
    file(dir_ / "u" / "tmp" / "f", 3);
    const UserCleanupPlaces missing{dir_ / "nowhere" / "tmp", {}};
    const json::Array entries = scan_user_cleanup(filetime_now() + kHour, later(), missing);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(json::to_text(entries[0]), R"({"available":false,"error":"The folder is not available","id":"userTemp"})");
    EXPECT_EQ(json::to_text(entries[1]), R"({"available":true,"bytes":0,"files":0,"id":"recycleBin","partial":false})");
    const UserCleanupPlaces present{dir_ / "u" / "tmp", {}};
    EXPECT_EQ(json::to_text(scan_user_cleanup(filetime_now() + kHour, later(), present)[0]),
              R"({"available":true,"bytes":3,"files":1,"id":"userTemp","partial":false})");
}

TEST_F(Cleanup, NothingLeavesTheUpdateCacheWhileAptsLockIsHeld) {
    const fs::path cache = dir_ / "var" / "archives";
    file(cache / "old.deb", 11);
    file(cache / "partial" / "downloading.deb", 5);
    file(cache / "lock", 0);
    platform::SupervisedServiceManager services;
    platform::ServiceConfig config;
    config.display_name = "PackageKit";
    config.command_line = "/bin/true";
    ASSERT_TRUE(services.create("packagekit", config));
    MachineCleanupPlaces places{dir_ / "w" / "Temp", cache, "packagekit"};

    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::close(release[1]);
        const int fd = ::open((cache / "lock").c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        const bool locked = fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0;
        (void)::write(ready[1], locked ? "1" : "0", 1);
        char c;
        (void)::read(release[0], &c, 1);
        ::_exit(0);
    }
    char locked = 0;
    ::close(release[0]);
    ASSERT_EQ(::read(ready[0], &locked, 1), 1);
    ASSERT_EQ(locked, '1');
    auto busy = run_cleanup(CleanupTarget::update_cache, places, services);
    ::close(release[1]);
    ::waitpid(holder, nullptr, 0);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "Windows Update is busy; try again later");
    EXPECT_TRUE(fs::exists(cache / "old.deb"));

    // A cache the machine scan sees with its entry limit; the lock and partial downloads stay.
    auto cleaned = run_cleanup(CleanupTarget::update_cache, places, services);
    ASSERT_TRUE(cleaned) << cleaned.error().chain();
    // Created just now, so not old against a cutoff a day back: nothing goes.
    EXPECT_EQ(json::to_text(*cleaned), R"({"bytes":0,"files":0,"partial":false,"skipped":0,"target":"updateCache"})");
    EXPECT_TRUE(fs::exists(cache / "lock"));
    EXPECT_TRUE(fs::exists(cache / "partial" / "downloading.deb"));
    EXPECT_EQ(services.query_status("packagekit")->state, platform::ServiceState::stopped);

    const json::Value scan = scan_cleanup(places, [] { return std::vector<inventory::DiskInfo>{{"C:", 100, 40, std::nullopt}}; });
    EXPECT_EQ(json::to_text(scan),
              R"({"drives":[{"drive":"C:","freeBytes":40,"label":null,"totalBytes":100}],"targets":[)"
              R"({"available":false,"error":"The folder is not available","id":"windowsTemp"},)"
              R"({"available":true,"bytes":0,"files":0,"id":"updateCache","partial":false}]})");
    EXPECT_EQ(run_cleanup(CleanupTarget::user_temp, places, services).error().message(),
              "This cleanup runs as the signed-in user");
}

}  // namespace
}  // namespace velmora::manage
