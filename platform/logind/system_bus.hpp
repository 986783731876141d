#pragma once
// A client connection to the system bus, where logind answers.

#include <systemd/sd-bus.h>

#include <memory>
#include <string>

#include "engine/core/error.hpp"

namespace velmora::platform {

struct SystemBusCloser {
    void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
using SystemBus = std::unique_ptr<sd_bus, SystemBusCloser>;

// Connects to the D-Bus daemon at `address` (tests run their own), or to the system bus when
// `address` is empty. Fails with sd-bus's errno.
Result<SystemBus> open_system_bus(const std::string& address);

}  // namespace velmora::platform
