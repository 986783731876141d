#pragma once
// Which descriptors of this process a child started from a description
// inherits: exactly the two given, as its descriptors 3 and 4, and nothing
// else of the parent (the list is what process::Child and os::LaunchOptions
// keep).

#include <vector>

#include "engine/core/error.hpp"

namespace velmora::os {

inline constexpr const char* kInheritedHandlesFailed = "Could not set the handles the child inherits";

// Replaces `kept` with the two descriptors; fails with the system error when either is not an
// open descriptor of this process, leaving `kept` as it was.
Status set_inherited_handles(std::vector<int>& kept, int first, int second);

}  // namespace velmora::os
