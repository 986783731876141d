#pragma once
// Fresh static key pairs for the handshake tests; a failing random source ends the test.

#include <stdexcept>
#include <utility>

#include "engine/transport/keys.hpp"

namespace velmora::transport::test {

inline StaticKeyPair new_keys() {
    auto k = generate_static_keypair();
    if (!k) throw std::runtime_error(k.error().chain());
    return std::move(*k);
}

}  // namespace velmora::transport::test
