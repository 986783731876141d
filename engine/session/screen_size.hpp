#pragma once
// A screen size as the PC side writes it in its display-mode answers.

#include "engine/core/error.hpp"
#include "engine/desktop/modes.hpp"
#include "engine/json/value.hpp"

namespace velmora::session {

// {"width": w, "height": h} or [w, h], both unsigned 32-bit numbers; anything
// else fails with the reading error (a null stands for a missing member).
Result<desktop::Size> size_from_value(const json::Value& value);

}  // namespace velmora::session
