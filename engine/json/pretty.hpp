#pragma once
// Pretty JSON text: two-space indentation, one member or element a line, ": " between a key
// and its value, members in name order, no final line break; empty containers as "{}" and "[]".

#include <cstddef>
#include <optional>
#include <string>

#include "engine/json/value.hpp"

namespace velmora::json {

std::string to_pretty_text(const Value& v);
// The same text when it is at most `limit` bytes long; nothing, without making it whole, when longer.
std::optional<std::string> to_pretty_text(const Value& v, std::size_t limit);

}  // namespace velmora::json
