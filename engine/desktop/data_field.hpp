#pragma once
// The desktop side answers every command with JSON, so file bytes that the
// Viewer wants raw travel inside the answer as base64 text under "data".

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/value.hpp"

namespace velmora::desktop {

// Takes the base64 "data" text out of an answer and decodes it (canonical
// padding required). An answer that is no object or has no "data" gives no
// bytes and stays as it is; a "data" that is no text is set to null and gives
// no bytes. Text that is not base64 fails with the decoder's error.
Result<std::optional<std::vector<std::uint8_t>>> take_data_field(json::Value& answer);

}  // namespace velmora::desktop
