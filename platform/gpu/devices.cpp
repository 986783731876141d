#include "platform/gpu/devices.hpp"

namespace velmora::platform::gpu {

velmora::gpu::DeviceSet create_devices() { return {}; }

}  // namespace velmora::platform::gpu
