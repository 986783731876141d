#pragma once
// The Host actions this PC offers the server beside sessions, as the
// heartbeat names them. The service cannot rename the PC yet, so an installed
// Host offers none so far; an embedded Host never offers any.

#include <string_view>
#include <vector>

namespace velmora::manage {

inline std::vector<std::string_view> host_actions(bool /*embedded*/) { return {}; }

}  // namespace velmora::manage
