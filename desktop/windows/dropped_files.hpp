#pragma once
// Files dropped on a window: the latest accepted drop, redeemable for an upload by the token
// its window was told, for a short while.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/windows/session_windows.hpp"
#include "engine/core/error.hpp"
#include "engine/core/guarded.hpp"

namespace velmora::desktop {

struct DroppedRecord {
    std::string token;  // 44 characters of base64
    std::vector<std::filesystem::path> paths;
    std::chrono::steady_clock::time_point dropped_at;
    // The window that took the drop: only it may send the files, as every window hears of it.
    std::string window;
};

// The latest accepted drop; a refused drop leaves it as it is.
struct DroppedFiles {
    Guarded<std::optional<DroppedRecord>> record;
};

inline constexpr std::chrono::seconds kDropApprovalLifetime{120};
inline constexpr std::size_t kMaxDroppedFiles = 32;

inline constexpr std::string_view kDropAgain = "Drop these files again to send them";
inline constexpr std::string_view kDropExpired = "Dropped-file approval expired; drop the files again";

// Takes the approved drop out and gives its paths when `window` took it, `token` is its token and
// it is younger than the approval's lifetime at `now` (a `now` before the drop is in time).
// Nothing pending, or another window's drop: kDropAgain; a wrong token or too late: kDropExpired.
// A refusal leaves the drop pending.
Result<std::vector<std::filesystem::path>> approved_drop(DroppedFiles& dropped, std::string_view window,
                                                         std::string_view token,
                                                         std::chrono::steady_clock::time_point now);

namespace dropped_files {

// The path's last component as text (ill-formed bytes replaced), or nothing when it has none.
std::optional<std::string> file_name_of(const std::filesystem::path& path);

// What a drop on a window is told: accepted {token, names, x, y, window} or refused
// {error, x, y, window}.
struct DropReport {
    std::string window;
    double x = 0, y = 0;
    std::optional<std::string> error;
    std::string token;
    std::vector<std::string> names;
};

// Sends `files-dropped` with the report to the window that received the drop.
void emit_files_dropped(WindowActions& actions, const DropReport& report);

// Checks and records a drop of `paths`; the report says whether it was accepted.
DropReport accept_drop(DroppedFiles& dropped, const std::string& window, const std::vector<std::filesystem::path>& paths,
                       double x, double y, std::chrono::steady_clock::time_point now);

}  // namespace dropped_files

}  // namespace velmora::desktop
