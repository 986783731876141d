/*
 * Fills buffers from getrandom in one loop, on which the integer and hex forms are built; both
 * hand its error on unchanged.
 */
#include "engine/core/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "engine/core/hex.hpp"

namespace velmora {

Status random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    // A call may deliver fewer bytes than asked, so each one continues at `done`; an empty span
    // succeeds without any call.
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno("The system random source failed");
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::uint64_t> random_u64() {
    std::uint8_t bytes[8];
    if (auto s = random_bytes(bytes); !s) return std::unexpected(s.error());
    std::uint64_t v = 0;
    // The first byte ends up highest.
    for (std::uint8_t b : bytes) v = (v << 8) | b;
    return v;
}

Result<std::string> random_hex(std::size_t bytes) {
    std::vector<std::uint8_t> raw(bytes);
    if (auto s = random_bytes(raw); !s) return std::unexpected(s.error());
    return hex::encode(raw);
}

}  // namespace velmora
