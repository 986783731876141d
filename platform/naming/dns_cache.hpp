#pragma once
// Windows' DNS client cache flush (ipconfig /flushdns) over the caching resolver that runs here:
// systemd-resolved over the system bus, else nscd's hosts cache.

#include <string>

#include "engine/core/error.hpp"

namespace velmora::os {

enum class DnsCache : unsigned char { resolved, nscd };

// Flushes the running resolver's cache; which one it was. A resolver that is installed but not
// running is not started for it. Fails with EACCES when the resolver refuses this account, with
// ESRCH when neither runs, and with the failure's code otherwise. `system_bus_address` (a D-Bus
// address) is for tests; empty means the system bus.
Result<DnsCache> flush_dns_cache(const std::string& system_bus_address = {});

}  // namespace velmora::os
