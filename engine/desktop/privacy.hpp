#pragma once
// The privacy screen: a black window over the whole virtual desktop, hidden
// from screen capture, that tells the person at the PC a technician is at
// work and how to take the PC back, while the local keyboard and mouse are
// held back. Each open screen has its own thread "tarnis-privacy" that owns
// the window; the input thread opens and closes it and blocks the input.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/desktop/reach.hpp"

namespace velmora::desktop {

inline constexpr std::uint32_t kPrivacyTextColour = 0xF0F0F0;

// The notice's font height in pixels for a primary monitor `height` pixels high.
std::int32_t privacy_font_height(std::int32_t height) noexcept;

struct NoticeBox {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    friend bool operator==(const NoticeBox&, const NoticeBox&) = default;
};
// Where the notice goes inside the window: the middle two thirds across and the middle third
// down of the primary monitor (cx x cy), in the coordinates of a window at the virtual screen's
// origin (vx, vy).
NoticeBox privacy_notice_box(std::int32_t cx, std::int32_t cy, std::int32_t vx, std::int32_t vy) noexcept;

// The privacy window as the platform makes it: already shown, over everything, left out of
// every screen capture. Used only on the thread that opened it.
class PrivacyWindow {
public:
    virtual ~PrivacyWindow() = default;
    // Handles the window's events for at most `limit`; false once the window is gone with the
    // connection that held it.
    virtual bool pump(std::chrono::milliseconds limit) = 0;
    // Back on top of everything, over the virtual screen as it is now.
    virtual void cover() = 0;
};

// Keeps the local keyboard and mouse from reaching the desktop; injected input still passes.
class InputBlocker {
public:
    virtual ~InputBlocker() = default;
    virtual Status block(bool on) = 0;
    // The person at the PC asked for the PC back (Ctrl+Alt+Delete on a held device) since the
    // last call.
    virtual bool escape_requested() = 0;
    // The connection that held the input is gone, and with it every hold.
    virtual bool lost() = 0;
};

struct PrivacyPlatform {
    std::shared_ptr<DesktopSwitch> desktops;
    // Makes the window on `display` with `notice`.
    std::function<Result<std::unique_ptr<PrivacyWindow>>(const std::string& display, const std::string& notice)>
        open_window;
};

class PrivacyScreen;
namespace native {
// Starts "tarnis-privacy" on the user's own desktop and waits at most `wait` for its window.
Result<PrivacyScreen> open_privacy_screen(const std::string& notice, const PrivacyPlatform& platform,
                                          std::chrono::milliseconds wait = std::chrono::seconds(5));
}  // namespace native

class PrivacyScreen {
public:
    PrivacyScreen(PrivacyScreen&&) noexcept = default;
    PrivacyScreen& operator=(PrivacyScreen&&) noexcept;
    ~PrivacyScreen();
    // Closes the window and waits for its thread to end.
    void close();
    // The window is still up: its thread has not ended by itself (its window went with its
    // connection, or the thread failed).
    bool shown() const;

    // What the opener and the window's thread share.
    struct Control;

private:
    friend Result<PrivacyScreen> native::open_privacy_screen(const std::string&, const PrivacyPlatform&,
                                                             std::chrono::milliseconds);
    PrivacyScreen() = default;
    std::shared_ptr<Control> control_;
};

namespace native {

std::string privacy_text(std::optional<std::string_view> technician);

// Blocks or lets go of the local input, with the texts the session shows.
Status block_input(InputBlocker& blocker, bool block);

}  // namespace native

}  // namespace velmora::desktop
