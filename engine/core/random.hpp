#pragma once
// The system's random source.

#include <cstdint>
#include <span>
#include <string>

#include "engine/core/error.hpp"

namespace velmora {

// Fills `out` from the kernel's random source; callers map a failure to their own message.
Status random_bytes(std::span<std::uint8_t> out);
// A random 64-bit number, for hash keys and ids; fails like random_bytes.
Result<std::uint64_t> random_u64();
// `bytes` random bytes as lower-case hex, for ids and tickets.
Result<std::string> random_hex(std::size_t bytes);

}  // namespace velmora
