#pragma once
// Capture of an X server's screen behind the capturer's backend interface.
//
// Duplication: each output that RandR reports (or the whole root window
// without RandR) can be duplicated. A frame is whatever arrived within the
// wait: damage on the output's rectangle (its rectangles give the changed
// rows), a new pointer image (XFixes) or pointer motion (XInput 2 raw
// events, listened to only while a frame is awaited). The staged picture is
// a shared-memory image that takes only the rows damaged since its last
// copy; a server that cannot attach this process's shared memory (another
// user, another IPC namespace) refuses the duplication at set-up. A screen
// configuration change made after the geometry was read loses the
// duplication, as a mode change does elsewhere, and so does a copy the
// changed screen no longer holds. The picture format is the root window's;
// anything but 32-bit blue-green-red-x is reported as such and the capturer
// falls back to plain copies.
//
// Plain copies: `XGetImage` of the rectangle, converted to 32-bit pixels
// whatever the server's depth; a colormapped screen (no colour bit fields)
// is refused with an error. The pointer: `XQueryPointer` for its position
// and `XFixesGetCursorImage` for its picture, whose serial names the shape;
// the picture is premultiplied, scaled down to 256 pixels a side at most for
// both paths, and composed over the caller's background as drawn.
//
// There is no video processor on this platform: device sets carry none.
//
// One object per capturer, used on the capturer's thread only; it owns its
// own connection to the server.

#include <memory>
#include <string>

#include "engine/capture/backend.hpp"
#include "platform/x11/connection.hpp"

namespace velmora::platform::x11 {

class ScreenCapture final : public capture::CaptureBackend {
public:
    // Connects to `display` (DISPLAY when empty).
    static Result<std::unique_ptr<ScreenCapture>> open(const std::string& display);
    ~ScreenCapture() override;

    Result<std::vector<dxgi::OutputDesc>> outputs() override;
    Result<velmora::gpu::DeviceSet> create_devices(std::size_t index, bool video) override;
    Result<std::pair<std::unique_ptr<dxgi::Duplication>, dxgi::DuplicationDesc>> duplicate(
        std::size_t index, velmora::gpu::DeviceSet& devices) override;

    Status copy_screen(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                       std::span<std::uint8_t> out) override;
    std::optional<capture::SystemCursor> cursor_info() override;
    std::optional<capture::CursorIcon> icon_info(std::uint64_t handle) override;
    bool draw_cursor(std::uint64_t handle, std::uint32_t width, std::uint32_t height,
                     std::span<std::uint8_t> canvas) override;

    const Connection& connection() const noexcept;

    struct Impl;

private:
    explicit ScreenCapture(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::platform::x11
