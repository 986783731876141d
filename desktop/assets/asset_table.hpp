#pragma once
// The front-end's files as the program carries them: compressed with brotli at
// build time, decompressed when served, every HTML page served with the
// content-security policy completed by its nonces and the script hashes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::desktop::assets {

// The policy of every page, before the per-page nonces and hashes.
std::string_view content_security_policy();

// Placeholders that the front-end's build writes into nonce attributes; each occurrence gets a
// fresh number when a page is served.
inline constexpr std::string_view kScriptNoncePlaceholder = "__VELMORA_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__VELMORA_STYLE_NONCE__";

// One stored file: its key ("/index.html") and its brotli-compressed bytes.
struct StoredAsset {
    std::string_view key;
    std::span<const std::uint8_t> stored;
};

struct ServedAsset {
    std::string key;
    std::string content_type;
    std::vector<std::uint8_t> body;
    std::optional<std::string> policy;  // the Content-Security-Policy header, for HTML pages
};

class AssetTable {
public:
    AssetTable() = default;
    // A table over stored files that live as long as the table (the program's embedded ones).
    AssetTable(std::span<const StoredAsset> files, std::vector<std::string> script_hashes);
    // Reads and compresses every file below `folder`: the build step and tests use this.
    static Result<AssetTable> from_folder(const std::filesystem::path& folder);

    bool empty() const noexcept { return files_.empty(); }
    std::size_t size() const noexcept { return files_.size(); }
    std::vector<std::string> keys() const;
    // The decompressed bytes of a file, or nothing.
    std::optional<std::vector<std::uint8_t>> asset_get(std::string_view key) const;
    std::span<const std::uint8_t> stored(std::string_view key) const;
    // The script hashes of a page: those of every script file (no page has inline scripts).
    const std::vector<std::string>& asset_script_hashes(std::string_view page) const;

    // Serves a request path: the path, then path.html, path/index.html, and index.html.
    std::optional<ServedAsset> serve(std::string_view path) const;

private:
    std::map<std::string, std::span<const std::uint8_t>, std::less<>> files_;
    std::vector<std::vector<std::uint8_t>> owned_;  // the bytes of a table read from a folder
    std::vector<std::string> script_hashes_;
};

// "'sha256-<base64>'" of a script's plain bytes.
std::string script_hash(std::span<const std::uint8_t> plain);
Result<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> plain);
Result<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stored);
std::string content_type_of(std::string_view key);

// The policy of one page: nonces and hashes added to the configured directives.
std::string page_policy(const std::vector<std::string>& script_nonces, const std::vector<std::string>& style_nonces,
                        const std::vector<std::string>& script_hashes);

}  // namespace velmora::desktop::assets
