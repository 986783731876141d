// The move by the staged Host setup program: the real test setup program, signed by the test
// publisher, run from its held descriptor with its scratch folder; what its exit, a hang past
// the watch and the relocation journal make of the run; and the clean-up of scratch folders left
// by earlier service processes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "host/maintenance/host_setup.hpp"
#include "host/state/maintenance_records.hpp"
#include "host/state/state_files.hpp"
#include "host/state/update_records.hpp"
#include "setup_machine.hpp"
#include "support/eventually.hpp"
#include "support/test_publisher.hpp"

// Runs the move of a Host from its former names through a staged, signed setup program and checks
// what is left behind. The fixture registers the Host, stage() puts the program and its signature
// into the private folder, and move() or one of its two halves, run_staged_host_setup and
// finish_host_move, does the work. Environment variables steer the test program, so they must be
// set before the run; it answers through a record file. Results are read back from the journal,
// the hold, the scratch folders and the service's state. Plain tests at the end cover the exit
// status text, the pid file and the clean-up.
extern char** environ;

namespace velmora::maintenance {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Phase = relocation::RelocationPhase;
using relocation::Relocation;

// One publisher for the whole test process, made on first use. The programs it signs and the check
// handed to HostSetup must come from the same one, or no staged program would pass.
test::TestPublisher& publisher() {
    static test::TestPublisher p;
    return p;
}

// The mode is set in a second step because creating a folder is subject to the umask and leaves an
// existing folder's mode alone. It applies to the last folder of the path; parents made on the way
// keep the default.
void make_private_dir(const fs::path& path, mode_t mode = 0700) {
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
}

// Takes the arguments by value because posix_spawn wants writable strings: the pointers in `args`
// point into this copy, which lives until the call is over. There is no search of PATH, so the
// first argument must be a full path. Gives -1 when nothing was started.
pid_t spawn(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    return pid;
}

// The id of a process that has ended and been reaped.
pid_t ended_pid() {
    // Waiting for the process matters: until it is reaped, an ended process still has its entry,
    // and a test by signal 0 would find it alive.
    const pid_t pid = spawn({"/bin/true"});
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// A process that runs until the test ends.
class Sleeper {
public:
    // Ten minutes is far longer than the test needs; the destructor ends the process early and
    // reaps it.
    Sleeper() : pid_(spawn({"/bin/sleep", "600"})) {}
    ~Sleeper() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

class HostSetupRun : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here keeps the test body from running, but TearDown still runs.
        if (::geteuid() != 0) GTEST_SKIP() << "the Host's setup folders and state are root's; these tests need root";
        ::setenv("VELMORA_TEST_SETUP_RECORD", record.c_str(), 1);
        ::setenv("VELMORA_TEST_SETUP_ENVIRONMENT", "TEMP,TMP", 1);
        // The program has to lie in this folder, since the scratch folders are made beside it and
        // scratch_folders() looks for them here.
        auto folder = state::installer_private_folder(m.machine->state);
        ASSERT_TRUE(folder) << folder.error().chain();
        private_folder = *folder;
        program = private_folder / "Velmora-Host-Setup.exe";
        former_host();
    }
    void TearDown() override {
        // A setup program still waiting for its release is let go, whatever the test came to.
        if (::getenv("VELMORA_TEST_SETUP_HOLD") != nullptr) test::write_text_file(release, "");
        // The environment belongs to the whole process, so a value left set, such as an exit code,
        // would steer the setup program of the next test.
        for (const char* name : {"VELMORA_TEST_SETUP_RECORD", "VELMORA_TEST_SETUP_ENVIRONMENT", "VELMORA_TEST_SETUP_EXIT",
                                 "VELMORA_TEST_SETUP_HOLD"})
            ::unsetenv(name);
    }

    // The test setup program naming itself `product`, signed by the test publisher, staged.
    void stage(std::string_view product = "Velmora Host") {
        const auto made = publisher().make(product, {0, 49, 5, 0}, std::string(VELMORA_BINARY_DIR) + "/tests/velmora-test-setup");
        // Built from a pair of iterators because the program is binary: a zero byte in it must not
        // end the string.
        test::write_text_file(program, std::string(made.program.begin(), made.program.end()));
        ::chmod(program.c_str(), 0700);
        test::write_text_file(signature::signature_path(program), std::string(made.signature.begin(), made.signature.end()));
        ::chmod(signature::signature_path(program).c_str(), 0600);
    }
    // The Host under the former names, registered for its program and stopped.
    void former_host() {
        const fs::path folder = m.dir.path() / "program-files" / os::kFormerNames.host_folder;
        make_private_dir(folder, 0755);
        host_program = folder / os::kFormerNames.service_program;
        // The program needs to do no more than stay alive once the service is started; with exec
        // the shell is replaced by sleep, so one process remains.
        test::write_text_file(host_program, "#!/bin/sh\nexec sleep 600\n");
        ::chmod(host_program.c_str(), 0755);
        // Registering does not start the service, so a Host found in another state than stopped
        // later on was started by the code under test. The quotes keep the path one argument
        // whatever the temporary folder is called.
        ASSERT_TRUE(m.services.create(os::kFormerNames.host_service,
                                      {"Olvenar Host", "\"" + host_program.string() + "\" --service", "LocalSystem",
                                       platform::StartType::automatic}));
    }
    state::HostStorage storage() {
        auto opened = state::open_host_storage_for_service(m.machine->state);
        EXPECT_TRUE(opened) << opened.error().chain();
        return *opened;
    }
    // The reason is always "earlier", so a journal that the code under test rewrites differs from
    // this one by its reason even when phase, nonce and version agree.
    void write_journal(Phase phase, std::string nonce, std::string version = "0.49.5") {
        ASSERT_TRUE(state::write_relocation_journal(
            storage(), Relocation{phase, std::move(version), std::move(nonce), true, true, "earlier", std::nullopt, 0}));
    }
    // None stands for a missing journal. A failed read gives none too, but has already failed the
    // test by then.
    std::optional<Relocation> journal() {
        auto read = state::read_relocation_journal(storage());
        EXPECT_TRUE(read) << read.error().chain();
        return read ? *read : std::nullopt;
    }
    // The nonce is the one that move() passes, so the hold belongs to the run under test.
    void take_hold() { ASSERT_TRUE(state::write_update_hold(m.machine->state, storage().dir, "this-run", true)); }
    // When the question itself fails the answer is true, so a test that expects the hold to be
    // gone fails instead of passing by mistake.
    bool hold_file() { return state::state_file_exists(storage(), state::kUpdateHoldFile).value_or(true); }
    platform::ServiceState host_state() { return m.services.query_status(os::kFormerNames.host_service)->state; }
    std::vector<fs::path> scratch_folders() const {
        std::vector<fs::path> found;
        std::error_code ec;  // none when the private folder went with the staged program
        // With an error code given, a missing folder yields an empty walk where the plain form
        // would throw.
        for (const auto& e : fs::directory_iterator(private_folder, ec))
            if (e.path().filename().string().starts_with("Velmora-setup-")) found.push_back(e.path());
        return found;
    }
    // The lines are the program's arguments in order, then one NAME=value line for each variable
    // listed in SetUp. A program that never ran leaves no file, which reads as no lines.
    std::vector<std::string> recorded() const {
        std::vector<std::string> lines;
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    Result<bool> move() { return move_host_with_setup(setup, program, "this-run"); }

    // Must stay the first member: `setup`, `record` and `release` are initialised from it in the
    // order of declaration, and it has to outlive them.
    test::SetupMachine m;
    HostSetup setup{*m.machine, os::kFormerNames, publisher().check()};
    fs::path record = m.dir.path() / "setup-record";
    fs::path release = m.dir.path() / "release";
    fs::path private_folder;
    fs::path program;
    fs::path host_program;
};

TEST_F(HostSetupRun, ASetupThatEndsWellWithoutAJournalLeavesTheHostUnderItsEarlierNamesAndRunning) {
    stage();
    take_hold();

    auto moved = move();

    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message(), "The Host stays under its earlier names for now: The Host setup finished "
                                       "without moving the Host");
    // It ran from what was checked, with its three arguments and its scratch folder as TEMP and TMP.
    const auto lines = recorded();
    // Three arguments, then TEMP and TMP.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{"/S", "/NS", "/MOVEFROMMAINTENANCE"}));
    // The line reads TEMP=path, so the path starts one past the equals sign.
    const std::string scratch = lines[3].substr(lines[3].find('=') + 1);
    // The folder's name carries the id of the service process that made it, here the test itself.
    // The clean-up of stale folders tells its own from others by that number.
    EXPECT_TRUE(scratch.starts_with((private_folder / "Velmora-setup-").string() + std::to_string(::getpid()) + "-"));
    EXPECT_EQ(lines[4], "TMP=" + scratch);
    EXPECT_FALSE(fs::exists(scratch));
    // The staged program and its signature are gone, and with them the emptied private folder.
    EXPECT_FALSE(fs::exists(private_folder));

    const auto j = journal();
    ASSERT_TRUE(j);
    // No journal existed before the run. The move writes this one itself, so the outcome is on
    // record under the run's nonce.
    EXPECT_EQ(*j, (Relocation{Phase::RolledBack, "0.49.5", "this-run", true, true,
                              "The Host setup finished without moving the Host", std::nullopt, 0}));
    EXPECT_FALSE(hold_file());
    // The Host was stopped before the move. Any state but stopped will do, so a start that is
    // still under way passes.
    EXPECT_NE(host_state(), platform::ServiceState::stopped);
}

TEST_F(HostSetupRun, AFailingSetupIsTheOutcomeOfTheRun) {
    stage();
    // 1603 is beyond what a Linux exit status carries: the kernel keeps its low eight bits.
    ::setenv("VELMORA_TEST_SETUP_EXIT", "1603", 1);

    auto moved = move();

    ASSERT_FALSE(moved);
    // 1603 is 6 times 256 plus 67, and the low eight bits are the 67.
    const std::string outcome = "The Host setup program failed (exit code: 67)";
    EXPECT_EQ(moved.error().message(), "The Host stays under its earlier names for now: " + outcome);
    // The journal keeps the bare outcome; the words about the earlier names are put before it only
    // in the error returned.
    EXPECT_EQ(journal()->reason, outcome);
    EXPECT_TRUE(scratch_folders().empty());
}

TEST_F(HostSetupRun, ASetupStillRunningAfterTwentyMinutesIsLeftToAWaiterAndNeverKilled) {
    stage();
    ::setenv("VELMORA_TEST_SETUP_HOLD", release.c_str(), 1);
    const auto started = m.clock.steady_now();

    auto moved = move();

    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message(), "The Host stays under its earlier names for now: The Host setup program did not "
                                       "finish");
    // Measured on the machine's own clock, the one the watch goes by.
    EXPECT_GE(m.clock.steady_now() - started, kSetupWatchLimit);
    // Still running, named by the pid file of its scratch folder; the staged program stays in use.
    const auto folders = scratch_folders();
    ASSERT_EQ(folders.size(), 1u);
    // The pid file is the only link to the process once the watch has given up: the error returned
    // carries no pid.
    const auto pid = parse_setup_pid(test::read_text_file(folders[0] / kSetupPidFile));
    ASSERT_TRUE(pid);
    // Signal 0 sends nothing and only asks whether the process exists. The look at its command
    // line then makes sure that the number belongs to the setup program.
    EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), 0);
    EXPECT_NE(test::read_text_file("/proc/" + std::to_string(*pid) + "/cmdline").find("/MOVEFROMMAINTENANCE"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(program));
    EXPECT_TRUE(held_by_waiter(program));
    // What runs is the staged file itself: it cannot be opened to be overwritten.
    errno = 0;
    // Linux refuses to open a file for writing while it is being executed and sets ETXTBSY. Had a
    // copy been started instead, this open would succeed. errno is cleared first so that an older
    // value cannot pass for this one.
    const Fd writer(::open(program.c_str(), O_WRONLY | O_CLOEXEC));
    EXPECT_FALSE(writer);
    EXPECT_EQ(errno, ETXTBSY);

    // Once it ends, the waiter clears its folder and lets the program go.
    test::write_text_file(release, "");
    // Both conditions are polled together, since the waiter acts in its own time after the program
    // has ended.
    EXPECT_TRUE(test::eventually(20s, [&] { return scratch_folders().empty() && !held_by_waiter(program); }));
    // The waiter clears only the scratch folder. The staged program stays, unlike after a run that
    // ended within the watch.
    EXPECT_TRUE(fs::exists(program));
}

TEST_F(HostSetupRun, AProgramOfAnotherProductIsNotStarted) {
    // The signature is good and by the right publisher; the product's name alone must stop it.
    // That no record exists shows that the program was never run.
    stage("Velmora Viewer");

    auto moved = move();

    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message(), "The Host stays under its earlier names for now: Expected Velmora Host, but the "
                                       "signed program is Velmora Viewer");
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(scratch_folders().empty());
}

TEST_F(HostSetupRun, AProgramSomebodyHasOpenForWritingDoesNotStart) {
    stage();
    // The reverse of the case above: a file open for writing cannot be executed, so the start
    // fails for as long as this descriptor is open.
    const Fd writer(::open(program.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer);

    // Called without move() to see the run's own error, free of the words that the move puts
    // before it. The scratch folder must be gone even though nothing started.
    auto first = run_staged_host_setup(setup, program);

    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), kSetupDidNotStart);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(scratch_folders().empty());
}

TEST_F(HostSetupRun, AMissingProgramCannotBeHeld) {
    // Nothing was staged, so opening the program fails. The fixed message is returned with that
    // failure kept as its cause.
    auto first = run_staged_host_setup(setup, program);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), kSetupNotHeld);
    ASSERT_NE(first.error().cause(), nullptr);
}

// The journal settles the run only when it is this run's: an earlier run's finished move says
// nothing of this one.
TEST_F(HostSetupRun, TheJournalDecidesTheRunOnlyWhenItCarriesTheRunsNonce) {
    const std::string maintenance(os::kFormerNames.maintenance_service);
    struct Case {
        const char* name;
        std::optional<Phase> phase;
        std::string nonce;
        std::string version;
        bool maintenance_registered;
        Status first;
        Result<bool> expected;
        bool journal_rewritten;
    };
    // A default Status is success: the setup program ended with exit code 0.
    const Status ok;
    const Status failed = fail("The Host setup program failed (exit code: 3)");
    const std::string stays(kStaysUnderEarlierNames);
    const std::string interrupted(kMoveInterrupted);
    const std::string without(kSetupFinishedWithoutMove);
    // A Finished or Committed journal of this run outweighs even a failed setup; the value is then
    // true when the maintenance service is gone and false when it is still there. An earlier run's
    // Finished counts as no move. Moved, or Committed by an earlier run, is an interrupted move
    // whose journal must stay as it is. A rollback is kept only if both nonce and version are this
    // run's; with 0.49.4 in place of 0.49.5 it is written anew.
    const std::vector<Case> cases = {
        {"no journal", std::nullopt, "", "", true, ok, fail(stays + without), true},
        {"no journal, the setup failed", std::nullopt, "", "", true, failed,
         fail(stays + "The Host setup program failed (exit code: 3)"), true},
        {"this run finished, service gone", Phase::Finished, "this-run", "0.49.5", false, failed, true, false},
        {"this run finished, service still there", Phase::Finished, "this-run", "0.49.5", true, ok, false, false},
        {"this run committed", Phase::Committed, "this-run", "0.49.5", false, ok, true, false},
        {"an earlier run finished", Phase::Finished, "earlier-run", "0.49.5", false, ok, fail(stays + without), true},
        {"this run stopped half-way", Phase::Moved, "this-run", "0.49.5", true, ok, fail(interrupted + without), false},
        {"an earlier run stopped half-way", Phase::Moved, "earlier-run", "0.49.5", true, ok,
         fail(interrupted + without), false},
        {"an earlier run committed", Phase::Committed, "earlier-run", "0.49.5", true, ok, fail(interrupted + without),
         false},
        {"this run rolled back, this version", Phase::RolledBack, "this-run", "0.49.5", true, ok,
         fail(stays + without), false},
        {"this run rolled back, another version", Phase::RolledBack, "this-run", "0.49.4", true, ok,
         fail(stays + without), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)state::remove_state_file(storage(), state::kRelocationJournalFile);
        if (c.phase) write_journal(*c.phase, c.nonce, c.version);
        // Read back after the row's journal is written, so that an untouched journal can be
        // compared whole, its reason included.
        const auto before = journal();
        if (c.maintenance_registered) {
            ASSERT_TRUE(m.services.create(maintenance, {"Olvenar Maintenance", "/bin/sleep 600", "LocalSystem",
                                                        platform::StartType::automatic}));
        }

        const auto result = finish_host_move(setup, program, "this-run", c.first);

        if (c.expected) {
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_EQ(*result, *c.expected);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), c.expected.error().message());
        }
        const auto after = journal();
        if (c.journal_rewritten) {
            ASSERT_TRUE(after);
            EXPECT_EQ(after->phase, Phase::RolledBack);
            EXPECT_EQ(after->nonce, "this-run");
            EXPECT_EQ(after->version, "0.49.5");
            // Each row that rewrites the journal expects an error beginning with `stays`. Cutting
            // that off leaves the reason: for the failed setup, "The Host setup program failed
            // (exit code: 3)".
            EXPECT_EQ(after->reason, c.expected.error().message().substr(stays.size()));
        } else {
            EXPECT_EQ(after, before);
        }
        if (c.maintenance_registered) {
            // Each row registers the service anew, so it has to be gone before the next one
            // begins.
            ASSERT_TRUE(m.services.remove(maintenance));
        }
    }
}

TEST_F(HostSetupRun, AFinishWaitsAnHourForTheRelocationLockThenLeavesTheMoveToItsHolder) {
    // Taken without waiting, as nobody else can hold it yet. `held` keeps the lock until the test
    // ends, so the code under test can never get it.
    auto held = relocation::acquire_lock(0s, m.machine->lock);
    ASSERT_TRUE(held && *held);
    stage();
    const auto started = m.clock.steady_now();

    auto finished = finish_host_move(setup, program, "this-run", Status{});

    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message(), kSetupStillMoving);
    EXPECT_GE(m.clock.steady_now() - started, kMoveFinishLockLimit);
    // Nothing else was done.
    EXPECT_TRUE(fs::exists(program));
    // Without the lock the journal belongs to the holder, so none may be written here, not even a
    // rollback.
    EXPECT_EQ(journal(), std::nullopt);
}

TEST(SetupExitStatus, IsDecimalUnlessNegativeAsASigned32BitNumber) {
    EXPECT_EQ(exit_status_text(1603), "exit code: 1603");
    // The largest number with the top bit clear, so still decimal. The next two have it set and
    // turn into hexadecimal with lower-case digits.
    EXPECT_EQ(exit_status_text(0x7fffffff), "exit code: 2147483647");
    EXPECT_EQ(exit_status_text(0xC0000005), "exit code: 0xc0000005");
    EXPECT_EQ(exit_status_text(0x80000009), "exit code: 0x80000009");
}

TEST(SetupPidFile, IsAnUnsigned32BitDecimalNumberInWhiteSpace) {
    // White space may stand around the number, and one plus sign and leading zeros before it.
    // Anything else inside or after it gives none. 4294967295 is the largest value that fits in 32
    // bits and 4294967296 is one too many; the row of twenty nines would overflow 64 bits as well.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"4242", 4242},          {" \t+4242\r\n", 4242}, {"4294967295", 4294967295u}, {"0007", 7},
        {"", std::nullopt},      {"  ", std::nullopt},   {"+", std::nullopt},         {"-1", std::nullopt},
        {"12ab", std::nullopt},  {"4 2", std::nullopt},  {"4294967296", std::nullopt}, {"++1", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_setup_pid(text), expected) << '"' << text << '"';
}

TEST(StaleScratchFolders, OnlyFoldersOfEndedSetupsOfOtherServiceProcessesGo) {
    if (::geteuid() != 0) GTEST_SKIP() << "scratch folders are root's; this test needs root";
    test::TempDir dir;
    const fs::path parent = dir.path() / "VelmoraSetup";
    make_private_dir(parent);
    // Lives to the end of the test, so its pid stays that of a running process throughout the
    // clean-up.
    const Sleeper live;
    const std::string dead = std::to_string(ended_pid());
    const std::string own = std::to_string(::getpid());
    struct Case {
        std::string name;
        std::optional<std::string> pid_file;  // none: no pid file
        bool removed;
        mode_t mode = 0700;
    };
    // A folder goes only if its prefix matches, it is private, its name carries another service
    // process's id and its pid file names an ended process. The first two rows meet all of this;
    // each of the others fails on one point. A missing, empty or unreadable pid file leaves the
    // folder in place, because the setup may still be running.
    const std::vector<Case> cases = {
        {"Velmora-setup-4242-0a1b2c3d", dead, true},
        {"Velmora-setup-4243-0a1b2c3d", " +" + dead + "\n", true},
        {"Velmora-setup-4244-0a1b2c3d", std::to_string(live.pid()), false},
        {"Velmora-setup-4245-0a1b2c3d", std::nullopt, false},
        {"Velmora-setup-4246-0a1b2c3d", "", false},
        {"Velmora-setup-4247-0a1b2c3d", "12ab", false},
        {"Velmora-setup-" + own + "-0a1b2c3d", dead, false},
        {"Velmora-setup-4248-0a1b2c3d", dead, false, 0755},  // open to others: not ours to judge
        {"Olvenar-setup-4249-0a1b2c3d", dead, false},
    };
    for (const Case& c : cases) {
        make_private_dir(parent / c.name, c.mode);
        // No pid file and an empty one are separate cases: none writes nothing, while "" makes a
        // file without content.
        if (c.pid_file) test::write_text_file(parent / c.name / kSetupPidFile, *c.pid_file);
    }
    // A link named like a scratch folder, to a folder that would qualify.
    const fs::path elsewhere = dir.path() / "elsewhere";
    // Private and with the pid of an ended process, so nothing but the link itself can save it
    // from removal.
    make_private_dir(elsewhere);
    test::write_text_file(elsewhere / kSetupPidFile, dead);
    fs::create_directory_symlink(elsewhere, parent / "Velmora-setup-4250-0a1b2c3d");
    // A file named like one.
    test::write_text_file(parent / "Velmora-setup-4251-0a1b2c3d", dead);
    // Pid files that are a pipe (which must not hold the clean-up up) and a link.
    make_private_dir(parent / "Velmora-setup-4252-0a1b2c3d");
    // A plain open of a pipe for reading blocks until somebody opens it for writing, and here
    // nobody does. A clean-up that opened it that way would hang the test.
    ASSERT_EQ(::mkfifo((parent / "Velmora-setup-4252-0a1b2c3d" / kSetupPidFile).c_str(), 0600), 0);
    make_private_dir(parent / "Velmora-setup-4253-0a1b2c3d");
    // Followed, the link would lead to the pid of an ended process and the folder would go; it
    // stays because a pid file that is a link does not count.
    fs::create_symlink(elsewhere / kSetupPidFile, parent / "Velmora-setup-4253-0a1b2c3d" / kSetupPidFile);

    remove_stale_scratch_folders(parent, static_cast<std::uint32_t>(::getpid()));

    for (const Case& c : cases) EXPECT_EQ(!fs::exists(parent / c.name), c.removed) << c.name;
    // Asks about the link itself, where exists() would follow it to its target. The next check
    // covers the other danger, that the clean-up went through the link and emptied the folder
    // behind it.
    EXPECT_TRUE(fs::is_symlink(parent / "Velmora-setup-4250-0a1b2c3d"));
    EXPECT_TRUE(fs::exists(elsewhere / kSetupPidFile));
    EXPECT_TRUE(fs::exists(parent / "Velmora-setup-4251-0a1b2c3d"));
    EXPECT_TRUE(fs::exists(parent / "Velmora-setup-4252-0a1b2c3d"));
    EXPECT_TRUE(fs::exists(parent / "Velmora-setup-4253-0a1b2c3d"));
}

}  // namespace
}  // namespace velmora::maintenance
