#pragma once
// The Viewer's command as it stands nested in a worker request: the session
// channel's own JSON object, read back from the request's text. The tag may
// also be the variant's position, and nothing but the JSON shape is checked
// here: the worker writes the command back to text and parses that with the
// session's command reader before it acts, so every session limit holds.

#include <string_view>

#include "engine/core/error.hpp"
#include "engine/session/command.hpp"

namespace velmora::ipc {

// Reads the command whose JSON value is exactly `value` (already read once as
// part of its request). Faults are the JSON reader's, without a place.
Result<session::Command> deserialize_command(std::string_view value);

}  // namespace velmora::ipc
