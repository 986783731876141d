#pragma once
// The application's fixed configuration: identity, version, the main window's
// definition and the page origin the shell serves the front-end under.

#include <optional>
#include <string_view>

#include "engine/core/version.hpp"

namespace velmora::desktop {

inline constexpr std::string_view kProductName = "Velmora Host";
inline constexpr std::string_view kMainProgramName = "Velmora-Host";
inline constexpr std::string_view kVersion = kProductVersion;
inline constexpr std::string_view kIdentifier = "com.velmora.desktop";
inline constexpr std::string_view kPackageName = "tarnis-desktop";

struct WindowDefinition {
    std::string_view label;
    std::string_view page;
    std::string_view title;
    int width, height, min_width, min_height;
};

// The one window the configuration defines; it is built by the set-up step, not at start.
inline constexpr WindowDefinition kWindows[] = {{"main", "index.html", "Velmora", 1360, 860, 700, 500}};

// The window definition of that label, or nothing.
constexpr const WindowDefinition* window_definition(std::string_view label) {
    for (const WindowDefinition& w : kWindows) {
        if (w.label == label) return &w;
    }
    return nullptr;
}

// The front-end's pages are served under the app scheme at host "localhost"; raw-bytes calls
// go to the ipc scheme.
inline constexpr std::string_view kAppScheme = "velmora";
inline constexpr std::string_view kAppOrigin = "velmora://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kCommandChannel = "velmora";

}  // namespace velmora::desktop
