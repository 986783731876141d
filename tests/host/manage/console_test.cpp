// Console command runs: the command lines, the output decoding and pieces, and real runs of
// the System folder's cmd.exe and powershell.exe stand-ins in kill-on-close jobs.

#include "host/manage/console.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "engine/core/utf8.hpp"
#include "engine/paths/paths.hpp"
#include "platform/os/process.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "tests/host/manage/console_stand_ins.hpp"
#include "tests/platform/support/jobs.hpp"

namespace velmora::manage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ConsoleCommandLine, TheWindowsCommandLinesOfBothShells) {
    test::TempDir dir;
    paths::ScopedRoots roots(dir.path());
    auto ps = console_command_line(Shell::power_shell, "Get-Item \"C:\\a b\\\"\nx");
    ASSERT_TRUE(ps);
    EXPECT_EQ(ps->child.program, paths::system_folder() / "WindowsPowerShell" / "v1.0" / "powershell.exe");
    EXPECT_EQ(ps->command_line,
              "-NoLogo -NoProfile -NonInteractive -InputFormat None -OutputFormat Text -Command "
              "\"Get-Item \\\"C:\\a b\\\\\\\"\nx\"");
    EXPECT_EQ(process::split_command_line(ps->command_line), ps->child.arguments);
    EXPECT_EQ(ps->child.arguments.back(), "Get-Item \"C:\\a b\\\"\nx");
    EXPECT_EQ(ps->child.working_folder, paths::system_folder());

    auto cmd = console_command_line(Shell::cmd, "dir \"C:\\Program Files\" & echo %PATH%");
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->child.program, paths::system_folder() / "cmd.exe");
    EXPECT_EQ(cmd->command_line, "/d /s /c \"dir \"C:\\Program Files\" & echo %PATH%\"");
    EXPECT_EQ(cmd->child.arguments.back(), "dir \"C:\\Program Files\" & echo %PATH%");
    for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
        auto refused = console_command_line(Shell::cmd, bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "A Command Prompt command is one line");
    }
}

std::string decode_all(unsigned page, const std::vector<std::string>& pieces) {
    OutputDecoder d(page);
    std::string out;
    for (const std::string& p : pieces) out += decode_console_output(d, p);
    return out + finish_console_output(d);
}

TEST(ConsoleOutputDecoder, Utf8UntilAByteIsNotThenTheCodePage) {
    EXPECT_EQ(decode_all(437, {"plain ", "caf\xC3", "\xA9 \xE2\x82", "\xAC"}), "plain café €");
    // 0x82 is not UTF-8: from that piece on CP437, where it is "é" and 0xC3 is "├".
    EXPECT_EQ(decode_all(437, {"ok ", "\x82t\xC3", "\xA9"}), "ok ét├⌐");
    // A Shift-JIS character cut between two reads ("日" is 93 FA) is decoded whole.
    EXPECT_EQ(decode_all(932, {"\x82\xA0", "x\x93", "\xFA"}), "あx日");
    // A lead byte left at the end of the stream decodes as what the page makes of it alone.
    std::size_t scalars = 0;
    EXPECT_TRUE(utf8::count(decode_all(932, {"\x82\xA0\x93"}), scalars));
    // An unfinished UTF-8 character at the very end is not valid: the code page decodes it.
    EXPECT_EQ(decode_all(437, {"a\xC3"}), "a├");
    EXPECT_EQ(decode_code_page(437, ""), "");
    EXPECT_EQ(decode_code_page(65000 + 999, "a\xFF"), "a\xEF\xBF\xBD");
    // glibc's CP949 refuses A2 E8 after taking both bytes in: one U+FFFD, and nothing read past the end.
    EXPECT_EQ(decode_code_page(949, "a\xA2\xE8"), "a\xEF\xBF\xBD");
}

TEST(ConsoleOutputPieces, NeverSplitACharacterAndStopAtTheText) {
    ConsoleOutput out;
    out.text = std::string(32767, 'a') + "\xE2\x82\xAC" + "tail";
    out.finished = true;
    OutputChunk first = output_chunk(out, 0);
    EXPECT_EQ(first.next, 32767u);
    OutputChunk second = output_chunk(out, first.next);
    EXPECT_EQ(second.text, "\xE2\x82\xAC" "tail");
    EXPECT_EQ(second.next, out.text.size());
    OutputChunk beyond = output_chunk(out, 1'000'000);
    EXPECT_EQ(beyond.text, "");
    EXPECT_EQ(beyond.next, out.text.size());
    // While the run goes on, a character still arriving waits for its last byte.
    ConsoleOutput running;
    running.text = "ab\xE2\x82";
    EXPECT_EQ(output_chunk(running, 0).next, 2u);

    ConsoleOutput full;
    append_console_output(full, std::string(600 * 1024, 'x'));
    append_console_output(full, std::string(600 * 1024, 'y'));
    EXPECT_EQ(full.text.size(), kConsoleOutputBytes);
    EXPECT_TRUE(full.truncated);
}

TEST(ConsoleRunIds, DecimalThirtyTwoBitNumbers) {
    EXPECT_EQ(parse_run_id("7"), 7u);
    EXPECT_EQ(parse_run_id("+7"), 7u);
    EXPECT_EQ(parse_run_id("4294967295"), 4294967295u);
    for (const char* bad : {"", "+", "4294967296", "7a", "-1", " 7"}) {
        auto r = parse_run_id(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "Unknown command run");
        EXPECT_NE(r.error().cause(), nullptr);
    }
}

class RecordingLog final : public audit::EventLog {
public:
    Status write(const audit::EventRecord& event) override {
        if (failing) return fail("The event log is full");
        written.emplace_back(event.message);
        return {};
    }
    bool failing = false;
    std::vector<std::string> written;
};

class ConsoleCommandRuns : public ::testing::Test {
protected:
    void SetUp() override {
        VELMORA_REQUIRE_JOBS();
        test::write_console_stand_ins(paths::system_folder());
    }
    // Every run's job, and with it its cgroup, is gone once its run is finished and dropped, even
    // in a process that exits straight after.
    void TearDown() override {
        if (IsSkipped()) return;
        std::lock_guard lock(state.console.lock);
        for (auto& [id, run] : state.console.runs) {
            ConsoleOutput& output = *run.output;
            EXPECT_TRUE(test::eventually(20s, [&] {
                std::lock_guard done(output.lock);
                return output.finished;
            })) << "run " << id;
        }
        state.console.runs.clear();
        EXPECT_EQ(testing::own_job_leaves(), std::vector<fs::path>{});
    }
    std::string start(Shell shell, const std::string& text, std::uint32_t timeout = 60) {
        auto r = command_start(state, shell, text, timeout, settings);
        if (!r) return "error: " + r.error().message();
        return *r->find("runId")->as_string();
    }
    json::Value output(const std::string& id, std::uint32_t offset = 0) {
        auto r = command_output(state, id, offset);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : json::Value();
    }
    // The run's output once it is done (ten seconds at most).
    json::Value finished(const std::string& id) {
        for (int i = 0; i < 200; ++i) {
            json::Value o = output(id);
            if (o.find("done") != nullptr && *o.find("done")->as_bool()) return o;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "run " << id << " did not finish";
        return output(id);
    }
    static std::string text(const json::Value& o) { return *o.find("text")->as_string(); }
    static std::string field(const json::Value& o, const char* key) { return json::to_text(*o.find(key)); }

    test::TempDir dir_;
    paths::ScopedRoots roots_{dir_.path()};
    ManageState state{0};
    RecordingLog log;
    ConsoleSettings settings{log, 437};
};

TEST_F(ConsoleCommandRuns, OutputOfBothShellsWithItsExitCode) {
    const std::string id = start(Shell::cmd, "printf 'caf\\303\\251\\n'; echo err >&2; exit 3");
    EXPECT_EQ(id, "1");
    const json::Value done = finished(id);
    EXPECT_TRUE(text(done) == "café\nerr\n" || text(done) == "err\ncafé\n") << text(done);
    EXPECT_EQ(field(done, "exitCode"), "3");
    EXPECT_EQ(field(done, "timedOut"), "false");
    EXPECT_EQ(field(done, "more"), "false");
    const std::string ps = start(Shell::power_shell, "echo one\necho two");
    EXPECT_EQ(ps, "2");
    EXPECT_EQ(text(finished(ps)), "one\ntwo\n");
    // Not UTF-8: the rest is the OEM code page.
    const std::string oem = start(Shell::cmd, "printf 'x\\202y'");
    EXPECT_EQ(text(finished(oem)), "xéy");
}

TEST_F(ConsoleCommandRuns, FourRunAtOnceAndAFifthIsRefused) {
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(start(Shell::cmd, "sleep 30"));
    EXPECT_EQ(start(Shell::cmd, "true"), "error: 4 commands are already running; wait or cancel one");
    for (const std::string& id : ids) {
        auto c = command_cancel(state, id);
        ASSERT_TRUE(c);
        EXPECT_EQ(json::to_text(*c), R"({"cancelled":true})");
    }
    for (const std::string& id : ids) {
        const json::Value o = finished(id);
        EXPECT_EQ(field(o, "cancelled"), "true");
        EXPECT_EQ(field(o, "exitCode"), "1");
    }
    // A cancel of a finished run changes nothing.
    ASSERT_TRUE(command_cancel(state, ids[0]));
    const std::string next = start(Shell::cmd, "true");
    EXPECT_EQ(field(finished(next), "cancelled"), "false");
    ASSERT_TRUE(command_cancel(state, next));
    EXPECT_EQ(field(output(next), "cancelled"), "false");
}

TEST_F(ConsoleCommandRuns, TheNinthRunPrunesTheLowestFinishedOne) {
    for (int i = 1; i <= 8; ++i) {
        const std::string id = start(Shell::cmd, "true");
        ASSERT_EQ(id, std::to_string(i));
        finished(id);
    }
    EXPECT_EQ(start(Shell::cmd, "true"), "9");
    auto pruned = command_output(state, "1", 0);
    ASSERT_FALSE(pruned);
    EXPECT_EQ(pruned.error().message(), "Unknown command run");
    EXPECT_TRUE(command_output(state, "2", 0));
    EXPECT_EQ(state.console.runs.size(), 8u);
    EXPECT_EQ(command_output(state, "x", 0).error().message(), "Unknown command run");
}

TEST_F(ConsoleCommandRuns, OutputPastOneMebibyteIsTruncated) {
    const std::string id = start(Shell::cmd, "head -c 2000000 /dev/zero | tr '\\000' a");
    const json::Value done = finished(id);
    EXPECT_EQ(field(done, "truncated"), "true");
    EXPECT_EQ(text(done).size(), kOutputChunkBytes);
    EXPECT_EQ(field(done, "more"), "true");
    const json::Value last = output(id, kConsoleOutputBytes - 10);
    EXPECT_EQ(text(last), std::string(10, 'a'));
    EXPECT_EQ(field(last, "more"), "false");
}

TEST_F(ConsoleCommandRuns, ACancelEndsTheCommandAndWhatItStarted) {
    const fs::path pid_file = dir_ / "grandchild";
    const std::string id = start(Shell::cmd, "sleep 1000 & echo $! > " + pid_file.string() + "; wait");
    const pid_t grandchild = testing::wait_for_pid(pid_file);
    ASSERT_GT(grandchild, 0);
    ASSERT_TRUE(command_cancel(state, id));
    const json::Value done = finished(id);
    EXPECT_EQ(field(done, "cancelled"), "true");
    EXPECT_FALSE(os::process_is_running(static_cast<std::uint32_t>(grandchild), std::nullopt));
}

TEST_F(ConsoleCommandRuns, ARunPastItsTimeLimitEndsTimedOutWithExitOneAndKeepsItsOutput) {
    const fs::path pid_file = dir_ / "grandchild";
    const std::string id =
        start(Shell::cmd, "echo before; sleep 1000 & echo $! > " + pid_file.string() + "; wait", 1);
    const pid_t grandchild = testing::wait_for_pid(pid_file);
    ASSERT_GT(grandchild, 0);
    const json::Value done = finished(id);
    EXPECT_EQ(field(done, "timedOut"), "true");
    EXPECT_EQ(field(done, "exitCode"), "1");
    EXPECT_EQ(text(done), "before\n");
    EXPECT_FALSE(os::process_is_running(static_cast<std::uint32_t>(grandchild), std::nullopt));
}

TEST_F(ConsoleCommandRuns, ALongCommandIsWrittenToTheEventLogFirst) {
    const std::string short_text = "echo " + std::string(475, 'a');  // 480 characters
    finished(start(Shell::cmd, short_text));
    EXPECT_TRUE(log.written.empty());
    const std::string long_text = "echo " + std::string(476, 'a');
    finished(start(Shell::cmd, long_text));
    ASSERT_EQ(log.written.size(), 1u);
    EXPECT_EQ(log.written[0], "Velmora console command run as SYSTEM: " + long_text);

    log.failing = true;
    const fs::path marker = dir_ / "ran";
    EXPECT_EQ(start(Shell::cmd, "touch " + marker.string() + " #" + std::string(480, 'b')),
              "error: The event log is full");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(state.console.last_id, 2u);
}

}  // namespace
}  // namespace velmora::manage
