#pragma once
// Pretty JSON text: two-space indentation, one member or element a line, ": " between a key
// and its value, members in name order, no final line break; empty containers as "{}" and "[]".

#include <string>

#include "engine/json/value.hpp"

namespace velmora::json {

std::string to_pretty_text(const Value& v);

}  // namespace velmora::json
