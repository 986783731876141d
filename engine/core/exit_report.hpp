#pragma once
// The text a program writes to standard error when it ends with a failure.

#include <string>

#include "engine/core/error.hpp"

namespace velmora {

// "Error: <message>", then, when there are causes, a blank line, "Caused by:"
// and one line per cause (outermost first): four blanks before a single
// cause, the cause's index right-aligned in five characters and ": " before
// each of several. Lines of a cause's text that follow its first are indented
// to the same column. Ends with a line end.
std::string exit_report(const Error& error);

}  // namespace velmora
