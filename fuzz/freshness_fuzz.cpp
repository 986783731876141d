// The feed freshness check on arbitrary declarations under a fixed trusted
// key: no crash, no leak, and never "current" or "expired" for a declaration
// that key did not sign (the fuzzer cannot sign with it).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/update/freshness.hpp"

namespace {

// A P-256 key whose private half is kept by no one.
constexpr velmora::update::TrustedKey kTrusted[] = {
    {velmora::update::TrustedKey::Kind::P256,
     "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEL17NaKgEAfO+TXo1lm2ZSqbWBRk31PKp//Rht8jnuXIr/WHWngH55/4qWFOwdVJ3bFo+7UTtV0JLMuCJbzBLyA==",
     velmora::update::kReleaseKeyId}};

constexpr std::string_view kFeed = R"({"payload":"e30=","signatures":[]})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::update;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto feed = std::span(reinterpret_cast<const std::uint8_t*>(kFeed.data()), kFeed.size());
    const FreshnessCheck check = open_freshness(kTrusted, text, feed, 1767225600);
    if (std::holds_alternative<FreshnessCheck::Current>(check.outcome) ||
        std::holds_alternative<FreshnessCheck::Expired>(check.outcome) ||
        std::holds_alternative<FreshnessCheck::Mismatch>(check.outcome))
        std::abort();
    if (std::get<FreshnessCheck::Invalid>(check.outcome).error.message().empty()) std::abort();
    return 0;
}
