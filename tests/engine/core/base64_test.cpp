#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/core/base64.hpp"

namespace velmora::base64 {
namespace {

std::string decoded(std::string_view text) {
    auto r = decode(text);
    if (!r) return "error: " + r.error().message();
    return std::string(r->begin(), r->end());
}

TEST(Base64, RoundTripsEveryLength) {
    std::mt19937 rng(1);
    for (std::size_t n = 0; n < 200; ++n) {
        std::vector<std::uint8_t> bytes(n);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        const std::string text = encode(bytes);
        EXPECT_EQ(text.size(), encoded_size(n));
        auto back = decode(text);
        ASSERT_TRUE(back) << n << ": " << back.error().message();
        EXPECT_EQ(*back, bytes);
    }
    EXPECT_EQ(encode(std::string_view("foobar")), "Zm9vYmFy");
    EXPECT_EQ(encode(std::string_view("fo")), "Zm8=");
    EXPECT_EQ(encode(std::string_view("f")), "Zg==");
}

TEST(Base64, RefusalsNameTheFault) {
    const std::pair<const char*, const char*> rows[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Z", "error: Invalid input length: 1"},
        {"Zm9vY", "error: Invalid input length: 5"},
        {"Zg", "error: Invalid padding"},
        {"Zg=", "error: Invalid padding"},
        {"Zm8", "error: Invalid padding"},
        {"Zh==", "error: Invalid last symbol 104, offset 1."},
        {"Zm9=", "error: Invalid last symbol 57, offset 2."},
        {"Zm9v\n", "error: Invalid symbol 10, offset 4."},
        {"Z m8", "error: Invalid symbol 32, offset 1."},
        {"Zm-v", "error: Invalid symbol 45, offset 2."},
        {"Zm_v", "error: Invalid symbol 95, offset 2."},
        {"=", "error: Invalid symbol 61, offset 0."},
        {"Z===", "error: Invalid symbol 61, offset 1."},
        {"Zg=A", "error: Invalid symbol 61, offset 2."},
        {"Zg==Zg==", "error: Invalid symbol 61, offset 2."},
        {"Zg===", "error: Invalid symbol 61, offset 2."},
        {"!AAA\n", "error: Invalid symbol 10, offset 4."},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA!AAA", "error: Invalid symbol 33, offset 36."},
    };
    for (const auto& [text, want] : rows) EXPECT_EQ(decoded(text), want) << '"' << text << '"';
}

// Long texts decode 32 symbols a step where the processor can: every byte that
// is not a symbol is still named at its own offset, wherever it falls in a step,
// and every symbol still decodes to its six bits.
TEST(Base64, LongTextsNameEveryStrayByteAtItsOffset) {
    std::mt19937 rng(2);
    std::vector<std::uint8_t> bytes(300);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const std::string text = encode(bytes);
    ASSERT_EQ(text.size(), 400u);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t at : {0u, 5u, 31u, 32u, 47u, 63u, 200u, 367u, 395u}) {
        for (int value = 0; value < 256; ++value) {
            std::string changed = text;
            changed[at] = static_cast<char>(value);
            auto back = decode(changed);
            if (alphabet.find(static_cast<char>(value)) == std::string::npos) {
                ASSERT_FALSE(back) << at << " " << value;
                EXPECT_EQ(back.error().message(),
                          "Invalid symbol " + std::to_string(value) + ", offset " + std::to_string(at) + ".");
            } else {
                ASSERT_TRUE(back) << at << " " << value;
                std::vector<std::uint8_t> want = bytes;
                const std::size_t six = alphabet.find(static_cast<char>(value));
                // The symbol's six bits land in the three bytes of its quad.
                std::uint32_t quad = std::uint32_t(want[at / 4 * 3]) << 16 | std::uint32_t(want[at / 4 * 3 + 1]) << 8 |
                                     want[at / 4 * 3 + 2];
                const unsigned shift = 18 - 6 * static_cast<unsigned>(at % 4);
                quad = (quad & ~(63u << shift)) | static_cast<std::uint32_t>(six) << shift;
                want[at / 4 * 3] = static_cast<std::uint8_t>(quad >> 16);
                want[at / 4 * 3 + 1] = static_cast<std::uint8_t>(quad >> 8);
                want[at / 4 * 3 + 2] = static_cast<std::uint8_t>(quad);
                EXPECT_EQ(*back, want) << at << " " << value;
            }
        }
    }
    // Every length around the step sizes of both directions.
    for (std::size_t n = 20; n < 120; ++n) {
        const std::vector<std::uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        auto back = decode(encode(part));
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(*back, part) << n;
    }
}

}  // namespace
}  // namespace velmora::base64
