#include "host/worker/pipe_name.hpp"

#include "engine/core/hex.hpp"

namespace velmora::worker {

std::string pipe_name_suffix(std::span<const std::uint8_t> bytes) { return hex::encode(bytes); }

}  // namespace velmora::worker
