#pragma once
// What a capturer reads its display through: the system's duplication
// facility and plain screen copies with the system pointer. One object per
// capturer; platform/x11/ holds the X server's, tests script their own.

#include "engine/capture/screen_reader.hpp"
#include "engine/dxgi/duplication.hpp"

namespace velmora::capture {

class CaptureBackend : public dxgi::DuplicationApi, public ScreenReader {};

}  // namespace velmora::capture
