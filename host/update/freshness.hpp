#pragma once
// The short-lived declaration beside the update feed that names the current
// Host service feed by its SHA-256 and says until when it is current. It is
// what keeps a replayed old feed from passing as the latest one.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "engine/core/error.hpp"
#include "engine/json/codec.hpp"
#include "host/update/declaration.hpp"

namespace velmora::update {

inline constexpr std::string_view kFreshnessProduct = "olvenar-feed-freshness";
// 91 days: the longest period a freshness declaration may cover.
inline constexpr std::int64_t kMaxFreshnessPeriod = 7862400;

struct Freshness {
    std::string product;
    std::string version;
    std::string host_service;  // SHA-256 of the Host service feed declaration, hexadecimal, either case
    std::int64_t issued_at = 0;
    std::int64_t expires_at = 0;
    friend bool operator==(const Freshness&, const Freshness&) = default;
};

constexpr auto json_schema(std::type_identity<Freshness>) {
    using json::field;
    return json::strict_record<Freshness>("struct Freshness", field("product", &Freshness::product),
                                          field("version", &Freshness::version),
                                          field("hostService", &Freshness::host_service),
                                          field("issuedAt", &Freshness::issued_at),
                                          field("expiresAt", &Freshness::expires_at));
}

// What a declaration says about the feed just downloaded.
struct FreshnessCheck {
    struct Current {
        std::int64_t expires_at = 0;
        friend bool operator==(const Current&, const Current&) = default;
    };
    struct Expired {
        std::int64_t expires_at = 0;
        friend bool operator==(const Expired&, const Expired&) = default;
    };
    struct Mismatch {
        friend bool operator==(const Mismatch&, const Mismatch&) = default;
    };
    struct Invalid {
        Error error;
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };
    std::variant<Current, Expired, Mismatch, Invalid> outcome;
};

// Verifies the declaration against the trusted keys and compares it with the
// exact bytes of the feed declaration (the envelope as downloaded). Expiry is
// judged at `now` (Unix seconds); the issue time is never compared with it.
FreshnessCheck open_freshness(std::span<const TrustedKey> trusted, std::string_view declaration,
                              std::span<const std::uint8_t> feed, std::int64_t now);

}  // namespace velmora::update
