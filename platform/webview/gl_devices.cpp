#include "platform/webview/gl_devices.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace velmora::platform::webview {

bool hardware_device(std::string_view device_extensions) {
    // Extension names are separated by spaces; a name is matched whole.
    for (std::size_t at = 0; at < device_extensions.size();) {
        std::size_t end = device_extensions.find(' ', at);
        if (end == std::string_view::npos) end = device_extensions.size();
        if (device_extensions.substr(at, end - at) == "EGL_MESA_device_software") return false;
        at = end + 1;
    }
    return true;
}

bool hardware_gl_available() {
    // Device enumeration is a client extension: no display is opened for the question.
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (client == nullptr || std::string_view(client).find("EGL_EXT_device_enumeration") == std::string_view::npos)
        return false;
    auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    auto query_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
    if (query_devices == nullptr || query_string == nullptr) return false;
    std::array<EGLDeviceEXT, 16> devices{};
    EGLint count = 0;
    if (query_devices(static_cast<EGLint>(devices.size()), devices.data(), &count) != EGL_TRUE) return false;
    for (EGLint i = 0; i < count; ++i) {
        const char* extensions = query_string(devices[static_cast<std::size_t>(i)], EGL_EXTENSIONS);
        if (hardware_device(extensions != nullptr ? extensions : "")) return true;
    }
    return false;
}

}  // namespace velmora::platform::webview
