#include "engine/session/clock.hpp"

namespace velmora::session {

std::uint64_t unix_now(const Clock& clock) {
    const auto since = clock.system_now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace velmora::session
