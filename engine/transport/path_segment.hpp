#pragma once
// The one way an id from a server (a Host id, a session id, a request id)
// enters a request path.

#include <string>
#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::transport {

// An id as one path segment: every byte other than ASCII letters, digits,
// "-", "_" and "~" percent-encoded ("." too, so that "." and ".." cannot name
// another resource). An empty id would name the collection itself and is
// refused with "Invalid request ID in a request path".
Result<std::string> path_segment(std::string_view id);

}  // namespace velmora::transport
