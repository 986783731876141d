#pragma once
// Sealing keys that are the same in every run, for targets that seal and open.

#include <array>
#include <cstdint>

#include "engine/secure_store/secure_store.hpp"

namespace velmora::fuzzing {

class FixedKeys final : public secure_store::KeyStore {
public:
    Result<secure_store::Key> key(secure_store::Scope scope) override {
        std::array<std::uint8_t, 32> k{};
        k.fill(scope == secure_store::Scope::user ? 0x11 : 0x22);
        return secure_store::Key(std::span<const std::uint8_t, 32>(k));
    }
    std::uint32_t account() const override { return 7; }
};

}  // namespace velmora::fuzzing
