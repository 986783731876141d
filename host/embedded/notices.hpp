#pragma once
// What an embedded Host tells the program that runs it: one JSON object per
// line on standard error, its keys sorted.

#include <string>

#include "engine/json/value.hpp"

namespace velmora::embedded {

std::string notice_line(const json::Value& notice);
// Writes the notice's line to standard error in one write; a failed write is dropped.
void notify_parent(const json::Value& notice);
// Whether the embedded Host's session box passed its check. No check exists yet, so none
// passes: an embedded Host starts no session bar and says so.
bool verify_session_box();

}  // namespace velmora::embedded
