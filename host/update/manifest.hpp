#pragma once
// The Host update manifest: the signed description of a Host release (its
// product, compatibility schemas, version and the SHA-256 and length of the
// two program files), its validation, the check of a file against its
// declaration, and the upgrade decision. The update journal stores the same
// records.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"
#include "host/update/declaration.hpp"

namespace velmora::update {

inline constexpr std::string_view kHostManifestProduct = "olvenar-host-service";
// Declared files are 1 byte to 64 MiB long.
inline constexpr std::uint64_t kMaxUpdateFileSize = 67108864;

// One file of a release.
struct Artifact {
    std::string sha256;
    std::uint64_t length = 0;
    // {"sha256": ..., "length": ...}
    std::string serialize() const;
    friend bool operator==(const Artifact&, const Artifact&) = default;
};

constexpr auto json_schema(std::type_identity<Artifact>) {
    return json::strict_record<Artifact>("struct Artifact", json::field("sha256", &Artifact::sha256),
                                         json::field("length", &Artifact::length));
}

// The two program files of an installation, in their fixed order: the Host
// service program, then the Host status app's program.
using ArtifactPair = std::array<Artifact, 2>;

struct ArtifactPairCodec {
    static constexpr std::string_view expecting = "an array of length 2";
    static bool read(json::Parser& p, ArtifactPair& out);
    static void write(json::Writer& w, const ArtifactPair& v);
};

struct Manifest {
    std::string product;
    std::uint32_t schema = 0;
    std::uint32_t state_schema = 0;
    std::string version;
    ArtifactPair files;

    // Reads the JSON shape only; `validate` checks the values.
    static Result<Manifest> deserialize(std::string_view text);
    // The first failing rule: product and schemas, version, then each file.
    Status validate() const;
    friend bool operator==(const Manifest&, const Manifest&) = default;
};

constexpr auto json_schema(std::type_identity<Manifest>) {
    return json::strict_record<Manifest>(
        "struct Manifest", json::field("product", &Manifest::product), json::field("schema", &Manifest::schema),
        json::field("stateSchema", &Manifest::state_schema), json::field("version", &Manifest::version),
        json::field<ArtifactPairCodec>("files", &Manifest::files));
}

// Length first (no digest for a file of the wrong size), then the SHA-256,
// whose digits compare without letter case.
Status verify_artifact(std::span<const std::uint8_t> bytes, const Artifact& artifact);

struct OpenedManifest {
    Manifest manifest;
    std::string key_id;
};

// Reads, opens (kind "host-service"), parses and validates the Host's signed update document.
Result<OpenedManifest> open_host_manifest(std::span<const TrustedKey> trusted, std::string_view document);

// True when the manifest's version is after both the current and the floor
// version and within the upgrade span of the current one.
Result<bool> manifest_is_upgrade(const Manifest& manifest, std::string_view current, std::string_view floor);

}  // namespace velmora::update
