#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/webview/gl_devices.hpp"

namespace velmora::platform::webview {
namespace {

TEST(GlDevices, OnlyMesasSoftwareDeviceIsNotHardware) {
    struct Case {
        std::string extensions;
        bool hardware;
    };
    const Case cases[] = {
        {"EGL_MESA_device_software EGL_EXT_device_drm_render_node", false},
        {"EGL_EXT_device_drm_render_node EGL_MESA_device_software", false},
        {"EGL_MESA_device_software", false},
        {"EGL_EXT_device_drm EGL_EXT_device_drm_render_node", true},
        {"EGL_NV_device_cuda EGL_EXT_device_drm", true},
        // A longer name that starts with the software device's is another extension.
        {"EGL_MESA_device_software_other", true},
        {"", true},
    };
    for (const Case& c : cases) EXPECT_EQ(hardware_device(c.extensions), c.hardware) << c.extensions;
}

// Every hardware GL driver this platform runs (Mesa's and NVIDIA's) needs a device node; on a
// machine with none, EGL can offer only its software renderer.
TEST(GlDevices, NoDeviceNodesMeanNoHardwareGl) {
    const bool nodes = std::filesystem::exists("/dev/dri") || std::filesystem::exists("/dev/nvidiactl");
    if (nodes) GTEST_SKIP() << "this machine has GPU device nodes; what EGL makes of them is the machine's";
    EXPECT_FALSE(hardware_gl_available());
}

}  // namespace
}  // namespace velmora::platform::webview
