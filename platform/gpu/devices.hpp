#pragma once
// The device set of a duplication source on this platform. There is no
// video processor to drive here, so the set carries none: every converter
// asks fail with "Adapter has no video processor" and capture converts on
// the CPU, as it does on a Windows adapter without one.

#include "engine/gpu/converter.hpp"

namespace velmora::platform::gpu {

velmora::gpu::DeviceSet create_devices();

}  // namespace velmora::platform::gpu
