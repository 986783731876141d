#pragma once
// The embedded Host's notices to the program that runs it: one JSON object a
// line on standard error, keys sorted, written whole.

#include <cstdio>

#include "engine/json/value.hpp"

namespace velmora::embedded {

void notify_parent(const json::Object& notice, std::FILE* out = stderr);

}  // namespace velmora::embedded
