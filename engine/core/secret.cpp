/*
 * Wraps the OpenSSL routines for wiping and comparing bytes, with the empty cases settled before
 * the library is called.
 */
#include "engine/core/secret.hpp"

#include <openssl/crypto.h>

namespace velmora {

void secure_wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    // CRYPTO_memcmp takes one length for both ranges, so the sizes must already agree here.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
    return constant_time_equal(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                               std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

}  // namespace velmora
