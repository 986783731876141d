#include "engine/security/policy.hpp"

namespace velmora::security {

Result<Policy> deserialize_policy(std::string_view json) { return json::read<Policy>(json); }

}  // namespace velmora::security
