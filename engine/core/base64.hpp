#pragma once
// Standard base64 (RFC 4648 section 4): canonical "=" padding, no white space,
// zero trailing bits. Failures carry the exact texts peers and logs expect.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/core/secret.hpp"

namespace velmora::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
inline std::string encode(std::string_view bytes) {
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
// Appends the encoding of `bytes` to `out`.
void encode_append(std::span<const std::uint8_t> bytes, std::string& out);
std::size_t encoded_size(std::size_t bytes);

Result<std::vector<std::uint8_t>> decode(std::string_view text);
// Decodes into `out` (resized to fit); on failure `out` is left empty.
Status decode_into(std::string_view text, std::vector<std::uint8_t>& out);
// Decodes a secret (a private key, say) into wiped memory.
Result<SecretBytes> decode_secret(std::string_view text);
// The decoded size of a text, when decoding it succeeds.
std::size_t decoded_size_upper_bound(std::size_t text_size);

}  // namespace velmora::base64
