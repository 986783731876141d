// Sealing with the real key files: created private on first use, refused when
// not private, shared by concurrent first users, and separating accounts for
// real (a child process that drops to uid 65534 cannot open root's seals, and
// root cannot open the child's). Runs as root, as CI does.

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "engine/paths/paths.hpp"
#include "platform/secure_store/key_files.hpp"
#include "support/process.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr uid_t kNobody = 65534;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each key gets a folder of its own, so permissions and leftover files can be checked per key.
// Neither folder is created here; the store has to make them.
KeyFileLocations locations_in(const fs::path& dir) {
    return {dir / "machine" / std::string(kMachineKeyFileName), dir / "user" / std::string(kUserKeyFileName)};
}

class KeyFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running. It is a failure and not a
        // skip, so a run without root cannot pass unnoticed.
        if (::geteuid() != 0) GTEST_FAIL() << "the key file tests need root (run them with sudo, as CI does)";
    }
    test::TempDir dir_;
};

TEST_F(KeyFiles, CreatedPrivateOnFirstUseAndKept) {
    // With 022 a plainly created file would end up 0644 and a folder 0755, so the 0600 and 0700
    // expected below must come from the store and not from a strict umask. The mask belongs to the
    // whole process, hence the restore right after sealing.
    const mode_t old_umask = ::umask(022);
    FileKeyStore first(locations_in(dir_.path()));
    const Bytes user_blob = *secure_store::protect(first, bytes_of("user data"), false);
    const Bytes machine_blob = *secure_store::protect(first, bytes_of("machine data"), true);
    ::umask(old_umask);
    for (const auto& path : {locations_in(dir_.path()).user_key, locations_in(dir_.path()).machine_key}) {
        SCOPED_TRACE(path.string());
        struct stat st {};
        // lstat does not follow links, so a symbolic link in the key's place would fail the
        // regular file check.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_size, 32);
        // The folders are made owner-only, whatever the process's default.
        ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // Nothing else is left in the folders (no temporary files).
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "user"), fs::directory_iterator{}), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "machine"), fs::directory_iterator{}), 1);

    // A second store over the same paths has to take its keys from disk. Had it made new ones, the
    // blobs sealed by the first store would not open.
    FileKeyStore later(locations_in(dir_.path()));
    EXPECT_EQ(secure_store::unprotect(later, user_blob)->view(), "user data");
    EXPECT_EQ(secure_store::unprotect(later, machine_blob)->view(), "machine data");
}

TEST_F(KeyFiles, DefaultLocationsFollowTheRoots) {
    // Must come before the default-constructed store is used, so that its locations fall inside
    // the temporary directory and not in the machine's real folders.
    paths::ScopedRoots roots(dir_.path());
    FileKeyStore keys;
    ASSERT_TRUE(secure_store::protect(keys, bytes_of("x"), false));
    ASSERT_TRUE(secure_store::protect(keys, bytes_of("x"), true));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "local-app-data" / std::string(kUserKeyFileName)));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "program-data" / std::string(kMachineKeyFileName)));
}

TEST_F(KeyFiles, KeyFilesThatAreNotPrivateAreRefusedAndKept) {
    const auto where = locations_in(dir_.path());
    {
        // This store only creates a valid key file. It is gone at the closing brace, and each row
        // below uses a fresh store, which has to judge the file as it then stands.
        FileKeyStore keys(where);
        ASSERT_TRUE(keys.key(secure_store::Scope::user));
    }
    const std::string key_bytes = test::read_text_file(where.user_key);
    // Each row spoils one property of a valid key file and names the errno expected for it. The
    // short row drops the first byte, leaving 31 of the 32.
    const struct {
        const char* name;
        std::function<void()> spoil;
        int code;
    } rows[] = {
        {"readable by others", [&] { fs::permissions(where.user_key, fs::perms(0644)); }, EPERM},
        {"owned by another account", [&] { ASSERT_EQ(::chown(where.user_key.c_str(), kNobody, kNobody), 0); }, EPERM},
        {"a symbolic link",
         [&] {
             // The link's target is the valid key itself, still 0600 and owned by root, so the
             // link is the only ground for refusal.
             fs::rename(where.user_key, dir_ / "real.key");
             fs::create_symlink(dir_ / "real.key", where.user_key);
         },
         ELOOP},
        {"too short", [&] { test::write_text_file(where.user_key, key_bytes.substr(1)); }, EINVAL},
        {"a folder",
         [&] {
             fs::remove(where.user_key);
             fs::create_directory(where.user_key);
         },
         EPERM},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The row before may have left a folder, a link or a file with another owner. remove_all
        // takes away a link but not its target, so real.key is removed separately. Writing a new
        // file afterwards also brings the ownership back to root.
        fs::remove_all(where.user_key);
        fs::remove(dir_ / "real.key");
        test::write_text_file(where.user_key, key_bytes);
        fs::permissions(where.user_key, fs::perms(0600));
        row.spoil();
        // Read after spoiling, so the later comparison proves that a refused file is neither
        // repaired nor replaced. is_regular_file follows links, so the link row compares the
        // target's contents; the folder row has none to compare.
        const std::string before = fs::is_regular_file(where.user_key) ? test::read_text_file(where.user_key) : "";
        FileKeyStore keys(where);
        auto key = keys.key(secure_store::Scope::user);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().code(), row.code) << key.error().chain();
        if (fs::is_regular_file(where.user_key)) {
            EXPECT_EQ(test::read_text_file(where.user_key), before);
        }
    }
}

TEST_F(KeyFiles, ConcurrentFirstUsersShareOneKey) {
    const auto where = locations_in(dir_.path());
    constexpr int kUsers = 8;
    // Sized before the threads start: each thread writes only its own element and the vector never
    // reallocates, so no lock is needed.
    std::vector<Bytes> blobs(kUsers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kUsers; ++i) {
        threads.emplace_back([&, i] {
            // One store per thread makes the threads compete for the file on disk, not for a
            // shared object.
            FileKeyStore keys(where);
            auto sealed = secure_store::protect(keys, bytes_of("shared"), false);
            if (sealed) blobs[i] = std::move(*sealed);
        });
    }
    for (auto& t : threads) t.join();
    // One further store opens all eight blobs. A thread that had sealed with a key another thread
    // then replaced would show up here, under its index.
    FileKeyStore keys(where);
    for (int i = 0; i < kUsers; ++i) {
        SCOPED_TRACE(i);
        auto opened = secure_store::unprotect(keys, blobs[i]);
        ASSERT_TRUE(opened) << opened.error().chain();
        EXPECT_EQ(opened->view(), "shared");
    }
}

// What a child process that dropped to uid 65534 saw, one "name=outcome" line per check.
std::map<std::string, std::string> run_as_nobody(const fs::path& own_folder, const KeyFileLocations& roots_keys,
                                                 const Bytes& user_blob, const Bytes& machine_blob, Bytes& child_blob) {
    // Dropping to another uid cannot be undone, so it happens in a forked child while the parent
    // stays root. The child answers through this pipe: the report lines, then a separator line,
    // then the raw bytes of its own seal.
    int out[2];
    if (::pipe(out) != 0) return {{"pipe", std::strerror(errno)}};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        std::string report;
        const auto note = [&](const char* name, const std::string& outcome) {
            report += std::string(name) + "=" + outcome + "\n";
        };
        // Turns a result into text that fits on a report line: "ok", or the message with its code
        // in brackets, such as "(13)" for EACCES. An error without a code shows 0.
        const auto outcome = [](const auto& r) {
            return r ? std::string("ok") : r.error().message() + " (" + std::to_string(r.error().code().value_or(0)) + ")";
        };
        // The order is required: once setuid has given up root, the process may no longer change
        // its groups or its gid.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            note("drop", std::strerror(errno));
        } else {
            // Both paths lie in a folder the child owns, so a refusal of the machine seal cannot
            // be blamed on folder permissions.
            FileKeyStore own({own_folder / "machine.key", own_folder / std::string(kUserKeyFileName)});
            note("open root's user seal", outcome(secure_store::unprotect(own, user_blob)));
            note("open root's machine seal", outcome(secure_store::unprotect(own, machine_blob)));
            // This store points at root's real files, to show that the child is stopped when it
            // opens the key.
            FileKeyStore roots(roots_keys);
            note("read root's user key", outcome(roots.key(secure_store::Scope::user)));
            auto sealed = secure_store::protect(own, bytes_of("nobody's"), false);
            note("seal own", outcome(sealed));
            std::string blob;
            if (sealed) {
                note("open own", outcome(secure_store::unprotect(own, *sealed)));
                blob.assign(sealed->begin(), sealed->end());
            }
            (void)!::write(out[1], report.data(), report.size());
            (void)!::write(out[1], "\n--\n", 4);
            (void)!::write(out[1], blob.data(), blob.size());
            ::_exit(0);
        }
        (void)!::write(out[1], report.data(), report.size());
        ::_exit(1);
    }
    ::close(out[1]);
    std::string all;
    char buf[4096];
    // read returns 0 only when every write end is closed, which is why the parent closed its own
    // copy first. Draining the pipe before waitpid also keeps a child with much to write from
    // blocking while the parent waits for it.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::map<std::string, std::string> seen;
    // The first match is the right one even if the sealed bytes happen to contain the same
    // sequence, because they come after it. If the drop failed there is no separator: everything
    // is report and child_blob stays as it was.
    const std::size_t split = all.find("\n--\n");
    const std::string lines = all.substr(0, split);
    if (split != std::string::npos) {
        const std::string blob = all.substr(split + 4);
        child_blob.assign(blob.begin(), blob.end());
    }
    std::size_t at = 0;
    while (at < lines.size()) {
        const std::size_t end = lines.find('\n', at);
        const std::string line = lines.substr(at, end - at);
        const std::size_t eq = line.find('=');
        // Cuts at the first equals sign, so any later ones stay in the outcome: "seal own=ok"
        // becomes the entry "seal own" with the value "ok".
        if (eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
        at = end == std::string::npos ? lines.size() : end + 1;
    }
    return seen;
}

TEST_F(KeyFiles, AnotherAccountCannotOpenUserSeals) {
    const auto where = locations_in(dir_ / "root");
    FileKeyStore keys(where);
    const Bytes user_blob = *secure_store::protect(keys, bytes_of("root's"), false);
    const Bytes machine_blob = *secure_store::protect(keys, bytes_of("machine's"), true);
    // Let the child reach the folder of root's key (but not the key itself).
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::permissions(dir_ / "root", fs::perms(0755));
    // The store made this folder 0700. Left so, the child would be stopped at the folder and the
    // key file's own mode would go untested.
    fs::permissions(where.user_key.parent_path(), fs::perms(0755));
    const fs::path own = dir_ / "nobody";
    fs::create_directory(own);
    // The child has to create its own key file here after it has dropped root.
    ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);

    Bytes child_blob;
    auto seen = run_as_nobody(own, where, user_blob, machine_blob, child_blob);
    // The "drop" entry exists only if the child could not change accounts, in which case none of
    // the checks ran.
    ASSERT_FALSE(seen.contains("drop")) << seen["drop"];
    // 74 is EBADMSG and 13 is EACCES on Linux. A check missing from the report reads as an empty
    // string and fails its comparison.
    EXPECT_EQ(seen["open root's user seal"], "The sealed data is damaged or was sealed for another account (74)");
    EXPECT_EQ(seen["open root's machine seal"], "Machine-wide sealing is only available to root (13)");
    EXPECT_EQ(seen["read root's user key"], "Could not open the sealing key file: " + where.user_key.string() + " (13)");
    EXPECT_EQ(seen["seal own"], "ok");
    EXPECT_EQ(seen["open own"], "ok");

    // Root, with the child's key file in its own folder, cannot open the child's seal either.
    ASSERT_FALSE(child_blob.empty());
    // Root is given the very key file the child sealed with. The code expected is the one for a
    // seal that does not match, not the EPERM that the refusal table expects for a key file with
    // another owner.
    FileKeyStore childs_files({own / "machine.key", own / std::string(kUserKeyFileName)});
    auto opened = secure_store::unprotect(childs_files, child_blob);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code(), EBADMSG);
}

}  // namespace
}  // namespace velmora::platform
