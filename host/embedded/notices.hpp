#pragma once
// What an embedded Host tells the program that runs it: one JSON object per
// line on standard error, its keys sorted.

#include <string>

#include "engine/json/value.hpp"

namespace velmora::embedded {

std::string notice_line(const json::Value& notice);
// Writes the notice's line whole to standard error, one notice at a time; a parent that went
// away is not told. Only an embedded Host's daemon calls it.
void notify_parent(const json::Value& notice);

}  // namespace velmora::embedded
