#pragma once
// Hashing for sets whose members a peer chooses (held keys, cursor shape
// keys): SipHash under a key drawn at random for each set, so that no peer can
// aim its values at one bucket.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>

namespace velmora::session {

class KeyedHasher {
public:
    // A fresh random key.
    KeyedHasher();
    std::size_t operator()(std::span<const std::uint8_t> bytes) const noexcept;

private:
    std::array<std::uint8_t, 16> key_;
};

// The bytes by which set members are hashed; a record type declares its own
// `hash_bytes` beside it, where argument-dependent lookup finds it.
inline std::span<const std::uint8_t> hash_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::span<const std::uint8_t> hash_bytes(const std::string& text) noexcept {
    return hash_bytes(std::string_view(text));
}
inline std::span<const std::uint8_t, 1> hash_bytes(const std::uint8_t& value) noexcept {
    return std::span<const std::uint8_t, 1>(&value, 1);
}

// The hash of a set member: its bytes (`hash_bytes(value)`) under the set's key.
template <class T>
struct KeyedHash {
    using is_transparent = void;
    KeyedHasher hasher;

    template <class U>
    std::size_t operator()(const U& value) const noexcept {
        return hasher(hash_bytes(value));
    }
};

template <class T, class Eq = std::equal_to<>>
using KeyedSet = std::unordered_set<T, KeyedHash<T>, Eq>;

}  // namespace velmora::session
