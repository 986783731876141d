// A script job's one run as the service, through the System folder's
// powershell.exe stand-in in a kill-on-close job: its answer, and the audit
// line without which nothing runs.

#include "host/commands/script_job.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/json/json.hpp"
#include "engine/paths/paths.hpp"
#include "support/recording_log.hpp"
#include "support/process.hpp"
#include "tests/host/manage/console_stand_ins.hpp"
#include "tests/platform/support/jobs.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

class ScriptJobRun : public ::testing::Test {
protected:
    void SetUp() override {
        VELMORA_REQUIRE_JOBS();
        test::write_console_stand_ins(paths::system_folder());
    }
    std::string answer(const std::string& text, std::uint32_t timeout = 60) {
        jobs::VerifiedRun run;
        run.offer.id = std::string(32, 'c');
        run.offer.shell = Shell::power_shell;
        run.offer.timeout = timeout;
        run.offer.requested_by = "Ana Example";
        run.statement.name = "Check";
        run.statement.sha256 = std::string(64, 'f');
        return json::to_text(run_script_job("host-1", run, text, settings));
    }

    test::TempDir dir_;
    paths::ScopedRoots roots_{dir_.path()};
    testing::RecordingLog log;
    manage::ConsoleSettings settings{log, 437};
};

TEST_F(ScriptJobRun, TheOutcomeTable) {
    struct Case {
        const char* name;
        std::string text;
        std::uint32_t timeout;
        std::string answer;
    };
    const Case cases[] = {
        {"ends with its code", "echo done; exit 255", 60,
         R"({"exitCode":255,"output":"done\n","state":"done","timedOut":false,"truncated":false})"},
        // Only the last 4096 bytes of the output travel.
        {"says too much", "head -c 5000 /dev/zero | tr '\\000' z", 60,
         R"({"exitCode":0,"output":")" + std::string(4096, 'z') + R"(","state":"done","timedOut":false,"truncated":true})"},
        // A script its limit ended ran: done, timed out, with what it printed before and the
        // code its end gave. Only a run that did not happen fails.
        {"outlives its limit", "echo started; sleep 30", 1,
         R"({"exitCode":1,"output":"started\n","state":"done","timedOut":true,"truncated":false})"},
    };
    for (const Case& c : cases) EXPECT_EQ(answer(c.text, c.timeout), c.answer) << c.name;
    EXPECT_EQ(log.lines.size(), 3u);
}

TEST_F(ScriptJobRun, NothingRunsWithoutItsAuditLine) {
    log.refuse = true;
    const fs::path marker = dir_.path() / "ran";
    EXPECT_EQ(answer("touch " + marker.string()),
              R"({"reason":"Windows audit failed: the event log is full","state":"failed"})");
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ScriptJobRun, ARefusedRunAnswersItsError) {
    EXPECT_EQ(answer("true", 601), R"({"reason":"Invalid timeout","state":"failed"})");
    EXPECT_EQ(answer("true", 0), R"({"reason":"Invalid timeout","state":"failed"})");
}

}  // namespace
}  // namespace velmora::commands
