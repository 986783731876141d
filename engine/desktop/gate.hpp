#pragma once

#include <functional>

#include "engine/core/error.hpp"

namespace velmora::desktop {

// The session's check that the desktop may be used now: nothing, or the error
// to answer. Every worker of the desktop side, the sound thread included,
// calls it before it acts; an empty gate always passes.
using DesktopGate = std::function<Status()>;

}  // namespace velmora::desktop
