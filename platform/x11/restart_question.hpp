#pragma once
// The question that asks the person at the PC whether a run-once support session may restart
// the PC: a small window of its own above the others with the question, "Cancel" (the
// default) and "Restart", and a time limit.
//
// Only the person at the PC may answer it. While it is up, the window holds the pointer and
// the keyboard (XInput 2 grabs of every master device) and reads their events itself; an event
// whose source is one of the server's XTest devices (every program that injects input, the
// remote-control session among them) is dropped, so injected clicks and keys change nothing.
// Input from a device the server cannot tell from a physical one is out of its reach. Under
// Wayland alone, with no X server, the window cannot be made and the question fails.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::platform::x11 {

inline constexpr std::string_view kRestartQuestionClass = "TarnisUserRestartConsent";
inline constexpr int kRestartQuestionWidth = 440;
inline constexpr int kRestartQuestionHeight = 220;
// The buttons' command ids.
inline constexpr int kRestartButton = 1001;
inline constexpr int kCancelButton = 1002;

struct QuestionPlacement {
    int x = 0;
    int y = 0;
    friend bool operator==(const QuestionPlacement&, const QuestionPlacement&) = default;
};

// Centred on a screen of that size; an axis too small for the window gives 0.
QuestionPlacement restart_question_placement(int screen_width, int screen_height) noexcept;
// The time limit in whole milliseconds: seconds × 1000 plus nanoseconds ÷ 1,000,000, at most
// 4,294,967,295.
std::uint32_t restart_question_timeout_ms(std::uint64_t seconds, std::uint32_t nanoseconds) noexcept;

// What the window's own input comes to, and what a test reaches it through.
class RestartQuestionControl {
public:
    virtual ~RestartQuestionControl() = default;
    // A button pressed: kRestartButton answers yes, kCancelButton no; any other id does nothing.
    virtual void command(int id) = 0;
    // The window closed: no.
    virtual void close() = 0;
};

struct RestartQuestionOptions {
    std::string display;  // the X server (":0"); empty: DISPLAY
    // Called once on the asking thread when the window is up, before any input is read.
    std::function<void(RestartQuestionControl&)> on_shown;
};

// Shows the question with `text` (UTF-8) and waits on the calling thread for its answer: true
// for "Restart"; false for "Cancel", closing the window or `timeout`. Fails, showing nothing,
// with "Could not create the restart question's own window" (no X server, a refused window),
// "... own button", "... own mouse filter" or "... own keyboard filter" (a grab refused, the
// X server's error or status as the cause).
Result<bool> ask_restart(std::string_view text, std::chrono::nanoseconds timeout,
                         const RestartQuestionOptions& options = {});

}  // namespace velmora::platform::x11
