#pragma once
// The front-end's typed view of the command table: argument types per command name, so that a
// wrong name or argument key fails the front-end's type check. Written to
// desktop/commands/commands.generated.ts by velmora-command-types; a test keeps the two equal.

#include <string>

namespace velmora::desktop {

std::string typescript_bindings();

}  // namespace velmora::desktop
