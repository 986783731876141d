#include "platform/x11/desktop_platform.hpp"

#include "engine/desktop/system_clipboard.hpp"
#include "platform/clipboard/x11_clipboard.hpp"
#include "platform/files/area_folders.hpp"
#include "platform/pulse/pulse_loopback.hpp"
#include "platform/system_folder/desktop_programs.hpp"
#include "platform/x11/display_settings.hpp"
#include "platform/x11/input_blocker.hpp"
#include "platform/x11/input_injector.hpp"
#include "platform/x11/layered_windows.hpp"
#include "platform/x11/screen_capture.hpp"

namespace velmora::platform::x11 {

desktop::DesktopPlatform desktop_platform(std::shared_ptr<desktop::DesktopSwitch> desktops,
                                          desktop::OperationServices operations) {
    desktop::DesktopPlatform p;
    p.desktops = std::move(desktops);
    p.open_displays = [](const std::string& display) -> Result<std::unique_ptr<desktop::DisplaySettings>> {
        auto opened = RandrDisplays::open(display);
        if (!opened) return fail(opened.error());
        return std::unique_ptr<desktop::DisplaySettings>(std::move(*opened));
    };
    p.open_injector = [](const std::string& display) -> Result<std::unique_ptr<desktop::InputInjector>> {
        auto opened = XTestInjector::open(display);
        if (!opened) return fail(opened.error());
        return std::unique_ptr<desktop::InputInjector>(std::move(*opened));
    };
    p.open_capture = [](const std::string& display) -> Result<std::unique_ptr<capture::CaptureBackend>> {
        auto opened = ScreenCapture::open(display);
        if (!opened) return fail(opened.error());
        return std::unique_ptr<capture::CaptureBackend>(std::move(*opened));
    };
    p.open_privacy_window = open_privacy_window;
    p.open_blocker = [](const std::string& display) -> Result<std::unique_ptr<desktop::InputBlocker>> {
        auto opened = XInputBlocker::open(display);
        if (!opened) return fail(opened.error());
        return std::unique_ptr<desktop::InputBlocker>(std::move(*opened));
    };
    p.open_overlay_windows = open_overlay_windows;
    p.open_border_windows = open_border_windows;
    p.operations = std::move(operations);
    // The user's own sound server, as PULSE_SERVER or the session's defaults name it.
    p.sound.open = pulse::loopback_devices();
    return p;
}

desktop::OperationServices x11_operation_services(std::shared_ptr<desktop::DesktopSwitch> desktops,
                                                  std::filesystem::path system) {
    desktop::OperationServices s;
    s.clipboard = std::make_shared<desktop::SystemClipboard>(
        [desktops = std::move(desktops)]() -> Result<std::unique_ptr<velmora::clipboard::ClipboardBackend>> {
            auto own = desktops->thread_desktop();
            if (!own) return fail(own.error());
            auto opened = clipboard::X11Clipboard::open(own->display);
            if (!opened) return fail(opened.error());
            return std::unique_ptr<velmora::clipboard::ClipboardBackend>(std::move(*opened));
        });
    // Pastes, pictures and bundles land in the signed-in user's Downloads folder.
    s.open_downloads_area = files::open_downloads_file_area;
    // Copied files are offered from their folders as the file area names folders: by drive.
    s.drive_path = [](const std::filesystem::path& local) -> std::optional<std::string> {
        Result<files::DriveMap> drives = files::DriveMap::current();
        if (!drives) return std::nullopt;
        return drives->windows_path(local.string());
    };
    s.run_tool = [settings = system_folder::tool_settings(std::move(system))](tools::ToolName tool) {
        return tools::run_tool(tool, settings);
    };
    return s;
}

desktop::DesktopPlatform desktop_platform(std::shared_ptr<desktop::DesktopSwitch> desktops) {
    auto operations = x11_operation_services(desktops);
    return desktop_platform(std::move(desktops), std::move(operations));
}

}  // namespace velmora::platform::x11
