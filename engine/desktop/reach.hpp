#pragma once
// Input desktop following. The PC shows one desktop at a time: "Default" for
// the signed-in user, the sign-in desktop ("Winlogon") for the greeter and the
// lock screen. Each worker thread keeps a record of the desktop it sits on
// and, before it acts, moves itself to the current input desktop, but only to
// one that the session's permissions reach. A thread "sits on" a desktop by
// working on that desktop's display server; a change tells the thread to
// reopen what it holds there.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::desktop {

enum class DesktopReach : std::uint8_t { DefaultDesktop = 0, AnyDesktop = 1, WinlogonDesktop = 2 };

// AnyDesktop with 0x40, else WinlogonDesktop with 0x80, else DefaultDesktop.
DesktopReach reach_of(std::uint32_t permissions) noexcept;
// The number the viewing border takes for a reach (1 any, 2 sign-in, 0 default).
std::uint8_t reach_number(DesktopReach reach) noexcept;

// Whether a desktop of this name is within the reach; only ASCII letters are
// compared without case, and the lengths must be equal.
bool desktop_name_matches(DesktopReach reach, std::string_view name) noexcept;

// One desktop: its name and the display server that draws it (":0").
struct InputDesktop {
    std::string name;
    std::string display;
    friend bool operator==(const InputDesktop&, const InputDesktop&) = default;
};

// Which desktop takes the PC's input now. Thread-safe.
class DesktopSwitch {
public:
    virtual ~DesktopSwitch() = default;
    // The desktop a new worker thread starts on.
    virtual Result<InputDesktop> thread_desktop() = 0;
    // The desktop that shows and takes input now.
    virtual Result<InputDesktop> input_desktop() = 0;
};

struct ThreadDesktop {
    bool owned = false;  // the thread moved here itself (not where it started)
    InputDesktop desktop;
    DesktopReach reach = DesktopReach::DefaultDesktop;
    std::optional<std::chrono::steady_clock::time_point> last_check;

    // Thread start: the desktop the thread sits on, with the session's reach.
    static Result<ThreadDesktop> start(DesktopSwitch& desktops, DesktopReach reach);
};

namespace native {

// Moves the record to the current input desktop when it differs from the
// record's (by name, byte for byte, or by display server): true when it moved. A desktop beyond the reach is an error on
// every call, also when it has not changed.
Result<bool> follow_input_desktop(DesktopSwitch& desktops, ThreadDesktop& record);

}  // namespace native

}  // namespace velmora::desktop
