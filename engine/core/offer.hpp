#pragma once
// What an offer to a bounded queue came to: taken, refused for want of room, or refused
// because nobody takes from the queue any more.

#include <cstdint>

namespace velmora::async {

enum class Offer : std::uint8_t { queued, full, closed };

}  // namespace velmora::async
