#pragma once
// Test contents of known bytes, their hashes, and whole-file reads and writes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "support/process.hpp"

namespace velmora::test {

using Bytes = std::vector<std::uint8_t>;

// `size` bytes that differ with `seed`.
inline Bytes pattern(std::size_t size, unsigned seed = 1) {
    Bytes out(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return out;
}

inline std::string sha_of(const Bytes& bytes) { return hex::encode(crypto::sha256(bytes)); }

inline Bytes read_bytes(const std::filesystem::path& path) {
    const std::string text = read_text_file(path);
    return Bytes(text.begin(), text.end());
}

inline void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
    write_text_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The partial-transfer files in `folder`.
inline std::vector<std::string> partial_files(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(".kz4w-")) out.push_back(entry.path().filename());
    return out;
}

}  // namespace velmora::test
