#pragma once
// The desktop wallpaper of the session this process runs in, one picture per
// monitor, as the shell's desktop-wallpaper object gives it.
//
// GNOME keeps one picture for every monitor, so each monitor's entry carries
// the same path; a session without GNOME's background settings has no
// wallpaper service ("No desktop wallpaper service in this session"). The
// file-backed service stands in for tests and paints the X root window, so a
// capture shows the picture going and coming back.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::os {

class WallpaperService {
public:
    virtual ~WallpaperService() = default;
    // GetStatus: whether a slideshow runs.
    virtual Result<bool> slideshow() = 0;
    // The monitors' device paths, in the service's order.
    virtual Result<std::vector<std::string>> monitors() = 0;
    // The picture of one monitor; empty for none.
    virtual Result<std::string> wallpaper(const std::string& monitor) = 0;
    virtual Status set_wallpaper(const std::string& monitor, const std::string& path) = 0;
    // SPI_SETDESKWALLPAPER: one picture for the whole desktop, or none (plain)
    // for an empty path, changing only the running desktop.
    virtual Status set_desktop_wallpaper(const std::string& path) = 0;
};

// Made for each call that needs it.
using WallpaperServiceFactory = std::function<Result<std::unique_ptr<WallpaperService>>()>;

// GNOME's org.gnome.desktop.background, with the monitors of the session's X display.
Result<std::unique_ptr<WallpaperService>> open_gnome_wallpaper(const std::string& display);

// A per-user state file: the slideshow flag and one "monitor<TAB>picture" line a
// monitor. Each change paints `display`'s root window with the first picture's
// colour (a binary PPM's first pixel), or black when no picture shows; an empty
// display paints nothing.
class FileWallpaperService final : public WallpaperService {
public:
    FileWallpaperService(std::filesystem::path state, std::string display)
        : state_(std::move(state)), display_(std::move(display)) {}
    Result<bool> slideshow() override;
    Result<std::vector<std::string>> monitors() override;
    Result<std::string> wallpaper(const std::string& monitor) override;
    Status set_wallpaper(const std::string& monitor, const std::string& path) override;
    Status set_desktop_wallpaper(const std::string& path) override;

    struct State {
        bool slideshow = false;
        std::vector<std::pair<std::string, std::string>> monitors;
    };
    static Status write_state(const std::filesystem::path& file, const State& state);

private:
    Result<State> read_state() const;
    Status store(const State& state);
    std::filesystem::path state_;
    std::string display_;
};

}  // namespace velmora::os
