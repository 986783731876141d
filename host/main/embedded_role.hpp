#pragma once
// The embedded role (`--embedded`): the configuration line from the parent on standard
// input, the started and stopped notices on standard error, and a stop on the parent's stop
// line or the end of its input.

#include <string_view>

#include "engine/audit/event_log.hpp"
#include "engine/core/cancel_token.hpp"
#include "host/main/service_main.hpp"

namespace velmora::main {

inline constexpr std::string_view kStopLine = R"({"command":"stop"})";

struct EmbeddedParts {
    audit::EventLog& log;
    ServiceWork daemon;
    std::function<Status()> require_local_system;
};

// Runs the role on `input` (standard input); its result is the process's.
Status run_embedded(int input, const EmbeddedParts& parts);

// Reads lines from `input` until the exact stop line (blanks and one CR around it ignored), the
// end of input, a read failure or a line that is not UTF-8, then cancels `token`. Lines too long
// to be the stop line are dropped as they come, never held.
void watch_parent_input(int input, const async::CancellationToken& token);

}  // namespace velmora::main
