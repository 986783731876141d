#pragma once
// Session times: whole seconds since 1970-01-01 UTC, as every grant, policy and record carries them.

#include <cstdint>

#include "engine/core/clock.hpp"

namespace velmora::session {

// 0 for a clock set before 1970.
std::uint64_t unix_now(const Clock& clock);
inline std::uint64_t unix_now() { return unix_now(system_clock()); }

}  // namespace velmora::session
