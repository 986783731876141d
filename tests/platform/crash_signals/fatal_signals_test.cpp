// Real faults of child processes: the fatal-signal handler leaves a Report.wer
// folder that the crash report scan stores as the system's report of the
// fault, once; a killed process leaves none; a fault the crash hook recorded
// leaves no second report.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstdlib>
#include <exception>
#include <thread>

#include "engine/crash_report/os_reports.hpp"
#include "engine/crash_report/panic_hook.hpp"
#include "engine/crash_report/store.hpp"
#include "platform/crash_signals/fatal_signals.hpp"
#include "support/memory_key_store.hpp"
#include "support/null_write.hpp"
#include "support/process.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// What the child could not do: AddressSanitizer's runtime keeps the signal (allow_user_segv_handler=0).
constexpr int kHandlerNotActive = 77;

using test::write_through_null;

constexpr std::string_view kSkipReason =
    "AddressSanitizer keeps the signal for its own reports (allow_user_segv_handler=0): the handler cannot be installed";

struct Child {
    // The raw value from waitpid, to be read with the W* macros and not compared with an exit code
    // directly.
    int status = 0;
    bool skipped() const { return WIFEXITED(status) && WEXITSTATUS(status) == kHandlerNotActive; }
};

// Runs `body` in a child with the handler installed; `signal` is the one the test needs it for.
template <class F>
Child run_child(const fs::path& queue, int signal, F body) {
    // The child works on a copy of the test's memory, so what `body` changes there never reaches
    // the parent. Results come back only through files on disk and the wait status. The child
    // leaves with _exit or by a signal, so it never goes on to run the parent's remaining tests.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Exit code 1 is not the skip code, so a failed install shows up as a failed WIFSIGNALED
        // check and not as a skipped test.
        if (!install_fatal_signal_handler({queue, "Velmora-Viewer", "0.49.4"})) ::_exit(1);
        // Asked inside the child, because the handler is installed only there.
        if (!fatal_signal_handler_active(signal)) ::_exit(kHandlerNotActive);
        // A body that returns reaches the exit with 0, which the callers' WIFSIGNALED checks
        // reject.
        body();
        ::_exit(0);
    }
    Child child;
    ::waitpid(pid, &child.status, 0);
    return child;
}

// The report folders in the queue (which the first report makes).
int report_folders(const fs::path& queue) {
    int n = 0;
    // directory_iterator throws on a missing folder, and a child that reported nothing may never
    // have made the queue.
    if (!fs::exists(queue)) return 0;
    for (const auto& entry : fs::directory_iterator(queue)) {
        // EXPECT and not ASSERT, which cannot be used in a function that returns a value. A
        // misnamed entry therefore fails the test and is still counted.
        EXPECT_TRUE(entry.path().filename().string().starts_with("AppCrash_Velmora-Viewer_")) << entry.path();
        EXPECT_TRUE(fs::is_regular_file(entry.path() / "Report.wer")) << entry.path();
        ++n;
    }
    return n;
}

const std::vector<std::string> kNames = {"Velmora-Viewer"};

TEST(FatalSignals, RealFaultsLeaveTheSystemsReport) {
    // `body` is a plain function pointer, so the lambdas in the table cannot capture anything.
    struct Case {
        std::string_view name;
        void (*body)();
        int signal;
        std::string_view code;
        std::string_view module;  // the start of the faulting module's name
    };
    // abort() raises its signal from within the C library, hence "libc" as its module; the other
    // two fault in the test program's own code.
    const Case cases[] = {
        {"null pointer", [] { write_through_null(); }, SIGSEGV, "0xc0000005", "velmora_platform_tests"},
        {"abort", [] { std::abort(); }, SIGABRT, "0xc0000409", "libc"},
        {"illegal instruction", [] { __builtin_trap(); }, SIGILL, "0xc000001d", "velmora_platform_tests"},
    };
    // Skipped cases are gathered because GTEST_SKIP returns from the test at once and would drop
    // the cases after it.
    std::string skipped;
    for (const Case& c : cases) {
        // A new folder for each case, so that the counts of exactly one report do not include an
        // earlier case's.
        test::TempDir dir;
        const fs::path queue = dir / "WER/ReportQueue";
        const Child child = run_child(queue, c.signal, c.body);
        if (child.skipped()) {
            skipped += std::string(skipped.empty() ? "" : ", ") + std::string(c.name);
            continue;
        }
        // The child must still die of the signal itself: a handler that wrote its report and then
        // exited normally would fail here.
        ASSERT_TRUE(WIFSIGNALED(child.status)) << c.name << ": " << child.status;
        EXPECT_EQ(WTERMSIG(child.status), c.signal) << c.name;
        ASSERT_EQ(report_folders(queue), 1) << c.name;

        test::MemoryKeyStore keys;
        const fs::path folder = dir / "reports";
        EXPECT_EQ(crash_report::collect_os_reports(keys, folder, "viewer", kNames, {queue}), 1u) << c.name;
        // The same queue and store again: a report already collected is not stored a second time.
        EXPECT_EQ(crash_report::collect_os_reports(keys, folder, "viewer", kNames, {queue}), 0u) << c.name;
        const auto stored = crash_report::load_pending_reports(keys, folder);
        ASSERT_EQ(stored.size(), 1u) << c.name;
        const crash_report::CrashSummary& s = stored[0].summary;
        EXPECT_EQ(s.kind, "windows-error-report") << c.name;
        EXPECT_EQ(s.version, "0.49.4") << c.name;
        EXPECT_EQ(s.exception, c.code) << c.name;
        ASSERT_TRUE(s.module) << c.name;
        // Only the start is compared, as the library's file name goes on after "libc", for example
        // with ".so.6".
        EXPECT_TRUE(s.module->starts_with(c.module)) << c.name << ": " << *s.module;
        // For the null pointer this reads "APPCRASH 0xc0000005 in " followed by the module name
        // just checked.
        EXPECT_EQ(s.message, "APPCRASH " + std::string(c.code) + " in " + *s.module) << c.name;
        ASSERT_TRUE(s.location) << c.name;
        // The offset itself changes with every build, so only its form is checked.
        EXPECT_TRUE(s.location->starts_with("+0x")) << c.name;
    }
    if (!skipped.empty()) GTEST_SKIP() << kSkipReason << ": " << skipped;
}

TEST(FatalSignals, AKilledProcessLeavesNoReport) {
    test::TempDir dir;
    const fs::path queue = dir / "WER/ReportQueue";
    // SIGKILL cannot be caught, so no handler gets to run. SIGABRT is named only because run_child
    // needs some signal to ask about.
    const Child child = run_child(queue, SIGABRT, [] { ::kill(::getpid(), SIGKILL); });
    if (child.skipped()) GTEST_SKIP() << kSkipReason;
    ASSERT_TRUE(WIFSIGNALED(child.status));
    EXPECT_EQ(WTERMSIG(child.status), SIGKILL);
    EXPECT_EQ(report_folders(queue), 0);
}

TEST(FatalSignals, FaultsWhileOneIsHandledEndTheProcessWithOneReport) {
    test::TempDir dir;
    const fs::path queue = dir / "WER/ReportQueue";
    const Child child = run_child(queue, SIGSEGV, [] {
        // The barrier holds all four threads until the last has arrived, so that their faults come
        // as close together as possible.
        std::barrier start(4);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([&] {
            start.arrive_and_wait();
            write_through_null();
        });
        // Keeps the body waiting until a fault ends the process. Destroying a joinable thread
        // would call std::terminate, and the child could then die of SIGABRT instead of SIGSEGV.
        for (auto& t : threads) t.join();
    });
    if (child.skipped()) GTEST_SKIP() << kSkipReason;
    ASSERT_TRUE(WIFSIGNALED(child.status));
    EXPECT_EQ(WTERMSIG(child.status), SIGSEGV);
    // The first fault writes; the others wait for it and then take the default action.
    EXPECT_EQ(report_folders(queue), 1);
}

[[noreturn]] void previous_terminate() { std::abort(); }

TEST(FatalSignals, AFaultTheHookRecordedLeavesNoSecondReport) {
    test::TempDir dir;
    const fs::path queue = dir / "WER/ReportQueue";
    test::MemoryKeyStore keys;
    const fs::path folder = dir / "reports";
    const Child child = run_child(queue, SIGABRT, [&] {
        // Set before the hook is installed, so that it is the handler the hook finds in place. Its
        // abort() raises SIGABRT while the fatal-signal handler is active, which is where a second
        // report could arise.
        std::set_terminate(previous_terminate);
        crash_report::install_panic_hook("viewer", "0.49.4", folder, keys);
        std::terminate();
    });
    if (child.skipped()) GTEST_SKIP() << kSkipReason;
    ASSERT_TRUE(WIFSIGNALED(child.status));
    EXPECT_EQ(WTERMSIG(child.status), SIGABRT);
    // The child died of a signal the handler covers, yet the queue stays empty; the one report is
    // in the store, with the kind "panic".
    EXPECT_EQ(report_folders(queue), 0);
    const auto stored = crash_report::load_pending_reports(keys, folder);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].summary.kind, "panic");
}

// The codes come without the "0x" that the stored reports show. SIGFPE needs the second argument
// to tell division by zero from overflow, and a signal without a code gives an empty string, not
// null.
TEST(FatalSignals, ExceptionCodes) {
    EXPECT_STREQ(exception_code(SIGSEGV, SEGV_MAPERR), "c0000005");
    EXPECT_STREQ(exception_code(SIGFPE, FPE_INTDIV), "c0000094");
    EXPECT_STREQ(exception_code(SIGFPE, FPE_INTOVF), "c0000095");
    EXPECT_STREQ(exception_code(SIGTRAP, 0), "80000003");
    EXPECT_STREQ(exception_code(SIGKILL, 0), "");
}

}  // namespace
}  // namespace velmora::platform
