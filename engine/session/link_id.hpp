#pragma once
// Names one viewer link of a session: the primary viewer's or a watcher's.

#include <cstdint>

namespace velmora::session {

enum class LinkId : std::uint64_t {};
inline constexpr LinkId kPrimaryLink{0};

}  // namespace velmora::session
