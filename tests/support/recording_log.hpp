#pragma once
// An event log that keeps each event's text, or refuses every write (with "the event log is full",
// or with `failure` when one is given).

#include <optional>
#include <string>
#include <vector>

#include "engine/audit/event_log.hpp"

namespace velmora::testing {

struct RecordingLog final : audit::EventLog {
    std::vector<std::string> lines;
    bool refuse = false;
    std::optional<Error> failure;
    Status write(const audit::EventRecord& event) override {
        if (refuse) return fail(failure.value_or(Error("the event log is full")));
        lines.emplace_back(event.message);
        return {};
    }
};

}  // namespace velmora::testing
