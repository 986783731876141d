#include "engine/core/base64.hpp"

#include <array>

namespace velmora::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (int i = 0; i < 64; ++i) t[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}
constexpr auto kTable = make_table();

std::unexpected<Error> invalid_symbol(std::size_t offset, std::uint8_t byte) {
    return fail("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

// Decodes whole quads without padding; reports the first bad symbol in order.
bool decode_quads(const std::uint8_t* in, std::size_t quads, std::uint8_t* out, std::size_t& bad) {
    for (std::size_t q = 0; q < quads; ++q, in += 4, out += 3) {
        std::uint32_t a = kTable[in[0]], b = kTable[in[1]], c = kTable[in[2]], d = kTable[in[3]];
        if (((a | b | c | d) & 0x80) != 0) {  // only the invalid marker has the high bit
            for (int i = 0; i < 4; ++i) {
                if (kTable[in[i]] == kInvalid) {
                    bad = q * 4 + static_cast<std::size_t>(i);
                    return false;
                }
            }
        }
        std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
        out[0] = static_cast<std::uint8_t>(v >> 16);
        out[1] = static_cast<std::uint8_t>(v >> 8);
        out[2] = static_cast<std::uint8_t>(v);
    }
    return true;
}

}  // namespace

std::size_t encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }
std::size_t decoded_size_upper_bound(std::size_t text_size) { return (text_size + 3) / 4 * 3; }

void encode_append(std::span<const std::uint8_t> bytes, std::string& out) {
    std::size_t start = out.size();
    out.resize(start + encoded_size(bytes.size()));
    char* o = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, o += 4) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = kAlphabet[(v >> 6) & 63];
        o[3] = kAlphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 16;
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = kPad;
        o[3] = kPad;
    } else if (rest == 2) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8;
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = kAlphabet[(v >> 6) & 63];
        o[3] = kPad;
    }
}

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    encode_append(bytes, out);
    return out;
}

Status decode_into(std::string_view text, std::vector<std::uint8_t>& out) {
    out.clear();
    const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    const std::size_t rem = n % 4;

    // A stray last byte (a new line, say) is named before anything else.
    if (rem == 1 && in[n - 1] != kPad && kTable[in[n - 1]] == kInvalid) return invalid_symbol(n - 1, in[n - 1]);

    // Every quad but the last (which may carry padding) decodes in the fast loop.
    const std::size_t body = rem == 0 ? (n >= 4 ? n - 4 : 0) : n - rem;
    std::vector<std::uint8_t> bytes(body / 4 * 3 + 3);
    std::size_t bad = 0;
    if (!decode_quads(in, body / 4, bytes.data(), bad)) return invalid_symbol(bad, in[bad]);
    std::size_t written = body / 4 * 3;

    // The last, possibly partial or padded, quad.
    std::uint8_t morsels[4] = {0, 0, 0, 0};
    std::size_t count = 0, pads = 0, first_pad = 0;
    std::uint8_t last_symbol = 0;
    for (std::size_t k = body; k < n; ++k) {
        const std::uint8_t b = in[k];
        const std::size_t at = k - body;
        if (b == kPad) {
            if (at < 2) return invalid_symbol(k, b);
            if (pads == 0) first_pad = k;
            ++pads;
            continue;
        }
        if (pads > 0) return invalid_symbol(first_pad, kPad);
        last_symbol = b;
        const std::uint8_t m = kTable[b];
        if (m == kInvalid) return invalid_symbol(k, b);
        morsels[count++] = m;
    }
    if (n != 0 && count < 2) return fail("Invalid input length: " + std::to_string(body + count));
    if ((pads + count) % 4 != 0) return fail("Invalid padding");

    const std::size_t tail = count * 6 / 8;
    std::uint32_t v = std::uint32_t(morsels[0]) << 26 | std::uint32_t(morsels[1]) << 20 |
                      std::uint32_t(morsels[2]) << 14 | std::uint32_t(morsels[3]) << 8;
    const std::uint32_t mask = tail == 0 ? ~0u : ~0u >> (tail * 8);
    if ((v & mask) != 0) {
        return fail("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                    std::to_string(body + count - 1) + ".");
    }
    for (std::size_t t = 0; t < tail; ++t) bytes[written++] = static_cast<std::uint8_t>(v >> (24 - 8 * t));
    bytes.resize(written);
    out = std::move(bytes);
    return {};
}

Result<std::vector<std::uint8_t>> decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    if (auto s = decode_into(text, out); !s) return std::unexpected(s.error());
    return out;
}

Result<SecretBytes> decode_secret(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    if (auto r = decode_into(text, bytes); !r) return std::unexpected(std::move(r.error()));
    SecretBytes out(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    secure_wipe(bytes.data(), bytes.size());
    return out;
}

}  // namespace velmora::base64
