/*
 * Opens a bus connection whose owner closes it, either to the system bus or to a given address.
 */
#include "platform/logind/system_bus.hpp"

namespace velmora::platform {

Result<SystemBus> open_system_bus(const std::string& address) {
    sd_bus* raw = nullptr;
    if (address.empty()) {
        if (const int r = sd_bus_open_system(&raw); r < 0)
            return fail(Error::platform("Could not connect to the system bus", -r));
        return SystemBus(raw);
    }
    int r = sd_bus_new(&raw);
    // Owned from here, so a failed step below releases it; the address and client role must be set
    // before the start.
    SystemBus bus(raw);
    if (r >= 0) r = sd_bus_set_address(raw, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sd_bus_start(raw);
    if (r < 0) return fail(Error::platform("Could not connect to the system bus", -r));
    return bus;
}

}  // namespace velmora::platform
