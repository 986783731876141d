#pragma once
// An event log that keeps each event's text, or refuses every write.

#include <string>
#include <vector>

#include "engine/audit/event_log.hpp"

namespace velmora::testing {

struct RecordingLog final : audit::EventLog {
    std::vector<std::string> lines;
    bool refuse = false;
    Status write(const audit::EventRecord& event) override {
        if (refuse) return fail("the event log is full");
        lines.emplace_back(event.message);
        return {};
    }
};

}  // namespace velmora::testing
