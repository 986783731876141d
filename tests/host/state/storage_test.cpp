#include "host/state/storage.hpp"

#include <acl/libacl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "host/embedded/config.hpp"
#include "host/state/update_records.hpp"
#include "tests/host/state_fixture.hpp"
#include "tests/support/process.hpp"

namespace velmora::state {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

void set_acl(const fs::path& p, const std::string& text) {
    acl_t acl = acl_from_text(text.c_str());
    ASSERT_NE(acl, nullptr) << text;
    ASSERT_EQ(acl_set_file(p.c_str(), ACL_TYPE_ACCESS, acl), 0) << text;
    acl_free(acl);
}

std::string message_of(const Status& s) { return s ? std::string("ok") : s.error().message(); }

using StorageTest = test::StateFolderTest;

TEST_F(StorageTest, FirstStartCreatesTheCurrentFolderOwnedByRootOnly) {
    auto storage = open_host_storage(false, services);
    ASSERT_TRUE(storage) << storage.error().chain();
    EXPECT_EQ(storage->dir, current());
    EXPECT_EQ(storage->key_name_path, former());
    EXPECT_FALSE(fs::exists(former()));
    struct stat st {};
    ASSERT_EQ(::stat(current().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(verify_storage_security(current(), true, false));
}

// A crash between a state write's temporary file and its rename leaves the file; the next
// process that opens the folder removes those from before it started. Younger ones may belong to
// a write in progress, and names not of the state files' writes are not its own.
TEST_F(StorageTest, OpeningTheFolderRemovesTheTemporaryFilesOfWritesThatCrashed) {
    ASSERT_TRUE(open_host_storage(false, services));
    const auto stale = current() / "update-journal.dpapi.1700000000000000000.pending";
    const auto lost = current() / "identity-lost-12-next.dpapi.1700000000000000100.pending";
    const auto fresh = current() / "update-health.dpapi.1800000000000000000.pending";
    const std::vector<fs::path> others{current() / "notes.txt.1700000000000000000.pending",
                                       current() / "update-journal.dpapi.17x.pending",
                                       current() / "update-journal.dpapi.pending"};
    for (const auto& p : std::vector<fs::path>{stale, lost, fresh}) touch(p);
    for (const auto& p : others) touch(p);
    for (const auto& e : fs::directory_iterator(current())) ::chmod(e.path().c_str(), 0600);
    // The crash was an hour before this process started.
    const auto hour_ago = std::chrono::system_clock::now() - std::chrono::hours(1);
    const timespec then{std::chrono::system_clock::to_time_t(hour_ago), 0};
    const timespec times[2] = {then, then};
    for (const auto& p : std::vector<fs::path>{stale, lost}) ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    for (const auto& p : others) ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);

    ASSERT_TRUE(open_host_storage(false, services));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(lost));
    EXPECT_TRUE(fs::exists(fresh));
    for (const auto& p : others) EXPECT_TRUE(fs::exists(p)) << p;
}

// The temporary files of the state folder that are not its records.
std::vector<std::string> temporaries_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().ends_with(".pending")) names.push_back(e.path().filename().string());
    return names;
}

// A write killed just before its rename, as by a crash: the next process that opens the folder
// removes its temporary file at once, however young, as its writer holds it no more. On a file
// system without locks, where nobody can tell, it stays until it is a minute old.
TEST_F(StorageTest, TheTemporaryFileOfAWriteKilledIsRemovedByTheNextOpenAtOnce) {
    const HostStorage storage = open();
    for (const int no_locks : {0, ENOLCK}) {
        files.refuse_lock = files.refuse_lock_query = no_locks;
        clock.set_unix_seconds(1'800'000'000);
        files.refuse = [](test::FaultyFiles::Call call, const fs::path&) {
            if (call == test::FaultyFiles::Call::replace) ::raise(SIGKILL);
            return false;
        };
        const int killed = test::run_in_child([&] {
            return write_codec_record(storage, kUpdateHoldFile, update::Hold{"new"}, false) ? 0 : 1;
        });
        files.refuse = nullptr;
        EXPECT_EQ(killed, -1);
        const auto left = temporaries_in(current());
        ASSERT_EQ(left, std::vector<std::string>{"update-hold.dpapi.1800000000000000100.pending"}) << no_locks;
        // The next start, at once.
        EXPECT_EQ(test::run_in_child([&] { return open_host_storage(false, services) ? 0 : 1; }), 0);
        EXPECT_EQ(temporaries_in(current()), no_locks ? left : std::vector<std::string>{}) << no_locks;
        if (!no_locks) continue;
        const auto aged = std::chrono::system_clock::now() - std::chrono::seconds(61);
        const timespec then{std::chrono::system_clock::to_time_t(aged), 0};
        const timespec times[2] = {then, then};
        ASSERT_EQ(::utimensat(AT_FDCWD, (current() / left[0]).c_str(), times, 0), 0);
        EXPECT_EQ(test::run_in_child([&] { return open_host_storage(false, services) ? 0 : 1; }), 0);
        EXPECT_EQ(temporaries_in(current()), std::vector<std::string>{});
    }
}

// A write in progress in another process, caught between its temporary file and its rename while
// a process started since opens the folder: its file stays, and the write ends whole; also on a
// file system without locks, where writes go on without them.
TEST_F(StorageTest, TheTemporaryFileOfAWriteInProgressStaysWhenAnotherProcessOpensTheFolder) {
    const HostStorage storage = open();
    for (const int no_locks : {0, ENOLCK}) {
        files.refuse_lock = files.refuse_lock_query = no_locks;
        ASSERT_TRUE(write_codec_record(storage, kUpdateHoldFile, update::Hold{"old"}, false));
        int made[2], go_on[2];
        ASSERT_EQ(::pipe2(made, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(go_on, O_CLOEXEC), 0);
        files.refuse = [&](test::FaultyFiles::Call call, const fs::path&) {
            if (call != test::FaultyFiles::Call::replace) return false;
            char byte = 'm';
            [[maybe_unused]] ssize_t n = ::write(made[1], &byte, 1);
            n = ::read(go_on[0], &byte, 1);
            return false;
        };
        const pid_t writer = ::fork();
        if (writer == 0) {
            ::close(made[0]);
            ::close(go_on[1]);
            ::_exit(write_codec_record(storage, kUpdateHoldFile, update::Hold{"new"}, false) ? 0 : 1);
        }
        ASSERT_GT(writer, 0);
        files.refuse = nullptr;
        ::close(made[1]);
        ::close(go_on[0]);
        char byte = 0;
        ASSERT_EQ(::read(made[0], &byte, 1), 1);
        const auto writing = temporaries_in(current());
        ASSERT_EQ(writing.size(), 1u);
        EXPECT_EQ(test::run_in_child([&] { return open_host_storage(false, services) ? 0 : 1; }), 0);
        EXPECT_EQ(temporaries_in(current()), writing) << no_locks;
        // The writer goes on to its rename.
        ASSERT_EQ(::write(go_on[1], &byte, 1), 1);
        ::close(go_on[1]);
        ::close(made[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << no_locks;
        EXPECT_EQ((*read_codec_record<update::Hold>(storage, kUpdateHoldFile))->nonce, "new");
        EXPECT_EQ(temporaries_in(current()), std::vector<std::string>{});
    }
}

TEST_F(StorageTest, TheFolderHoldingTheIdentityIsChosenWhileBothExist) {
    struct Case {
        bool current_identity, former_identity;
        const char* chosen;
    };
    for (const Case c : {Case{false, true, "OlvenarHost"}, Case{true, true, "VelmoraHost"},
                         Case{false, false, "VelmoraHost"}, Case{true, false, "VelmoraHost"}}) {
        fs::remove_all(current());
        fs::remove_all(former());
        ASSERT_TRUE(create_private_dir(current(), false));
        ASSERT_TRUE(create_private_dir(former(), true));
        if (c.current_identity) touch(current() / "identity.dpapi");
        if (c.former_identity) touch(former() / "identity.dpapi");
        auto storage = open_host_storage(false, services);
        ASSERT_TRUE(storage);
        EXPECT_EQ(storage->dir.filename(), c.chosen) << c.current_identity << c.former_identity;
        EXPECT_EQ(storage->key_name_path, former());
    }
}

TEST_F(StorageTest, AFolderOfAnotherAccountIsMovedAsideAndReplaced) {
    fs::create_directory(current());
    touch(current() / "planted");
    ASSERT_EQ(::chown(current().c_str(), 65534, 65534), 0);
    clock.set_unix_seconds(1'800'000'000);
    auto storage = open_host_storage(false, services);
    ASSERT_TRUE(storage) << storage.error().chain();
    EXPECT_EQ(storage->dir, current());
    const fs::path moved = program_data() / "VelmoraHost.untrusted-1800000000";
    ASSERT_TRUE(fs::exists(moved / "planted"));
    struct stat st {};
    ASSERT_EQ(::stat(moved.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(current() / "planted"));
    EXPECT_NE(events().find("Host data folder " + current().string() + " was created by another account (S-1-5-21-"),
              std::string::npos)
        << events();
    EXPECT_NE(events().find("moved to " + moved.string() + " and replaced"), std::string::npos);
}

TEST_F(StorageTest, ALinkInPlaceOfTheFolderIsMovedAsTheLinkItself) {
    const fs::path target = program_data() / "elsewhere";
    fs::create_directory(target);
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    fs::create_directory_symlink(target, current());
    clock.set_unix_seconds(1'800'000'001);
    auto storage = open_host_storage(false, services);
    ASSERT_TRUE(storage) << storage.error().chain();
    EXPECT_TRUE(fs::is_symlink(program_data() / "VelmoraHost.untrusted-1800000001"));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << "the link's target is left alone";
    EXPECT_FALSE(fs::is_symlink(current()));
}

// Runs `body` as nobody in a child process; its answer is the child's exit status.
int as_nobody(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(StorageTest, WithoutTheCapabilitiesForeignFoldersAreUnusable) {
    for (const auto& f : {current(), former()}) {
        fs::create_directory(f);
        ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
    }
    ::chmod(temp_.path().c_str(), 0755);
    ::chmod(program_data().c_str(), 0755);
    EXPECT_EQ(as_nobody([&] {
                  Services none;
                  auto r = take_over_foreign_folder(current(), none);
                  return !r && r.error().message() == "This account does not hold the privilege" ? 0 : 1;
              }),
              0);
    EXPECT_EQ(as_nobody([&] {
                  Services none;
                  auto r = open_host_storage(false, none);
                  return !r && r.error().message() == "Neither Host data folder can be used" ? 0 : 1;
              }),
              0);
    EXPECT_EQ(as_nobody([] { return open_host_storage_for_service(Services{}) ? 1 : 0; }), 0);
    // Both folders are as they were.
    struct stat st {};
    ASSERT_EQ(::stat(current().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
}


TEST_F(StorageTest, AnEmbeddedHostKeepsItsStateInItsStore) {
    const fs::path store = temp_.path() / "integration" / "store";
    fs::create_directory(temp_.path() / "integration");
    EXPECT_EQ(test::run_in_child([&] {
                  if (!embedded::configure({store, "https://s", "t", "k", std::nullopt, std::nullopt})) return 1;
                  if (embedded::configure({store, "", "", "", std::nullopt, std::nullopt})) return 2;
                  auto s = open_host_storage(false, services);
                  if (!s || s->dir != store || s->key_name_path != store) return 3;
                  if (!verify_storage_security(store, true, false)) return 4;
                  auto installer = open_host_storage(true, services);
                  return installer && installer->dir == current() ? 0 : 5;
              }),
              0);
    fs::create_directory_symlink(temp_.path() / "integration", temp_.path() / "linked");
    EXPECT_EQ(test::run_in_child([&] {
                  if (!embedded::configure({temp_.path() / "linked" / "store", "", "", "", std::nullopt, std::nullopt})) return 1;
                  auto s = open_host_storage(false, services);
                  return !s && s.error().message() == "Invalid embedded store parent" ? 0 : 2;
              }),
              0);
    EXPECT_EQ(test::run_in_child([&] {
                  if (!embedded::configure({temp_.path() / "missing" / "store", "", "", "", std::nullopt, std::nullopt})) return 1;
                  auto s = open_host_storage(false, services);
                  return !s && s.error().code() == ENOENT ? 0 : 2;
              }),
              0);
}

TEST_F(StorageTest, StrictAndLenientChecksOfOwnerModeAndEntries) {
    const fs::path d = program_data() / "checked";
    struct Case {
        std::string acl;
        std::uint32_t group;
        std::string strict, lenient;
    };
    const std::string outside = "Host storage is accessible outside administrators and SYSTEM";
    std::string seventeen = "u::rwx,g::---,o::---,m::rwx";
    for (int i = 1; i <= 16; ++i) seventeen += ",u:" + std::to_string(1000 + i) + ":r";
    const Case cases[] = {
        {"u::rwx,g::---,o::---", 0, "ok", "ok"},
        {"u::rwx,g::rwx,o::---", 0, "ok", "ok"},         // root's group stands for the administrators
        {"u::rwx,g::r-x,o::---", 100, outside, "ok"},     // another group may read in lenient mode
        {"u::rwx,g::---,o::r-x", 0, outside, "ok"},
        {"u::rwx,g::---,o::-w-", 0, outside, outside},
        {"u::rwx,g::---,o::---,u:1000:r-x,m::r-x", 0, outside, "ok"},
        {"u::rwx,g::---,o::---,u:1000:rw-,m::rw-", 0, outside, outside},
        {"u::rwx,g::---,o::---,u:1000:rwx,m::---", 0, "ok", "ok"},  // the mask takes every right away
        {"u::rwx,g::---,o::---,u:0:rwx,g:0:rwx,m::rwx", 0, "ok", "ok"},
        {seventeen, 0, "Host storage ACL is invalid", "Host storage ACL is invalid"},
        {"u::---,g::---,o::---", 0, "Host storage ACL is invalid", "Host storage ACL is invalid"},
    };
    for (const auto& c : cases) {
        fs::remove_all(d);
        fs::create_directory(d);
        ASSERT_EQ(::chown(d.c_str(), 0, c.group), 0);
        set_acl(d, c.acl);
        EXPECT_EQ(message_of(verify_storage_security(d, true, false)), c.strict) << c.acl;
        EXPECT_EQ(message_of(verify_storage_security(d, true, true)), c.lenient) << c.acl;
    }
    // An inherited (default) entry for another account: refused strictly, passed leniently.
    fs::remove_all(d);
    ASSERT_TRUE(create_private_dir(d, false));
    acl_t def = acl_from_text("u::rwx,g::---,o::---,u:1000:rwx,m::rwx");
    ASSERT_EQ(acl_set_file(d.c_str(), ACL_TYPE_DEFAULT, def), 0);
    acl_free(def);
    EXPECT_EQ(message_of(verify_storage_security(d, true, false)), outside);
    EXPECT_EQ(message_of(verify_storage_security(d, true, true)), "ok");

    ASSERT_EQ(::chown(d.c_str(), 1000, 0), 0);
    EXPECT_EQ(message_of(verify_storage_security(d, true, false)), "Host storage has an unexpected owner");
    const fs::path file = program_data() / "file";
    touch(file);
    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(message_of(verify_storage_security(file, true, false)),
              "Host storage is a reparse point or has the wrong type");
    EXPECT_EQ(message_of(verify_storage_security(file, false, false)), "ok");
    fs::create_symlink(file, program_data() / "link");
    EXPECT_EQ(message_of(verify_storage_security(program_data() / "link", false, false)),
              "Host storage is a reparse point or has the wrong type");
    auto missing = verify_storage_security(program_data() / "missing", true, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ENOENT);
}

TEST_F(StorageTest, AdminOnlyPathsNameWhoElseCanChangeThem) {
    const fs::path file = program_data() / "uninstall";
    touch(file);
    ::chmod(file.c_str(), 0644);
    EXPECT_TRUE(require_admin_only_path(file));
    ASSERT_EQ(::chown(file.c_str(), 0, 100), 0);
    ::chmod(file.c_str(), 0664);
    EXPECT_EQ(message_of(require_admin_only_path(file)),
              file.string() + " can be changed by group 100, not only by administrators");
    ::chmod(file.c_str(), 0644);
    ASSERT_EQ(::chown(file.c_str(), 1000, 0), 0);
    EXPECT_EQ(message_of(require_admin_only_path(file)), file.string() + " is owned by another account");
    fs::create_symlink(file, program_data() / "link");
    EXPECT_EQ(message_of(require_admin_only_path(program_data() / "link")),
              (program_data() / "link").string() + " is a link");
}

TEST(IdentityKeyName, DependsOnTheFormerFolderPathInAnyLetterCase) {
    HostStorage a{"/x", "/var/lib/velmora/OlvenarHost", {}};
    HostStorage b{"/y", "/VAR/LIB/VELMORA/olvenarhost", {}};
    const std::string name = identity_key_name(a);
    EXPECT_EQ(name, identity_key_name(b));
    ASSERT_EQ(name.size(), std::string("Olvenar Host identity ").size() + 16);
    EXPECT_TRUE(name.starts_with("Olvenar Host identity "));
    // SHA-256 of the lower-cased text, first eight bytes.
    const auto out = test::run_process({"sh", "-c", "printf %s /var/lib/velmora/olvenarhost | sha256sum"});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(name.substr(22), out.out.substr(0, 16));
}

TEST(IdentityKeyName, LowerCasesByUnicodeRules) {
    EXPECT_EQ(unicode_lower("ÄÖÜ STRASSE"), "äöü strasse");
    EXPECT_EQ(unicode_lower("ΟΔΟΣ ΣΑΣ"), "οδος σας");
    EXPECT_EQ(unicode_lower("Σ"), "σ");
    EXPECT_EQ(unicode_lower("İ"), "i\u0307");
    EXPECT_EQ(unicode_lower("a\xFF"), "a\uFFFD");
}

}  // namespace
}  // namespace velmora::state
