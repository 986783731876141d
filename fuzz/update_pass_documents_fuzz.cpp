// What an update pass downloads, read as the pass reads it under a fixed trusted key: the Host
// update document, the feed's freshness record for it, a test ring's document, and a program
// file against the release's declared files. No crash, no leak, and nothing the fuzzer wrote
// passes for a document the key signed (the fuzzer cannot sign with it). The input holds the
// four parts one after another, each behind a two-byte big-endian length.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "host/maintenance/update_pass.hpp"
#include "host/update/manifest.hpp"

namespace {

// A P-256 key whose private half is kept by no one.
constexpr velmora::update::TrustedKey kTrusted[] = {
    {velmora::update::TrustedKey::Kind::P256,
     "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEL17NaKgEAfO+TXo1lm2ZSqbWBRk31PKp//Rht8jnuXIr/WHWngH55/4qWFOwdVJ3bFo+7UTtV0JLMuCJbzBLyA==",
     velmora::update::kReleaseKeyId}};

constexpr std::string_view kInvalidRecord = "Velmora Host: the update feed's freshness record is invalid (";

// The next part of the input, or what is left when its length runs past the end.
std::string_view next_part(std::string_view& rest) {
    if (rest.size() < 2) {
        const std::string_view all = rest;
        rest = {};
        return all;
    }
    const std::size_t length = (static_cast<unsigned char>(rest[0]) << 8) | static_cast<unsigned char>(rest[1]);
    rest.remove_prefix(2);
    const std::string_view part = rest.substr(0, length);
    rest.remove_prefix(part.size());
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view feed = next_part(rest);
    const std::string_view record = next_part(rest);
    const std::string_view ring = next_part(rest);
    const std::string_view file = next_part(rest);

    if (update::open_host_manifest(kTrusted, feed)) std::abort();

    // The release a signed main feed would have given.
    const update::Manifest release{std::string(update::kHostManifestProduct), 1, 1, "0.49.5",
                                   {update::Artifact{std::string(64, 'a'), 4096},
                                    update::Artifact{std::string(64, 'b'), 1}}};
    // The record is judged for the fuzzed feed: an unsigned record is only ever "invalid".
    if (const auto message = maintenance::freshness_message(kTrusted, record, feed, 1767225600)) {
        if (!message->starts_with(kInvalidRecord) || !message->ends_with(")")) std::abort();
    }
    if (maintenance::ring_release(kTrusted, ring, release)) std::abort();

    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
    for (const update::Artifact& declared : release.files)
        if (update::verify_artifact(bytes, declared)) std::abort();
    return 0;
}
