/*
 * Supplies one shared Clock that reads the machine's wall and monotonic time.
 */
#include "engine/core/clock.hpp"

namespace velmora {
namespace {
class RealClock final : public Clock {
public:
    std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const Clock& system_clock() {
    // Built on the first call, even when several threads race to it.
    static const RealClock clock;
    return clock;
}

}  // namespace velmora
