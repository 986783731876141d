#include "engine/core/base64.hpp"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)
// File chunks pass through here whole, so both directions take 24 bytes (32
// symbols) a step where the processor can. The tables follow the classic
// vector formulation: a byte's high and low nibble together tell a valid
// symbol from any other, and one add per symbol maps it to its six bits.

bool has_avx2() {
    // Asked first perhaps from a static initialiser, before the compiler's own detection ran.
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return yes;
}

// Encodes whole 24-byte steps while 28 bytes can be read; answers the bytes consumed.
__attribute__((target("avx2"))) std::size_t encode_steps(const std::uint8_t* in, std::size_t n, char* out) {
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                             65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
    std::size_t i = 0;
    for (; i + 28 <= n; i += 24, out += 32) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
        const __m256i v = _mm256_shuffle_epi8(_mm256_set_m128i(high, low), spread);
        const __m256i t0 = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                              _mm256_set1_epi32(0x04000040));
        const __m256i t1 = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                              _mm256_set1_epi32(0x01000010));
        const __m256i sixes = _mm256_or_si256(t0, t1);
        __m256i pick = _mm256_subs_epu8(sixes, _mm256_set1_epi8(51));
        pick = _mm256_sub_epi8(pick, _mm256_cmpgt_epi8(sixes, _mm256_set1_epi8(25)));
        const __m256i text = _mm256_add_epi8(sixes, _mm256_shuffle_epi8(offsets, pick));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
    }
    return i;
}

// Decodes whole 32-symbol steps of `quads` quads, each writing 32 bytes of which 24
// count (`out` has room for that); stops before a step holding any other byte, which
// the scalar loop then names. Answers the quads decoded.
__attribute__((target("avx2"))) std::size_t decode_steps(const std::uint8_t* in, std::size_t quads,
                                                         std::uint8_t* out) {
    const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                            0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                            0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                              0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i mask_2f = _mm256_set1_epi8(0x2f);
    const __m256i gather = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                            2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    std::size_t q = 0;
    for (; q + 8 <= quads; q += 8, in += 32, out += 24) {
        __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
        const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), mask_2f);
        const __m256i lo = _mm256_shuffle_epi8(lut_lo, _mm256_and_si256(text, mask_2f));
        const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
        if (!_mm256_testz_si256(lo, hi)) break;
        const __m256i eq_2f = _mm256_cmpeq_epi8(text, mask_2f);
        text = _mm256_add_epi8(text, _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles)));
        const __m256i pairs = _mm256_maddubs_epi16(text, _mm256_set1_epi32(0x01400140));
        const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, gather),
                                                           _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
    }
    return q;
}
#endif

}  // namespace

std::size_t encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }
std::size_t decoded_size_upper_bound(std::size_t text_size) { return (text_size + 3) / 4 * 3; }

void encode_append(std::span<const std::uint8_t> bytes, std::string& out) {
    std::size_t start = out.size();
    out.resize(start + encoded_size(bytes.size()));
    char* o = out.data() + start;
    std::size_t i = 0;
#if defined(__x86_64__)
    if (bytes.size() >= 28 && has_avx2()) {
        i = encode_steps(bytes.data(), bytes.size(), o);
        o += i / 3 * 4;
    }
#endif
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
    // Room for the last quad, and for the 8 bytes a vector step writes past its 24.
    std::vector<std::uint8_t> bytes(body / 4 * 3 + 8);
    std::size_t done = 0;
#if defined(__x86_64__)
    if (body >= 32 && has_avx2()) done = decode_steps(in, body / 4, bytes.data());
#endif
    std::size_t bad = 0;
    if (!decode_quads(in + done * 4, body / 4 - done, bytes.data() + done * 3, bad))
        return invalid_symbol(done * 4 + bad, in[done * 4 + bad]);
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
