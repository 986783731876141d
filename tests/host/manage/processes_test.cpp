// The process list and the ending of a process, on real processes.

#include "host/manage/processes.hpp"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/core/utf8.hpp"
#include "engine/process/child.hpp"
#include "platform/os/process.hpp"

namespace velmora::manage {
namespace {

process::Process start(std::vector<std::string> argv, std::optional<process::Child::Credentials> as = {}) {
    process::Child child;
    child.program = argv.front();
    child.arguments.assign(argv.begin() + 1, argv.end());
    child.credentials = std::move(as);
    auto p = process::Process::start(child);
    if (!p) throw std::runtime_error(p.error().chain());
    return std::move(*p);
}

const json::Value& at(const json::Value& row, std::string_view key) {
    static const json::Value none;
    const json::Value* v = row.find(key);
    return v != nullptr ? *v : none;
}
std::uint64_t number(const json::Value& row, std::string_view key) { return at(row, key).as_u64().value_or(0); }
std::string text(const json::Value& row, std::string_view key) {
    const std::string* s = at(row, key).as_string();
    return s != nullptr ? *s : "<not a text>";
}
double share(const json::Value& row) {
    const json::Number* n = at(row, "cpu").as_number();
    return n != nullptr && n->kind == json::Number::Kind::Float ? n->f : -1.0;
}

const json::Value* row_of(const std::vector<json::Value>& rows, pid_t pid) {
    for (const json::Value& row : rows)
        if (number(row, "pid") == static_cast<std::uint64_t>(pid)) return &row;
    return nullptr;
}

std::string own_account() {
    const passwd* p = ::getpwuid(::getuid());
    return p != nullptr ? p->pw_name : "";
}

TEST(ManageProcesses, ListsChildrenWithOwnerMemoryStartTimeAndCpuShare) {
    process::Process spinner = start({"/bin/sh", "-c", "while :; do :; done"});
    process::Process sleeper = start({"/bin/sleep", "30"});
    auto rows = collect_processes();
    ASSERT_TRUE(rows) << rows.error().chain();

    const json::Value* spin = row_of(*rows, spinner.pid());
    const json::Value* idle = row_of(*rows, sleeper.pid());
    ASSERT_NE(spin, nullptr);
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(text(*idle, "name"), "sleep");
    EXPECT_EQ(number(*idle, "parent"), static_cast<std::uint64_t>(::getpid()));
    EXPECT_EQ(text(*idle, "user"), own_account());
    EXPECT_GT(number(*idle, "memory"), 0u);
    EXPECT_EQ(share(*idle), 0.0);
    EXPECT_GT(share(*spin), 0.0);
    EXPECT_EQ(text(*idle, "startTime"), *process_start_time(static_cast<std::uint32_t>(sleeper.pid())));
    // After 1601 and after 2020, written without leading zeros.
    EXPECT_GT(std::stoull(text(*idle, "startTime")), 132223104000000000ULL);

    // Sorted by lower-cased name, then pid.
    for (std::size_t i = 1; i < rows->size(); ++i) {
        const std::string a = text((*rows)[i - 1], "name");
        const std::string b = text((*rows)[i], "name");
        ASSERT_LE(utf8::lowered(a), utf8::lowered(b));
        if (utf8::lowered(a) == utf8::lowered(b)) {
            EXPECT_LT(number((*rows)[i - 1], "pid"), number((*rows)[i], "pid"));
        }
    }
}

TEST(ManageProcesses, AProcessOfAnotherAccountIsListedWithItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another account needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    process::Process other = start({"/bin/sleep", "30"}, process::Child::Credentials{nobody->pw_uid, nobody->pw_gid, {}});
    auto rows = collect_processes();
    ASSERT_TRUE(rows) << rows.error().chain();
    const json::Value* row = row_of(*rows, other.pid());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(text(*row, "user"), "nobody");
}

TEST(ManageProcesses, EndsAChildAndRefusesWhatMustKeepRunning) {
    process::Process child = start({"/bin/sleep", "30"});
    const auto pid = static_cast<std::uint32_t>(child.pid());
    const GoAheadCheck go = always_go_ahead;

    struct Refusal {
        std::uint32_t pid;
        std::string name;
        std::string want;
    };
    const std::vector<Refusal> refusals{
        {static_cast<std::uint32_t>(::getpid()), "velmora_host_tests",
         "This is the Velmora service; end the session instead"},
        {0, "x", "Windows cannot keep running without this process; it was not ended"},
        {4, "x", "Windows cannot keep running without this process; it was not ended"},
        {1, "INIT", "Windows cannot keep running without INIT; it was not ended"},
        {pid, "sleeper", "Process " + std::to_string(pid) + " is now a different program; refresh the list"},
    };
    for (const Refusal& r : refusals) {
        auto answer = end_process(r.pid, r.name, std::nullopt, go);
        ASSERT_FALSE(answer) << r.pid;
        EXPECT_EQ(answer.error().message(), r.want);
    }
    // A start time that is not the running process's: the pid now names another program.
    auto stale = end_process(pid, "sleep", "1", go);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(), "Process " + std::to_string(pid) + " is now a different program; refresh the list");
    // The go-ahead check's refusal comes back as it is.
    auto held = end_process(pid, "sleep", std::nullopt, [] { return Status(fail("Stopped by the check")); });
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message(), "Stopped by the check");
    ASSERT_TRUE(os::process_is_running(pid, std::nullopt));

    // The name differs from the image's only in letter case; the listed start time is its own.
    auto ended = end_process(pid, "SLEEP", process_start_time(pid), go);
    ASSERT_TRUE(ended) << ended.error().chain();
    EXPECT_EQ(json::to_text(*ended), R"({"ended":true})");
    EXPECT_FALSE(os::process_is_running(pid, std::nullopt));
}

TEST(ManageProcesses, KernelThreadsAreRefused) {
    std::optional<std::uint32_t> kernel;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto text = os::read_proc_file(entry.path() / "stat");
        auto stat = text ? os::parse_proc_stat(*text) : std::nullopt;
        if (stat && (stat->flags & os::kKernelThreadFlag) != 0 && name != "4") {
            kernel = static_cast<std::uint32_t>(std::stoul(name));
            break;
        }
    }
    if (!kernel) GTEST_SKIP() << "no kernel thread is visible in this pid namespace";
    auto answer = end_process(*kernel, "kworker", std::nullopt, always_go_ahead);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "Windows cannot keep running without this process; it was not ended");
}

TEST(ManageProcesses, PagesComeFromTheCachedList) {
    ManageState state(0);
    auto first = process_list(state, "processes", 0);
    ASSERT_TRUE(first) << first.error().chain();
    const std::uint64_t total = number(*first, "total");
    ASSERT_GT(total, 0u);
    const auto later = process_list(state, "processes", static_cast<std::uint32_t>(total - 1));
    ASSERT_TRUE(later);
    EXPECT_EQ(number(*later, "total"), total);
    EXPECT_EQ(at(*later, "items").as_array()->size(), 1u);
}

TEST(ManageProcesses, ProcStatAndStatusReaders) {
    auto stat = os::parse_proc_stat("42 (a b) c) S 7 1 1 0 -1 2097216 0 0 0 0 15 25 0 0 20 0 1 0 12345 0 0\n");
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->command, "a b) c");
    EXPECT_EQ(stat->state, 'S');
    EXPECT_EQ(stat->parent, 7u);
    EXPECT_EQ(stat->flags, 2097216u);
    EXPECT_EQ(stat->user_ticks, 15u);
    EXPECT_EQ(stat->system_ticks, 25u);
    EXPECT_EQ(stat->start_ticks, 12345u);
    EXPECT_FALSE(os::parse_proc_stat("42 (x) S 7"));
    EXPECT_FALSE(os::parse_proc_stat("42 x S 7 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 9"));
    EXPECT_FALSE(os::parse_proc_stat("42 (x) S -7 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 9"));

    const os::ProcStatus s = os::parse_proc_status("Name:\tx\nUid:\t1000\t0\t0\t0\nVmRSS:\t   2048 kB\n");
    EXPECT_EQ(s.real_uid, 1000u);
    EXPECT_EQ(s.resident_bytes, 2048u * 1024);
    const os::ProcStatus kernel = os::parse_proc_status("Name:\tkworker\nUid:\t0\t0\t0\t0\n");
    EXPECT_FALSE(kernel.resident_bytes);
    EXPECT_FALSE(os::parse_proc_status("VmRSS:\t99999999999999999999 kB\n").resident_bytes);
}

}  // namespace
}  // namespace velmora::manage
