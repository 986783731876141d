#pragma once
// The Host state folder moved between its former name and the current one as a whole, in one
// rename; no file in it is read, rewritten or copied.

#include <filesystem>

#include "host/relocation/steps.hpp"

namespace velmora::relocation {

// Both Host services must be stopped; a destination without a trusted identity is set aside,
// a foreign-owned one taken over; the rename is tried 21 times, `m.rename_pause` apart.
Status move_state_folder(Machine& m, Toward toward);
// Whether `identity.dpapi` in the folder can be examined.
bool holds_identity(const std::filesystem::path& folder);
// Renames the folder to "{name}.set-aside-{unix nanoseconds}" in its parent.
Status set_aside_folder(Machine& m, const std::filesystem::path& folder);

}  // namespace velmora::relocation
