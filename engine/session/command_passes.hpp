#pragma once
// The two ways `parse_command` reads a text, each on its own, so that tests
// and the fuzz target can hold them to the same answers. Neither runs the
// variant's checks.

#include <optional>
#include <string_view>

#include "engine/session/command.hpp"

namespace velmora::session::detail {

// The single pass for a leading tag; nothing whenever it cannot decide.
std::optional<Command> read_in_one_pass(std::string_view text);
// The frame pass and the member pass, which give every fault.
Result<Command> read_in_two_passes(std::string_view text);

}  // namespace velmora::session::detail
