// Tool arguments: the reader's refusals and each tool's rules in order; the
// run-as account forms; the processes that may never be ended.

#include "engine/commands/tool_arguments.hpp"

#include <gtest/gtest.h>

#include "engine/commands/run_as_account.hpp"
#include "engine/commands/text_rules.hpp"
#include "support/text.hpp"

namespace velmora::commands {
namespace {

using testing_support::repeat;

template <class T>
std::string outcome(const Result<T>& r) {
    return r ? "ok" : r.error().message();
}

struct Case {
    CommandTool tool;
    std::string text;
    std::string expected;
};

TEST(ToolArguments, RulesOfEachTool) {
    using enum CommandTool;
    const std::string end = R"("pid":5,"startTime":"133000","name":"app.exe")";
    const std::vector<Case> cases = {
        {processes, "{}", "ok"},
        {processes, R"({"pid":null})", "ok"},
        {processes, R"({"pid":5})", "A list takes no arguments"},
        {services, R"({"name":"x"})", "A list takes no arguments"},
        {shell_history, R"({"organisation":""})", "The shell history takes no arguments"},
        {end_process, "{" + end + "}", "ok"},
        {end_process, R"({"pid":5,"startTime":"1"})", "End task needs the process's id, start time and name"},
        {end_process, R"({"pid":5,"startTime":"1","organisation":"x"})",
         "End task needs the process's id, start time and name"},
        {end_process, "{" + end + R"(,"organisation":"x"})",
         "End task takes the process's id, start time and name only"},
        {end_process, R"({"pid":4,"startTime":"1","name":"x"})", "The system processes cannot be ended"},
        {end_process, R"({"pid":0,"startTime":"1","name":"x"})", "The system processes cannot be ended"},
        {end_process, R"({"pid":4294967296,"startTime":"1","name":"x"})", "The system processes cannot be ended"},
        {end_process, R"({"pid":5,"startTime":")" + repeat("1", 65) + R"(","name":"x"})", "Invalid process"},
        {end_process, R"({"pid":5,"startTime":"1","name":")" + repeat("n", 260) + "\"}", "ok"},
        {end_process, R"({"pid":5,"startTime":"1","name":"a\tb"})", "Invalid process"},
        {end_process, R"({"pid":5,"startTime":" ","name":"x"})", "Invalid process"},
        {service_stop, R"({"name":")" + repeat("s", 256) + "\"}", "ok"},
        {service_stop, R"({"name":")" + repeat("s", 257) + "\"}", "Invalid service name"},
        {service_start, R"({"name":"a:b"})", "Invalid service name"},
        {service_start, R"({"name":""})", "Invalid service name"},
        {service_restart, R"({"name":"Spooler $1-._"})", "ok"},
        {service_restart, R"({})", "A service tool needs the service's name"},
        {service_restart, R"({"name":"x","pid":1})", "A service tool takes a name only"},
        {show_fix_steps, R"({"permissions":["accessibility","accessibility"],"organisation":"IT"})", "ok"},
        {show_fix_steps, R"({"permissions":["accessibility"]})",
         "Send fix steps needs its permissions and the organisation sending them"},
        {show_fix_steps, R"({"permissions":["accessibility"],"organisation":"IT","name":"x"})",
         "Send fix steps takes permissions and an organisation only"},
        {show_fix_steps, R"({"permissions":[],"organisation":"IT"})", "Send fix steps needs 1 or 2 permissions"},
        {show_fix_steps, R"({"permissions":["a","b","c"],"organisation":"IT"})",
         "Send fix steps needs 1 or 2 permissions"},
        {show_fix_steps, R"({"permissions":["ScreenRecording"],"organisation":"IT"})", "Invalid fix-steps permission"},
        {show_fix_steps, R"({"permissions":["screenRecording"],"organisation":""})", "ok"},
        {show_fix_steps, R"({"permissions":["screenRecording"],"organisation":"   "})",
         "Invalid fix-steps organisation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(outcome(parse_tool_arguments(c.tool, c.text)), c.expected);
    }
}

TEST(ToolArguments, ReaderRefusals) {
    using enum CommandTool;
    EXPECT_TRUE(outcome(parse_tool_arguments(processes, R"({"foo":1})"))
                    .starts_with("unknown field `foo`, expected one of `pid`, `startTime`, `name`, `permissions`, "
                                 "`organisation`"));
    EXPECT_TRUE(outcome(parse_tool_arguments(processes, R"({"pid":1,"pid":2})")).starts_with("duplicate field `pid`"));
    EXPECT_TRUE(outcome(parse_tool_arguments(end_process, R"({"pid":-1})")).starts_with("invalid value"));
    EXPECT_TRUE(outcome(parse_tool_arguments(end_process, R"({"pid":1.5})")).starts_with("invalid type"));
    EXPECT_TRUE(outcome(parse_tool_arguments(processes, "{} {}")).starts_with("trailing characters"));
    EXPECT_EQ(outcome(parse_tool_arguments(processes, " {}\n")), "ok");
    // The array form, in declaration order.
    auto fix = parse_tool_arguments(show_fix_steps, R"([null,null,null,["accessibility","screenRecording"],"IT"])");
    ASSERT_TRUE(fix) << fix.error().message();
    const auto& steps = std::get<FixStepsTool>(*fix);
    EXPECT_EQ(steps.permissions,
              (std::vector{FixStepsPermission::accessibility, FixStepsPermission::screen_recording}));
}

TEST(RunAsAccount, BothForms) {
    const std::string key = repeat("0f", 32);
    struct Row {
        AccountForm form;
        std::string text;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {AccountForm::numeric, "0", "Root is not a signed-in person; run it as root"},
        {AccountForm::numeric, "4294967295", "ok"},
        {AccountForm::numeric, "4294967296", "number too large to fit in target type"},
        {AccountForm::numeric, "+5", "Invalid account"},
        {AccountForm::numeric, "05x", "Invalid account"},
        {AccountForm::numeric, "", "Invalid account"},
        {AccountForm::numeric, "12345678901", "Invalid account"},
        {AccountForm::session, "1:" + key, "ok"},
        {AccountForm::session, "1:" + key.substr(0, 63), "Invalid account"},
        {AccountForm::session, "1:" + key.substr(0, 63) + "F", "Invalid account"},
        {AccountForm::session, "0:" + key, "Invalid account"},
        {AccountForm::session, key, "Invalid account"},
        {AccountForm::session, ":" + key, "Invalid account"},
        {AccountForm::session, "4294967296:" + key, "number too large to fit in target type"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(outcome(parse_account(r.form, r.text)), r.expected);
    }
    EXPECT_EQ(*parse_account(AccountForm::session, "7:" + key), (RunAsAccount{7, key}));

    const std::string gone = "The person this run was for is no longer signed in to this PC";
    EXPECT_EQ(outcome(check_run_as_account("7:" + key, {7, key})), "ok");
    EXPECT_EQ(outcome(check_run_as_account("7:" + key, {7, repeat("1", 64)})), gone);
    EXPECT_EQ(outcome(check_run_as_account("7:" + key, {7, std::nullopt})), gone);
    EXPECT_EQ(outcome(check_run_as_account("7:" + key, {8, key})), gone);
    EXPECT_EQ(outcome(check_run_as_account("7", {7, key})), "Invalid account");
}

TEST(CriticalProcess, NamesThatMayNeverBeEnded) {
    for (const char* name : {"LSASS.EXE", " winlogon ", "services", "smss.exe", "csrss", "WinInit.Exe"}) {
        EXPECT_TRUE(is_critical_process(name)) << name;
    }
    for (const char* name : {"lsass.exe.bak", "svchost.exe", "smss.ex", ".exe", "", "exe"}) {
        EXPECT_FALSE(is_critical_process(name)) << name;
    }
}

TEST(TextRules, BlankLengthAndControlCharacters) {
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank(" \t\u3000\u00A0"));
    EXPECT_FALSE(is_blank(" a "));
    EXPECT_TRUE(is_plain_text(repeat("é", 64), 64));
    EXPECT_FALSE(is_plain_text(repeat("é", 65), 64));
    EXPECT_FALSE(is_plain_text("a\x7F", 64));
    EXPECT_FALSE(is_plain_text("a\u0085", 64));
    EXPECT_FALSE(is_plain_text("\xFF", 64));
}

}  // namespace
}  // namespace velmora::commands
