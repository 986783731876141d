#include "host/commands/run_outcome.hpp"

#include "host/manage/stop_check.hpp"

namespace velmora::commands {
namespace {

json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

RunOutcome failed(std::string reason, std::string_view code) { return ended_outcome(kFailed, std::move(reason), code); }

}  // namespace

RunOutcome ended_outcome(std::string_view state, std::string reason, std::string_view code) {
    RunOutcome o;
    o.state = std::string(state);
    o.reason = std::move(reason);
    o.reason_code = std::string(code);
    return o;
}

json::Value run_result_body(const RunOutcome& outcome, RunOutput* output) {
    std::uint64_t taken = 0;
    std::uint64_t never_received = 0;
    if (output != nullptr) {
        std::lock_guard lock(output->lock);
        const OutputBuffer& b = output->buffer;
        taken = b.sent;
        never_received = (b.bytes.size() - b.sent) + b.dropped;
    }
    json::Object body;
    body["exitCode"] = outcome.exit_code ? json::Value(static_cast<long long>(*outcome.exit_code)) : json::Value();
    body["finalBytes"] = json::Value(static_cast<unsigned long long>(taken));
    body["outputDropped"] = json::Value(static_cast<unsigned long long>(never_received));
    body["reason"] = optional_text(outcome.reason);
    body["reasonCode"] = optional_text(outcome.reason_code);
    body["state"] = outcome.state;
    body["timedOut"] = outcome.timed_out;
    body["toolResult"] = outcome.tool_result ? *outcome.tool_result : json::Value();
    return json::Value(std::move(body));
}

std::string timeout_reason(std::uint32_t timeout_seconds) {
    return "Stopped at the " + std::to_string(timeout_seconds) + " s timeout";
}

RunOutcome cancelled_outcome() {
    RunOutcome o;
    o.state = std::string(kCancelled);
    o.reason = std::string(kStoppedOnThisPc);
    o.reason_code = std::string(kCodeCancelled);
    return o;
}

RunOutcome rows_outcome(Result<std::vector<json::Value>> rows) {
    if (!rows) return failed(rows.error().message(), kCodeOther);
    const std::size_t total = rows->size();
    RowsWithinLimits kept = take_within_limits(*rows, kMaxToolRows, kMaxToolRowBytes);
    json::Object result;
    result["rows"] = json::Value(std::move(kept.rows));
    result["total"] = json::Value(static_cast<unsigned long long>(total));
    result["truncated"] = kept.truncated;
    RunOutcome o;
    o.state = std::string(kDone);
    o.tool_result = json::Value(std::move(result));
    return o;
}

RunOutcome timeout_outcome(Error error, const std::function<RunOutcome()>& cancelled) {
    const std::optional<manage::StopReason> stop = manage::stop_reason_of(error);
    if (stop == manage::StopReason::cancelled) return cancelled();
    if (stop == manage::StopReason::timed_out) {
        RunOutcome o = failed(std::string(manage::kStoppedTimedOut), kCodeTimeout);
        o.timed_out = true;
        return o;
    }
    return failed(error.message(), kCodeOther);
}

}  // namespace velmora::commands
