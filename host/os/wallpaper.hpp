#pragma once
// The plain-wallpaper mode of a support session: the wallpaper of every
// monitor is saved in a record in the signed-in user's volatile registry key,
// then taken away, and put back after the session. The record outlives a
// worker that crashed and goes with the user's runtime folder at sign-out.

#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "platform/registry/store.hpp"
#include "platform/wallpaper/wallpaper_service.hpp"

namespace velmora::os {

inline constexpr std::string_view kWallpaperKey = "Software\\Velmora\\Wallpaper";
inline constexpr std::string_view kFormerWallpaperKey = "Software\\Olvenar\\Wallpaper";
inline constexpr std::string_view kFormerProductKey = "Software\\Olvenar";
inline constexpr std::string_view kSavedValue = "Saved";
inline constexpr std::size_t kMaxSavedBytes = 32768;

// One monitor: its device path, then its picture (empty for none).
struct WallpaperEntry {
    std::string monitor;
    std::string path;
    friend bool operator==(const WallpaperEntry&, const WallpaperEntry&) = default;
};

struct SavedWallpapers {
    std::vector<WallpaperEntry> monitors;
    friend bool operator==(const SavedWallpapers&, const SavedWallpapers&) = default;
};

// {"monitors":[["device","picture"],...]}, compact.
std::string saved_wallpapers_json(const SavedWallpapers& saved);
// Requires "monitors" once, each entry an array of exactly two texts; other
// members are skipped.
Result<SavedWallpapers> parse_saved_wallpapers(std::string_view text);

struct WallpaperSystem {
    const registry::Store* record_store = nullptr;  // HKCU's volatile keys
    const registry::Store* user_store = nullptr;    // HKCU
    WallpaperServiceFactory service;
};

Result<std::optional<SavedWallpapers>> read_saved_wallpapers(WallpaperSystem& system);
// None while a slideshow runs.
Result<std::optional<std::vector<WallpaperEntry>>> current_wallpapers(WallpaperSystem& system);
Status clear_wallpaper(WallpaperSystem& system);
Status restore_wallpapers(WallpaperSystem& system, const SavedWallpapers& saved);
// With none, deletes the record's keys.
Status save_wallpapers(WallpaperSystem& system, const std::optional<SavedWallpapers>& saved);
// True when a record was found and put back.
Result<bool> restore_wallpaper_after_session(WallpaperSystem& system);
// Any picture of Windows Spotlight ("\irisservice\" or "spotlight" in any letter case).
bool is_spotlight_wallpaper(const std::vector<WallpaperEntry>& list);

// The wallpapers hidden for one session; release() puts them back.
class WallpaperGuard {
public:
    explicit WallpaperGuard(std::vector<WallpaperEntry> saved) : saved_(std::move(saved)) {}
    const std::vector<WallpaperEntry>& saved() const noexcept { return saved_; }
    // Puts the pictures back and deletes the record; a failure keeps the record for the next restore.
    Status release(WallpaperSystem& system) const;

private:
    std::vector<WallpaperEntry> saved_;
};

// None when there was nothing to hide (a slideshow, no pictures, Spotlight).
Result<std::optional<WallpaperGuard>> hide_wallpaper_for_session(WallpaperSystem& system);
// The worker's thread: hides, waits until `stop` is ready (set or abandoned), restores.
void plain_wallpaper_thread(WallpaperSystem& system, std::future<void> stop);

}  // namespace velmora::os
