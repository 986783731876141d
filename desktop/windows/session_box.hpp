#pragma once
// The session box: the main window itself reshaped into a small always-on-top box while this PC
// is being helped or the program serves as the session bar, kept at the corner of the screen
// where the user last put it, and back into the normal window afterwards. Everything here runs
// on the window thread; the placement timer hops there for each tick.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/runtime/runtime.hpp"
#include "desktop/windows/placement.hpp"
#include "desktop/windows/session_windows.hpp"
#include "engine/core/error.hpp"
#include "engine/core/guarded.hpp"

namespace velmora::desktop::session_box {

inline constexpr std::chrono::seconds kPlacementTick{1};
inline constexpr std::chrono::milliseconds kSizeRecheck{60};

// The one box of the program: whether the main window is the box now and in which form, the
// generation that each opening and closing raises (a placement timer of an older one ends), and
// the corner the box was last left at.
struct BoxState {
    std::atomic<bool> open{false}, compact{false};
    std::atomic<std::uint64_t> generation{0};
    Guarded<std::optional<Anchor>> saved_anchor;
};

// "session-box.json" in the program's local data folder; nothing when that cannot be told.
std::optional<std::filesystem::path> placement_path();

// Gives the box the smallest size and the size of its form.
void apply_size_limits(WindowActions& windows, const std::string& label, bool compact);

// The corner of its work area that the window is nearest to, and that corner's point.
std::optional<Anchor> current_anchor(WindowActions& windows, const std::string& label);

// Moves the window so that its anchored corner is at the anchor, inside that monitor's work
// area; without an anchor, or when no monitor holds it, near the top-right of its monitor.
void place_window(WindowActions& windows, const std::string& label, const std::optional<Anchor>& anchor);

// Gives the box its form's size and frame again, at the corner it is at now.
void refit_box(WindowActions& windows, BoxState& box, const std::string& label);
// Refits the box when its size has drifted from its form.
void check_box_size(WindowActions& windows, BoxState& box, const std::string& label);

// Turns the main window into the box (expanded, at its saved corner) and starts the placement
// timer; answers the main window's normal form for restoring it.
runtime::SavedWindowState compact_main_window(WindowActions& windows, BoxState& box);
// Returns the main window to a normal window, at the saved size when there is one.
void restore_main_window(WindowActions& windows, BoxState& box, const runtime::SavedWindowState& saved);

// The box switched to or from its compact form, kept at its corner; the switch itself is the
// caller's (the flag is already set).
void reshape(WindowActions& windows, BoxState& box, bool compact);

// The box's commands from its page. Without an open box they do nothing and answer success.
Status minimise_box(WindowActions& windows, BoxState& box, const std::string& title);
Status restore_box(WindowActions& windows, BoxState& box, bool expanded);
Status set_box_title(WindowActions& windows, BoxState& box, const std::string& title);

// One opening's placement timer: every tick it keeps the box on top and its size right, pulls a
// box that stopped partly off its work area back inside, and saves the corner of a box that has
// stopped moving. `tick` answers false once the box has closed or opened again.
class PlacementTimer {
public:
    PlacementTimer(WindowActions& windows, BoxState& box, std::uint64_t generation)
        : windows_(windows), box_(box), generation_(generation) {}
    bool tick();

private:
    WindowActions& windows_;
    BoxState& box_;
    std::uint64_t generation_;
    bool seen_ = false;
    std::optional<Position> last_position_;
};

}  // namespace velmora::desktop::session_box
