#pragma once
// A fixed-size secret (key, shared secret, chaining key): zeroed when created,
// wiped when released, compared in constant time, never printed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>

#include "engine/core/secret.hpp"

namespace velmora::crypto {

template <std::size_t N>
class SecretArray {
public:
    SecretArray() noexcept { bytes_.fill(0); }
    explicit SecretArray(std::span<const std::uint8_t, N> data) noexcept {
        for (std::size_t i = 0; i < N; ++i) bytes_[i] = data[i];
    }
    SecretArray(const SecretArray&) noexcept = default;
    SecretArray& operator=(const SecretArray&) noexcept = default;
    ~SecretArray() { secure_wipe(bytes_.data(), N); }

    static constexpr std::size_t size() noexcept { return N; }
    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(bytes_); }
    std::span<const std::uint8_t, N> span() const noexcept { return std::span<const std::uint8_t, N>(bytes_); }

    void wipe() noexcept { secure_wipe(bytes_.data(), N); }

    friend bool operator==(const SecretArray& a, const SecretArray& b) noexcept {
        return constant_time_equal(std::span<const std::uint8_t>(a.bytes_), std::span<const std::uint8_t>(b.bytes_));
    }
    // Test frameworks print values they compare; a secret must only show its size.
    friend void PrintTo(const SecretArray&, std::ostream* os) { *os << "<secret of " << N << " bytes>"; }

private:
    std::array<std::uint8_t, N> bytes_;
};

}  // namespace velmora::crypto
