/*
 * Decides whether the downloaded feed is the one a signed declaration names, and whether that
 * declaration still holds. The signature is verified before the payload is parsed, and the
 * record's own fields are checked before the feed's hash and the clock. The first failing step
 * sets the outcome, so a feed that does not match is reported as Mismatch even when the
 * declaration has also expired.
 */
#include "host/update/freshness.hpp"

#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "host/update/version.hpp"

namespace velmora::update {
namespace {

FreshnessCheck invalid(Error error) { return {FreshnessCheck::Invalid{std::move(error)}}; }

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

}  // namespace

FreshnessCheck open_freshness(std::span<const TrustedKey> trusted, std::string_view declaration,
                              std::span<const std::uint8_t> feed, std::int64_t now) {
    auto envelope = read_signed_declaration(declaration);
    if (!envelope) return invalid(std::move(envelope.error()));
    auto opened = open_signed_declaration(trusted, *envelope, ReleaseKind::Freshness, {});
    if (!opened) return invalid(std::move(opened.error()));
    const std::string_view payload(reinterpret_cast<const char*>(opened->payload.data()), opened->payload.size());
    auto record = json::read<Freshness>(payload);
    if (!record) return invalid(std::move(record.error()));
    if (record->product != kFreshnessProduct) return invalid(Error("Not a feed freshness document"));
    if (!is_canonical_version(record->version)) return invalid(Error("Invalid release version"));
    // Both times are signed 64-bit: the difference is taken without overflow.
    const bool ordered = record->expires_at > record->issued_at;
    // The order is tested first, so the unsigned difference is the true period. Issued at 1000, an
    // expiry of 7863400 is just accepted and 7863401 is refused.
    if (!ordered || static_cast<std::uint64_t>(record->expires_at) - static_cast<std::uint64_t>(record->issued_at) >
                        static_cast<std::uint64_t>(kMaxFreshnessPeriod))
        return invalid(Error("Invalid freshness period"));
    // A hash text of the wrong length or with other characters simply differs, so it ends as
    // Mismatch, not Invalid.
    if (!equal_ignoring_ascii_case(hex::encode(crypto::sha256(feed)), record->host_service))
        return {FreshnessCheck::Mismatch{}};
    // The expiry second itself already counts as expired.
    if (now >= record->expires_at) return {FreshnessCheck::Expired{record->expires_at}};
    return {FreshnessCheck::Current{record->expires_at}};
}

}  // namespace velmora::update
