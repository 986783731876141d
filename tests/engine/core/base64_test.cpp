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

}  // namespace
}  // namespace velmora::base64
