#pragma once
// The annotation overlay: the thread "tarnis-annotation" that keeps the
// annotation state and shows each (screen, layer) that has something to show
// in a window of its own, click-through, on top of everything and exactly as
// large as the current drawing. The input thread owns the handle and talks to
// the overlay only through a queue of 64 commands that never makes it wait.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "engine/annotate/annotations.hpp"
#include "engine/core/clock.hpp"
#include "engine/desktop/reach.hpp"
#include "engine/core/channel.hpp"

namespace velmora::annotate {

inline constexpr std::size_t kOverlayQueue = 64;

struct OverlayCommand {
    std::string name;
    std::int32_t left = 0, top = 0, width = 0, height = 0;
    std::vector<std::uint32_t> points;
    std::uint32_t stroke = 0;
    AnnotationMode mode = AnnotationMode::Laser;
    std::uint8_t screen = 0;
};

// One overlay window; starts hidden at (0, 0), 1 x 1.
class OverlaySurface {
public:
    virtual ~OverlaySurface() = default;
    // Moves the window to (x, y) in the virtual screen, sizes it to the drawing and shows its
    // pixels with their own alpha.
    virtual Status draw(std::int32_t x, std::int32_t y, const Drawing& drawing) = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void raise() = 0;
};

// The windows of one overlay thread on one display server.
class OverlayWindows {
public:
    virtual ~OverlayWindows() = default;
    virtual Result<std::unique_ptr<OverlaySurface>> create() = 0;
    // Handles what the server sent the thread's windows.
    virtual void dispatch() = 0;
};

struct OverlayPlatform {
    std::shared_ptr<desktop::DesktopSwitch> desktops;
    std::function<Result<std::unique_ptr<OverlayWindows>>(const std::string& display)> open_windows;
    const Clock* clock = &system_clock();
};

class Overlay {
public:
    // Starts the overlay on the input desktop within the reach `level` (0 default, 1 any,
    // 2 sign-in) and waits at most 5 s for it to answer.
    static Result<Overlay> open(std::uint8_t level, const OverlayPlatform& platform);

    Overlay(Overlay&&) noexcept = default;
    Overlay& operator=(Overlay&&) noexcept;
    ~Overlay();

    // Queues the command; a full queue drops it and still succeeds.
    Status send(OverlayCommand command);
    // Closes the queue and waits for the thread to end.
    void close();

private:
    Overlay() = default;
    async::Sender<OverlayCommand> sender_;
    std::shared_future<void> ended_;
};

// The body of "tarnis-annotation" once started: runs passes until the queue closes.
void overlay_passes(async::Receiver<OverlayCommand>& commands, OverlayWindows& windows, const Clock& clock);

}  // namespace velmora::annotate
