// A run's result body read from its outcome and output buffer, the outcomes the
// tools share, and the stop check of a tool run.

#include "host/commands/run_outcome.hpp"

#include <gtest/gtest.h>

#include "host/manage/stop_check.hpp"

namespace velmora::commands {
namespace {

using namespace std::chrono_literals;

std::string body_text(const RunOutcome& o, RunOutput* output = nullptr) {
    return json::to_text(run_result_body(o, output));
}

TEST(RunResultBody, GoldenWithAndWithoutABuffer) {
    RunOutcome failed;
    failed.state = "failed";
    failed.reason = "Exited with code -1";
    failed.reason_code = "other";
    failed.exit_code = signed_exit_code(0xFFFFFFFFu);
    failed.notify = true;
    EXPECT_EQ(body_text(failed),
              R"({"exitCode":-1,"finalBytes":0,"outputDropped":0,"reason":"Exited with code -1","reasonCode":"other",)"
              R"("state":"failed","timedOut":false,"toolResult":null})");

    RunOutcome done;
    done.state = "done";
    done.exit_code = 0;
    done.tool_result = json::Value(json::Object{{"ended", true}});
    EXPECT_EQ(body_text(done),
              R"({"exitCode":0,"finalBytes":0,"outputDropped":0,"reason":null,"reasonCode":null,)"
              R"("state":"done","timedOut":false,"toolResult":{"ended":true}})");
}

TEST(RunResultBody, CountsWhatTheServerNeverReceived) {
    RunOutput output;
    append_run_output(output, std::vector<std::uint8_t>(2097148, 'a'));
    append_run_output(output, std::vector<std::uint8_t>(10, 'b'));
    EXPECT_EQ(output.buffer.bytes.size(), 2097152u);
    EXPECT_EQ(output.buffer.dropped, 6u);
    output.buffer.sent = 1048576;                                     // what the stream delivered
    append_run_output(output, std::vector<std::uint8_t>(100, 'c'));  // only counted, after the gap
    const json::Value body = run_result_body(cancelled_outcome(), &output);
    EXPECT_EQ(body.find("finalBytes")->as_u64(), 1048576u);
    EXPECT_EQ(body.find("outputDropped")->as_u64(), (2097152u - 1048576u) + 6u + 100u);
}

TEST(RunOutcomes, CancelledOnThisPc) {
    EXPECT_EQ(body_text(cancelled_outcome()),
              R"({"exitCode":null,"finalBytes":0,"outputDropped":0,)"
              R"("reason":"Stopped on this PC: remote access was paused or the client's policy changed",)"
              R"("reasonCode":"cancelled","state":"cancelled","timedOut":false,"toolResult":null})");
}

std::vector<json::Value> rows_of(std::size_t count, std::size_t bytes) {
    // A JSON string of `bytes` bytes, quotes included.
    return std::vector<json::Value>(count, json::Value(std::string(bytes - 2, 'x')));
}

TEST(RunOutcomes, RowsWithinTheirLimits) {
    struct Case {
        const char* name;
        std::size_t count, bytes, kept;
        bool truncated;
    };
    const Case cases[] = {
        {"2,500 rows of 100 bytes", 2500, 100, 2000, true},
        {"1,000 rows of 1,500 bytes", 1000, 1500, 697, true},
        {"697 rows of 1,500 bytes", 697, 1500, 697, false},
        {"698 rows of 1,500 bytes", 698, 1500, 697, true},
        {"no rows", 0, 2, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunOutcome o = rows_outcome(rows_of(c.count, c.bytes));
        EXPECT_EQ(o.state, "done");
        EXPECT_FALSE(o.reason || o.reason_code || o.exit_code || o.timed_out || o.notify);
        ASSERT_TRUE(o.tool_result);
        EXPECT_EQ(o.tool_result->find("rows")->as_array()->size(), c.kept);
        EXPECT_EQ(o.tool_result->find("total")->as_u64(), c.count);
        EXPECT_EQ(*o.tool_result->find("truncated")->as_bool(), c.truncated);
    }
    EXPECT_EQ(json::to_text(*rows_outcome(std::vector<json::Value>{}).tool_result),
              R"({"rows":[],"total":0,"truncated":false})");

    const RunOutcome failed = rows_outcome(std::unexpected(Error("The process list could not be read")));
    EXPECT_EQ(body_text(failed),
              R"({"exitCode":null,"finalBytes":0,"outputDropped":0,"reason":"The process list could not be read",)"
              R"("reasonCode":"other","state":"failed","timedOut":false,"toolResult":null})");
}

TEST(RunOutcomes, TimeoutOutcomeTellsTheStopsFromOtherErrors) {
    RunOutcome marker;
    marker.state = "cancelled";
    marker.reason = "from the maker";
    const auto maker = [&] { return marker; };

    EXPECT_EQ(timeout_outcome(manage::stop_error(manage::StopReason::cancelled), maker), marker);

    const RunOutcome timed_out = timeout_outcome(manage::stop_error(manage::StopReason::timed_out), maker);
    EXPECT_EQ(timed_out.state, "failed");
    EXPECT_EQ(timed_out.reason, "The run's timeout passed before any change was made");
    EXPECT_EQ(timed_out.reason_code, "timeout");
    EXPECT_TRUE(timed_out.timed_out);

    // The same text arriving as the cause of another error is that other error.
    const Error wrapped = manage::stop_error(manage::StopReason::timed_out).context("Windows refused");
    const RunOutcome other = timeout_outcome(wrapped, maker);
    EXPECT_EQ(other.reason, "Windows refused");
    EXPECT_EQ(other.reason_code, "other");
    EXPECT_FALSE(other.timed_out);

    const RunOutcome refused = timeout_outcome(Error("No service with that name"), maker);
    EXPECT_EQ(refused.state, "failed");
    EXPECT_EQ(refused.reason, "No service with that name");
    EXPECT_EQ(refused.reason_code, "other");
    EXPECT_FALSE(refused.exit_code || refused.tool_result);
}

// The stop errors' texts, which a management operation's caller may show as they are.
TEST(StopCheck, TheStopErrorsTexts) {
    EXPECT_EQ(manage::stop_error(manage::StopReason::cancelled).message(), "Stopped before any change was made");
    EXPECT_EQ(manage::stop_error(manage::StopReason::timed_out).message(),
              "The run's timeout passed before any change was made");
    for (const auto reason : {manage::StopReason::cancelled, manage::StopReason::timed_out})
        EXPECT_EQ(manage::stop_reason_of(manage::stop_error(reason)), reason);
}

TEST(StopCheck, TokenFirstThenTheDeadline) {
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    auto now = start;
    const manage::StopClock clock = [&] { return now; };
    async::CancellationToken token;
    const manage::StopCheck check = manage::stop_check(token, start + 10s, clock);

    EXPECT_EQ(check(), manage::StopAnswer::go_on);
    now = start + 10s;
    EXPECT_EQ(check(), manage::StopAnswer::timed_out);
    token.cancel();
    EXPECT_EQ(check(), manage::StopAnswer::cancelled);  // the deadline has passed as well

    // As the go-ahead of ending a process: the stop error that timeout_outcome reads.
    auto go = manage::go_ahead_of(check)();
    ASSERT_FALSE(go);
    EXPECT_EQ(manage::stop_reason_of(go.error()), manage::StopReason::cancelled);
    EXPECT_TRUE(manage::go_ahead_of(manage::stop_check(async::CancellationToken(), start + 1h, clock))());
}

}  // namespace
}  // namespace velmora::commands
