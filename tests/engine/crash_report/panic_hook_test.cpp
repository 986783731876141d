// The crash hook: frame cleaning from backtrace texts, the once-a-second and
// once-a-minute rules on a manual clock, and real faults of child processes
// (an internal fault, an uncaught exception, std::terminate, a fault inside
// the hook) read back from the sealed store.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <thread>

#include "engine/core/internal_fault.hpp"
#include "engine/crash_report/panic_hook.hpp"
#include "engine/crash_report/store.hpp"
#include "support/memory_key_store.hpp"
#include "support/process.hpp"

// Out of line and exported, so the backtrace names them.
namespace velmora::faulty {
// Checks the hook at three depths: pure text cleaning, a recorder on a manual clock, and forked
// children that really fault. The recorder and the children write sealed reports to a temporary
// folder, and load_pending_reports reads them back with a key store that can open them. A child
// installs the hook over previous_handler, so exit code 42 shows that the fault was handed on
// after the hook ran. Breadcrumbs live outside the recorder and pass from one test to the next and
// into forked children, so most checks look at the end of the list.
[[gnu::noinline]] void reach_impossible_state() { velmora::internal_fault("impossible state"); }
[[gnu::noinline]] void throw_with_secret() { throw std::runtime_error("lost token=abc123 on the way"); }
}  // namespace velmora::faulty

namespace velmora::crash_report {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The leading run of machinery, numbers 0 to 5, is skipped up to the caller of internal_fault.
// After it a line counts as a frame only if digits, or nothing at all, stand before the first
// colon: "x8:" and the "at ..." source line fall out, ": velmora::unnumbered" stays.
TEST(BacktraceFrames, CleansAndSkipsTheMachinery) {
    const std::string text =
        "0: __interceptor_backtrace\n"
        "0: ___interceptor_backtrace\n"
        "1: velmora::crash_report::capture_backtrace\n"
        "2: velmora::crash_report::on_terminate\n"
        "3: __cxxabiv1::__terminate\r\n"
        "4: std::terminate\n"
        "5: velmora::internal_fault\n"
        "   6: velmora::session::decode_frame  \n"
        "      at /home/dev/velmora/engine/session/frames.cpp:12\n"
        "7: <impl>::poll\n"
        "x8: velmora::not_a_frame\n"
        "9: 0x55d0c0ffee00\n"
        ": velmora::unnumbered\n"
        "10: velmora::session::run::h0123456789abcdef\n"
        "11: main\n";
    // Padding is trimmed and the hash suffix of run is cut off. The names starting with "<" or
    // "0x" are dropped, so four of the fifteen lines remain.
    EXPECT_EQ(backtrace_frames(text),
              (std::vector<std::string>{"velmora::session::decode_frame", "velmora::unnumbered", "velmora::session::run",
                                        "main"}));
}

// Machinery is skipped before the limit is applied. If the two leading lines counted toward the
// forty, the last frame would be step37 instead of step39.
TEST(BacktraceFrames, KeepsTheFortyInnermost) {
    std::string text = "0: velmora::crash_report::record\n1: _Unwind_RaiseException\n";
    // Numbering goes on at i + 2 because the text already holds frames 0 and 1.
    for (int i = 0; i < 100; ++i) text += std::to_string(i + 2) + ": app::step" + std::to_string(i) + "\n";
    const auto frames = backtrace_frames(text);
    ASSERT_EQ(frames.size(), kMaxBacktraceFrames);
    EXPECT_EQ(frames.front(), "app::step0");
    EXPECT_EQ(frames.back(), "app::step39");
}

// Return type, template arguments, parameter list, the anonymous namespace and a trailing const
// all go. The parentheses of operator() are part of its name and stay, while the empty pair inside
// {lambda()#1} goes.
TEST(BacktraceFrames, PlainNamesOfDemangledSymbols) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"velmora::faulty::reach_impossible_state()", "velmora::faulty::reach_impossible_state"},
        {"void velmora::json::read<int>(std::basic_string_view<char, std::char_traits<char> >, int&)",
         "velmora::json::read"},
        {"velmora::crash_report::(anonymous namespace)::on_terminate()", "velmora::crash_report::on_terminate"},
        {"std::vector<int, std::allocator<int> >::push_back(int const&)", "std::vector::push_back"},
        {"velmora::Queue::size() const", "velmora::Queue::size"},
        {"velmora::run()::{lambda()#1}::operator()() const", "velmora::run::{lambda#1}::operator()"},
        {"main", "main"},
    };
    for (const auto& [demangled, plain] : cases) EXPECT_EQ(plain_symbol_name(demangled), plain) << demangled;
    // The frames of a real capture are numbered lines the cleaning reads.
    EXPECT_FALSE(backtrace_frames(capture_backtrace()).empty());
}

// Twenty-one pushes into twenty places drop b0. They also push out whatever earlier tests left
// behind, so the result does not depend on test order.
TEST(Breadcrumbs, KeepTheTwentyMostRecent) {
    static const char* const texts[] = {"b0",  "b1",  "b2",  "b3",  "b4",  "b5",  "b6",  "b7",  "b8",  "b9", "b10",
                                        "b11", "b12", "b13", "b14", "b15", "b16", "b17", "b18", "b19", "b20"};
    for (const char* t : texts) push_breadcrumb(t);
    const auto copy = try_copy_breadcrumbs();
    ASSERT_EQ(copy.size(), kMaxBreadcrumbs);
    EXPECT_EQ(copy.front(), "b1");
    EXPECT_EQ(copy.back(), "b20");
}

// The recorder is given the addresses of keys and clock, so those members must stay declared above
// it: they are built first and destroyed last.
struct Recording {
    test::TempDir dir;
    test::MemoryKeyStore keys;
    ManualClock clock;
    PanicRecorder recorder{PanicHookConfig{dir.path(), "viewer", "0.49.4", &keys, &clock}};

    // Stored reports by location, with their counts.
    std::map<std::string, std::uint32_t> counts() {
        // Two stored files with the same location would overwrite each other here rather than add
        // up; a count of 2 therefore means the store itself merged the reports.
        std::map<std::string, std::uint32_t> out;
        // Reading on the recorder's manual clock keeps the expiry check on the same time as the
        // stored reports.
        for (const auto& r : load_pending_reports(keys, dir.path(), clock))
            out[r.summary.location.value_or("")] = r.summary.count;
        return out;
    }
};

// A report within a second of the last recorded one is refused whatever its location. The minute
// rule looks at the location recorded last: in "A B A" the second a.cpp comes only 4 s after the
// first and is still recorded, because b.cpp came between.
TEST(PanicRecorder, OneReportASecondAndOneALocationAMinute) {
    struct Step {
        // Time since the start of the case, not since the step before.
        milliseconds at;
        std::string_view location;
        bool recorded;
    };
    struct Case {
        std::string_view name;
        std::vector<Step> steps;
        // Expected counts by location. A refused step adds nothing, so the same place 30 s apart
        // stays at 1.
        std::map<std::string, std::uint32_t> stored;
    };
    const std::vector<Case> cases = {
        {"A B A", {{seconds(0), "a.cpp:1:1", true}, {seconds(2), "b.cpp:2:1", true}, {seconds(4), "a.cpp:1:1", true}},
         {{"a.cpp:1:1", 2}, {"b.cpp:2:1", 1}}},
        {"same place 30 s apart", {{seconds(0), "a.cpp:1:1", true}, {seconds(30), "a.cpp:1:1", false}},
         {{"a.cpp:1:1", 1}}},
        {"same place 61 s apart", {{seconds(0), "a.cpp:1:1", true}, {seconds(61), "a.cpp:1:1", true}},
         {{"a.cpp:1:1", 2}}},
        {"half a second apart", {{seconds(0), "a.cpp:1:1", true}, {milliseconds(500), "b.cpp:2:1", false}},
         {{"a.cpp:1:1", 1}}},
        {"1.5 s apart", {{seconds(0), "a.cpp:1:1", true}, {milliseconds(1500), "b.cpp:2:1", true}},
         {{"a.cpp:1:1", 1}, {"b.cpp:2:1", 1}}},
    };
    for (const Case& c : cases) {
        // A new recorder and folder for each case, as the first step at 0 s must not meet the
        // limits of the case before.
        Recording r;
        milliseconds now{0};
        for (const Step& step : c.steps) {
            // The clock moves by differences: the steps at 0, 2 and 4 s advance it by 0, 2 and 2
            // s.
            r.clock.advance(step.at - now);
            now = step.at;
            EXPECT_EQ(r.recorder.record("boom", step.location, ""), step.recorded) << c.name << " at " << now.count();
        }
        EXPECT_EQ(r.counts(), c.stored) << c.name;
    }
}

TEST(PanicRecorder, AReportOfTheStoredShape) {
    Recording r;
    // Pushed before the record, which copies the breadcrumbs as they stand at that moment.
    push_breadcrumb("opened-session-list");
    ASSERT_TRUE(r.recorder.record("bad state for 10.1.2.3", "engine/x.cpp:3:7", "0: velmora::x::f\n1: main\n"));
    const auto reports = load_pending_reports(r.keys, r.dir.path(), r.clock);
    ASSERT_EQ(reports.size(), 1u);
    const CrashSummary& s = reports[0].summary;
    EXPECT_EQ(s.program, "viewer");
    EXPECT_EQ(s.version, "0.49.4");
    EXPECT_EQ(s.channel, "release");
    // Written out rather than taken from build_os(), so this check holds on a 64-bit x86 Linux
    // build only.
    EXPECT_EQ(s.os, "linux-x86_64");
    EXPECT_EQ(s.kind, "panic");
    EXPECT_EQ(s.message, "bad state for <ip>");
    EXPECT_EQ(s.location, "engine/x.cpp:3:7");
    EXPECT_EQ(s.frames, (std::vector<std::string>{"velmora::x::f", "main"}));
    EXPECT_FALSE(s.exception);
    EXPECT_FALSE(s.module);
    ASSERT_FALSE(s.breadcrumbs.empty());
    // Only the last breadcrumb is certain, since earlier tests in the same process may have left
    // others.
    EXPECT_EQ(s.breadcrumbs.back(), "opened-session-list");
    EXPECT_EQ(s.count, 1u);
    // The clock was not advanced, so both times are the manual clock's starting value.
    EXPECT_EQ(s.first_seen, 1'700'000'000u);
    EXPECT_EQ(s.last_seen, 1'700'000'000u);
}

// The previously installed handler: ends the child with a code of its own.
[[noreturn]] void previous_handler() { ::_exit(42); }

// Runs `body` in a child with the hook installed over previous_handler; the child's wait status.
template <class F>
int in_child(const fs::path& folder, secure_store::KeyStore& keys, F body) {
    // The child works on a copy of the test's memory, the key store included. Only the folder on
    // disk and the wait status bring results back to the parent.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Must come before the installation: the hook passes a fault on to the handler it finds in
        // place.
        std::set_terminate(previous_handler);
        install_panic_hook("viewer", "0.49.4", folder, keys);
        // Comes after the installation, which leaves the "started" breadcrumb that a later check
        // expects just before this one.
        push_breadcrumb("child-last-step");
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// A child killed by a signal gives -1, which no exit code can equal, so it cannot be taken for 0
// or 42.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

TEST(PanicHook, AnInternalFaultOfAChildIsStoredAndHandedOn) {
    test::TempDir dir;
    test::MemoryKeyStore keys;
    const int status = in_child(dir.path(), keys, [] { faulty::reach_impossible_state(); });
    EXPECT_EQ(exit_code(status), 42);
    const auto reports = load_pending_reports(keys, dir.path());
    ASSERT_EQ(reports.size(), 1u);
    const CrashSummary& s = reports[0].summary;
    EXPECT_EQ(s.message, "impossible state");
    ASSERT_TRUE(s.location);
    // The location is that of the internal_fault call in this file. Only the file name is
    // compared, so the line may move.
    EXPECT_TRUE(s.location->find("panic_hook_test.cpp:") != std::string::npos) << *s.location;
    ASSERT_FALSE(s.frames.empty());
    // The innermost frame left after cleaning is the faulting function itself, which needs it kept
    // out of line.
    EXPECT_EQ(s.frames.front(), "velmora::faulty::reach_impossible_state");
    ASSERT_GE(s.breadcrumbs.size(), 2u);
    EXPECT_EQ(s.breadcrumbs[s.breadcrumbs.size() - 2], "started");
    EXPECT_EQ(s.breadcrumbs.back(), "child-last-step");
}

// An exception that leaves a thread's function ends in std::terminate. Thrown straight from the
// body, it could be caught by the test framework further up the child's stack. Only a
// std::exception has a text; the other two cases store "panic".
TEST(PanicHook, UncaughtExceptionsAndTerminateAreStoredScrubbed) {
    struct Case {
        std::string_view name;
        void (*body)();
        std::string_view message;
    };
    const Case cases[] = {
        {"an exception leaving a thread", [] { std::thread([] { faulty::throw_with_secret(); }).join(); },
         "lost token=<redacted> on the way"},
        {"std::terminate", [] { std::terminate(); }, "panic"},
        {"a thrown non-exception", [] { std::thread([] { throw 7; }).join(); }, "panic"},
    };
    // The last two cases give the same message and no location, so each case has its own folder to
    // keep its report apart.
    for (const Case& c : cases) {
        test::TempDir dir;
        test::MemoryKeyStore keys;
        EXPECT_EQ(exit_code(in_child(dir.path(), keys, c.body)), 42) << c.name;
        const auto reports = load_pending_reports(keys, dir.path());
        ASSERT_EQ(reports.size(), 1u) << c.name;
        EXPECT_EQ(reports[0].summary.message, c.message) << c.name;
        // A location comes with internal_fault alone; an exception or a bare terminate has none.
        EXPECT_FALSE(reports[0].summary.location) << c.name;
    }
}

// Keys that fault when the hook asks for them.
class FaultingKeys final : public secure_store::KeyStore {
public:
    Result<secure_store::Key> key(secure_store::Scope) override { internal_fault("key store fault"); }
    std::uint32_t account() const override { return 1000; }
};

// The first fault enters the hook, sealing the report asks for the key, and that faults again. The
// second fault must reach previous_handler instead of recording once more, hence exit code 42 and
// an empty folder.
TEST(PanicHook, AFaultInsideTheHookIsHandedOnUnrecorded) {
    test::TempDir dir;
    FaultingKeys keys;
    // A working key store for reading, because FaultingKeys would fault in the parent as well.
    test::MemoryKeyStore reader;
    EXPECT_EQ(exit_code(in_child(dir.path(), keys, [] { faulty::reach_impossible_state(); })), 42);
    EXPECT_TRUE(load_pending_reports(reader, dir.path()).empty());
}

}  // namespace
}  // namespace velmora::crash_report
