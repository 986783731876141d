/*
 * Checks how a staged installer is guarded and then started, using real files and child processes.
 * The InstallerFolder tests need root, because they give the staging folder to account 1000 and
 * look at owner and mode after protect_installer_folder. The Elevated tests mostly replace pkexec
 * by a shell script that records its arguments in a file and then acts as the test chose. There,
 * hold() opens and hashes the installer before a test alters the path, so the output tells whether
 * the checked file or the later one was run.
 */
#include "platform/os/installer_start.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "engine/core/fd.hpp"
#include "engine/crypto/sha256.hpp"
#include "tests/platform/support/packagekit.hpp"
#include "tests/support/process.hpp"

namespace velmora::os {
namespace {

namespace fs = std::filesystem;

// Looks at the entry itself and not at a link's target. When lstat fails the struct stays zeroed,
// and its mode of 0 matches none of the modes expected below.
struct stat stat_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
}

// The mode is set after writing, so the umask has no say in it, and the first line lets the kernel
// run the text through the shell.
void write_program(const fs::path& p, const std::string& body) {
    test::write_text_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
}

// A staging folder of another account, open to its group, holding the installer.
class InstallerFolder : public ::testing::Test {
protected:
    // Skipping here also skips the test's body. The folder's mode is set by chmod because the
    // umask could drop the group's write bit at creation, and the protection test relies on that
    // bit being there to be removed.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "giving the staging folder to another account needs root";
        fs::create_directory(staging_);
        ::chmod(staging_.c_str(), 0775);
        write_program(installer_, "exit 0\n");
        ASSERT_EQ(::chown(staging_.c_str(), 1000, 1000), 0);
        ASSERT_EQ(::chown(installer_.c_str(), 1000, 1000), 0);
    }

    test::TempDir dir_;
    const fs::path staging_ = dir_ / "Velmora-setup-1";
    const fs::path installer_ = staging_ / "Velmora-Host-setup";
};

TEST_F(InstallerFolder, AFolderWithAnythingBesidesTheInstallerIsRefusedAndLeftAsItWas) {
    struct Case {
        const char* name;
        std::function<void()> add;
    };
    // Even an empty file or an empty folder counts as something besides the installer.
    const std::vector<Case> cases = {
        {"a second, empty file", [&] { test::write_text_file(staging_ / "other", ""); }},
        {"a folder", [&] { fs::create_directory(staging_ / "more"); }},
    };
    for (const Case& c : cases) {
        c.add();
        auto r = protect_installer_folder(installer_);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), "The installer's folder holds other files; the update was not started") << c.name;
        // The refusal has to come before any change: a folder already handed over would show owner
        // 0 or mode 0755 here.
        const struct stat folder = stat_of(staging_), file = stat_of(installer_);
        EXPECT_EQ(folder.st_uid, 1000u) << c.name;
        EXPECT_EQ(folder.st_mode & 07777, 0775u) << c.name;
        EXPECT_EQ(file.st_uid, 1000u) << c.name;
        // Both names are removed whichever case ran, as remove_all accepts a missing path. The
        // next case then finds only its own extra entry.
        fs::remove_all(staging_ / "other");
        fs::remove_all(staging_ / "more");
    }
}

TEST_F(InstallerFolder, TheInstallerAloneIsProtectedForRoot) {
    ASSERT_TRUE(protect_installer_folder(installer_));
    const struct stat folder = stat_of(staging_), file = stat_of(installer_);
    // Owner 1000 becomes 0 and the folder's mode goes from 0775 to 0755, so the former owner and
    // group can no longer add or replace files in it.
    EXPECT_EQ(folder.st_uid, 0u);
    EXPECT_EQ(folder.st_gid, 0u);
    EXPECT_EQ(folder.st_mode & 07777, 0755u);
    EXPECT_EQ(file.st_uid, 0u);
    EXPECT_EQ(file.st_mode & 07777, 0755u);
}

TEST_F(InstallerFolder, AnInstallerThatIsALinkIsRefused) {
    // The link is the folder's sole entry and has the right name, so the refusal rests on the kind
    // of entry and not on the number of entries. It shares its message with the case of extra
    // files.
    fs::remove(installer_);
    test::write_text_file(dir_ / "elsewhere", "");
    fs::create_symlink(dir_ / "elsewhere", installer_);
    auto r = protect_installer_folder(installer_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The installer's folder holds other files; the update was not started");
    EXPECT_EQ(stat_of(staging_).st_uid, 1000u);
}

TEST(InstallerPath, WithoutFolderOrName) {
    // In std::filesystem a bare name has an empty parent path, and a path that ends in a slash has
    // an empty file name.
    EXPECT_EQ(protect_installer_folder("setup").error().message(), "Installer has no staging folder");
    EXPECT_EQ(protect_installer_folder("/tmp/staging/").error().message(), "Installer has no file name");
}

// Elevation through a recording stand-in for pkexec: it writes its arguments, then lets the
// program run or ends with pkexec's refusal code.
class Elevated : public ::testing::Test {
protected:
    // Setting already_elevated to false sends the run through the launcher even when the tests
    // themselves run as root. The helper script is not written here: a test that needs it calls
    // launcher() first.
    void SetUp() override {
        fs::create_directories(staging_);
        fs::create_directories(dir_ / "bin");
        elevation_.helper = dir_ / "bin" / "pkexec";
        elevation_.already_elevated = false;
    }
    // Writes one argument per line and starts the file afresh on every run, so argv() shows the
    // latest run only. The text in then decides what follows: exec "$@" turns the launcher into
    // the program, while a bare exit never starts it.
    void launcher(const std::string& then) {
        write_program(elevation_.helper, "printf '%s\\n' \"$@\" > '" + (dir_ / "argv").string() + "'\n" + then);
    }
    std::string argv() const { return test::read_text_file(dir_ / "argv"); }
    // The program the launcher is given: a descriptor of this process, never the staged path.
    static bool is_held_descriptor(const std::string& line) {
        // The path names this process by number because /proc/self would mean the launcher once
        // the launcher reads it.
        const std::string prefix = "/proc/" + std::to_string(::getpid()) + "/fd/";
        // Accepts exactly one line. For process 1234 the prefix has 14 characters, so
        // "/proc/1234/fd/9\n" has 16 and its first non-digit after the prefix is at 15, the last
        // position. A second argument would put a newline earlier and fail the test.
        return line.starts_with(prefix) && line.size() > prefix.size() + 1 && line.back() == '\n' &&
               line.find_first_not_of("0123456789", prefix.size()) == line.size() - 1;
    }

    // The installer as the staging leaves it: held open since its check, with the digest of what
    // was checked.
    struct Held {
        // Owns the descriptor, while staged carries just its number. A Held must therefore outlive
        // every call that is given its staged member; moving it is fine, since the number stays
        // the same.
        Fd fd;
        StagedInstaller staged;
    };
    // Opens and hashes whatever the path holds at this moment, so the installer must be written
    // first and altered only afterwards.
    Held hold() const {
        Held h{Fd(::open(installer_.c_str(), O_RDONLY | O_CLOEXEC)), {}};
        h.staged = StagedInstaller{installer_, h.fd.get(), crypto::sha256(test::read_text_file(installer_))};
        return h;
    }

    test::TempDir dir_;
    const fs::path staging_ = dir_ / "staging";
    const fs::path installer_ = staging_ / "setup";
    Elevation elevation_;
};

TEST_F(Elevated, TheInstallerRunsThroughTheLauncherAndItsExitCodeCounts) {
    struct Case {
        const char* name;
        std::string launcher;
        std::string installer;
        std::string message;  // empty: success
    };
    // With exec "$@" the exit code is the installer's, otherwise it is the launcher's own. Code
    // 126 occurs in both ways and must give different messages, so the number alone cannot decide
    // between them.
    const std::vector<Case> cases = {
        {"allowed, exit 0", "exec \"$@\"\n", "exit 0\n", ""},
        {"allowed, exit 3", "exec \"$@\"\n", "exit 3\n", "Host setup did not complete (exit 3)"},
        // The installer's own 126 is not a dismissed prompt: the installer had run.
        {"allowed, the installer's own 126", "exec \"$@\"\n", "exit 126\n", "Host setup did not complete (exit 126)"},
        {"the prompt dismissed", "exit 126\n", "exit 0\n", "Host setup was cancelled or could not start"},
        {"not authorised", "exit 127\n", "exit 0\n", "Host setup was cancelled or could not start"},
    };
    for (const Case& c : cases) {
        // The folder is rebuilt so that no installer or mode from the row before carries over.
        fs::remove_all(staging_);
        fs::create_directories(staging_);
        write_program(installer_, c.installer);
        launcher(c.launcher);
        const Held held = hold();
        const Status r = run_installer_elevated(held.staged, elevation_);
        if (c.message.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().chain();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.message) << c.name;
        }
        // The launcher records its arguments before it does anything else, so this holds for the
        // refused rows too.
        EXPECT_TRUE(is_held_descriptor(argv())) << c.name << ": " << argv();
        ::chmod(staging_.c_str(), 0755);
    }
}

TEST_F(Elevated, AlreadyElevatedRunsTheInstallerItself) {
    write_program(installer_, "exit 4\n");
    elevation_.already_elevated = true;
    // The temporary from hold() lives until the end of this full expression, which keeps the
    // descriptor open during the whole run.
    const Status r = run_installer_elevated(hold().staged, elevation_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Host setup did not complete (exit 4)");
    // Each test has a fresh directory, so a missing argv file means that no launcher ran.
    EXPECT_FALSE(fs::exists(dir_ / "argv"));
}

// What runs elevated is the file that was checked: its owner can make the staging folder
// writable again and put another file at the path, or write into the checked one.
TEST_F(Elevated, WhatRunsIsTheCheckedFileNeverWhatTheFolderHoldsLater) {
    const fs::path ran = dir_ / "ran";
    launcher("exec \"$@\"\n");
    write_program(installer_, "echo checked > '" + ran.string() + "'\n");
    {
        const Held held = hold();
        // Another program renamed over the path once the check was done.
        write_program(dir_ / "other", "echo swapped > '" + ran.string() + "'\n");
        ::chmod(staging_.c_str(), 0755);
        // The rename gives the path a new file, while the held descriptor still refers to the old
        // one, which exists as long as it is open.
        fs::rename(dir_ / "other", installer_);
        const Status r = run_installer_elevated(held.staged, elevation_);
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(test::read_text_file(ran), "checked\n");
    }
    // The next block checks that these two files are absent, so those of the first run have to go.
    fs::remove(ran);
    fs::remove(dir_ / "argv");
    ::chmod(staging_.c_str(), 0755);
    ::chmod(installer_.c_str(), 0755);
    {
        // The path now holds the program renamed there above, so this digest is of the "swapped"
        // script.
        const Held held = hold();
        // The checked file itself written over, through a descriptor of its own.
        test::write_text_file(installer_, "#!/bin/sh\necho changed > '" + ran.string() + "'\n");
        // Writing in place keeps the same file behind the descriptor, so holding it open does not
        // preserve the old bytes. The digest no longer matches, and the run must end before the
        // launcher starts.
        const Status r = run_installer_elevated(held.staged, elevation_);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Host setup was cancelled or could not start");
        EXPECT_EQ(r.error().chain(), "Host setup was cancelled or could not start: The staged setup program changed after its check");
        EXPECT_FALSE(fs::exists(ran));
        EXPECT_FALSE(fs::exists(dir_ / "argv")) << "the launcher was started";
    }
}

// The real pkexec, with polkitd on a private system bus (root is authorised for everything): it
// runs this process's descriptor of the checked bytes, as root, whatever the path holds by then.
// pkexec clears its environment and finds the system bus at its fixed place, so the run is in a
// mount namespace of its own where that place is the private bus's folder.
TEST_F(Elevated, TheRealPkexecRunsTheCheckedBytes) {
    if (::geteuid() != 0) GTEST_SKIP() << "pkexec asks nobody only for root";
    if (!fs::exists("/usr/bin/pkexec") || !fs::exists(testing::kPolkit))
        GTEST_SKIP() << "needs pkexec and polkitd (the Debian packages pkexec and polkitd)";
    const fs::path bus_dir = dir_ / "bus";
    fs::create_directories(bus_dir);
    ::chmod(dir_.path().c_str(), 0711);  // polkitd, under its own account, reaches the bus
    // The file name matters: once the folder is mounted at /run/dbus, pkexec finds the socket as
    // /run/dbus/system_bus_socket.
    const fs::path socket = bus_dir / "system_bus_socket";
    const std::string address = "unix:path=" + socket.string();
    auto bus = testing::start_dbus(bus_dir, "system", socket);
    ASSERT_TRUE(bus) << bus.error().chain();
    auto polkit = testing::start_polkit(bus_dir, address);
    ASSERT_TRUE(polkit) << polkit.error().chain();

    const fs::path ran = dir_ / "ran";
    write_program(installer_, "/usr/bin/id -u > '" + ran.string() + "'\n");
    const Held held = hold();
    // Removing the file first makes the next write create a new one. Writing over it would change
    // the held file as well, and the digest would no longer match.
    fs::remove(installer_);
    write_program(installer_, "echo swapped > '" + ran.string() + "'\n");
    // Runs in a child because unshare changes the mounts of the calling process, and the test
    // process has to keep its own.
    const int code = test::run_in_child([&] {
        // The order counts. Making the mounts private first keeps the later ones from spreading to
        // the host, the empty tmpfs then covers /run, and only after that can the folder be
        // created and the bus mounted on it.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/run/dbus", 0755) != 0 ||
            ::mount(bus_dir.c_str(), "/run/dbus", nullptr, MS_BIND, nullptr) != 0)
            return 2;
        const Status r = run_installer_elevated(held.staged, Elevation{"/usr/bin/pkexec", false});
        // Only an exit code comes back from the child, so the reason is printed here.
        if (!r) std::fprintf(stderr, "%s\n", r.error().chain().c_str());
        return r ? 0 : 3;
    });
    ASSERT_EQ(code, 0) << "2: no namespace of its own, 3: the run failed";
    // One value proves two things: the checked script ran, as the other would have left "swapped",
    // and it ran as user 0.
    EXPECT_EQ(test::read_text_file(ran), "0\n");
}

TEST_F(Elevated, StartElevatedPassesTheArgumentsAndTellsARefusal) {
    const fs::path program = dir_ / "bin" / "Velmora-Host";
    write_program(program, "exit 0\n");
    launcher("exec \"$@\"\n");
    ASSERT_TRUE(start_elevated(program, "--installed-host \"a b\"", elevation_));
    // The argument string is split as a command line: the quotes keep "a b" together and are
    // dropped themselves. Here the launcher receives the program's path and not a descriptor.
    EXPECT_EQ(argv(), program.string() + "\n--installed-host\na b\n");

    launcher("exit 126\n");
    const Status refused = start_elevated(program, "--installed-host", elevation_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Opening as administrator was cancelled");
}

TEST_F(Elevated, StartInstallerRunsItAsThisAccountWithoutWaiting) {
    write_program(installer_, "printf '%s\\n' \"$@\" > '" + (dir_ / "ran").string() + "'\n");
    ASSERT_TRUE(start_installer(installer_, "/quiet \"x y\""));
    // The shell creates the file before printf fills it, so one loop waits for the file and the
    // next for its contents. Each gives up after 400 steps of 25 ms, about 10 seconds.
    for (int i = 0; i < 400 && !fs::exists(dir_ / "ran"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    for (int i = 0; i < 400 && test::read_text_file(dir_ / "ran").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(test::read_text_file(dir_ / "ran"), "/quiet\nx y\n");

    // The same check of the folder applies without elevation, and with the same message.
    test::write_text_file(staging_ / "other", "");
    const Status refused = start_installer(installer_, "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "The installer's folder holds other files; the update was not started");
}

}  // namespace
}  // namespace velmora::os
