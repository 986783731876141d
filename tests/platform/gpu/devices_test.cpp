#include <gtest/gtest.h>

#include "platform/gpu/devices.hpp"

namespace velmora::platform::gpu {
namespace {

// No video processor here: the capturer's GPU path is refused at once and honestly.
TEST(PlatformDevices, ReportNoVideoProcessor) {
    auto set = create_devices();
    EXPECT_FALSE(set.video);
    EXPECT_EQ(velmora::gpu::Converter::create(set, nullptr, 1920, 1080, 1920, 1080, 0).error().message(),
              "Adapter has no video processor");
    EXPECT_EQ(velmora::gpu::device_manager(set).error().message(), "Adapter has no video processor");
}

}  // namespace
}  // namespace velmora::platform::gpu
