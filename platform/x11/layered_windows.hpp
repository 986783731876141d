#pragma once
// The windows the desktop side shows over the user's desktop: the privacy
// screen, the viewing border's bars and the annotation overlay's pictures.
//
// All are override-redirect windows (no window manager frames or moves them)
// that let the pointer through: their input shape is empty (XFixes), so
// clicks, the technician's injected ones included, reach the windows beneath.
// Translucency needs a compositing manager: where one runs, the windows are
// 32-bit ARGB with their own alpha; otherwise the bars are opaque and an
// annotation picture is cut out with a bounding shape from its half-covered
// pixels. The privacy screen and the bars carry the exclusion property and
// hold the screen's windows redirected (Composite) while they are up, so that
// the capturer composes the picture without them; a server without Composite
// cannot hide a window from capture and the privacy screen does not open there.

#include <memory>
#include <string>

#include "engine/annotate/overlay.hpp"
#include "engine/desktop/privacy.hpp"
#include "engine/desktop/viewing_border.hpp"

namespace velmora::platform::x11 {

// The property whose presence on a top-level window keeps it out of captured pictures.
inline constexpr const char* kExcludedProperty = "_VELMORA_EXCLUDE_FROM_CAPTURE";

Result<std::unique_ptr<desktop::PrivacyWindow>> open_privacy_window(const std::string& display,
                                                                     const std::string& notice);
Result<std::unique_ptr<desktop::BorderWindows>> open_border_windows(const std::string& display);
Result<std::unique_ptr<annotate::OverlayWindows>> open_overlay_windows(const std::string& display);

}  // namespace velmora::platform::x11
