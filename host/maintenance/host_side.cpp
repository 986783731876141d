#include "host/maintenance/host_side.hpp"

#include <unistd.h>

#include "engine/session/clock.hpp"
#include "host/state/update_records.hpp"

namespace velmora::maintenance {

Result<bool> record_update_health(const state::HostStorage& storage, bool carry_hold, std::string_view version) {
    auto hold = state::read_update_hold(storage.services, storage.dir);
    if (!hold) return std::unexpected(std::move(hold.error()));
    update::Health health;
    health.version = std::string(version);
    health.pid = static_cast<std::uint32_t>(::getpid());
    health.checked = session::unix_now(storage.services.time());
    const bool carried = carry_hold && hold->has_value();
    if (carried) health.hold = (*hold)->nonce;
    if (auto written = state::write_update_health(storage, health); !written) return std::unexpected(written.error());
    return carried;
}

}  // namespace velmora::maintenance
