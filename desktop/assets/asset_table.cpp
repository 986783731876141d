/*
 * Keeps the front-end's files as brotli streams under keys such as "/index.html" and turns a
 * request path into a body, a content type and, for HTML, a policy. A table is either laid over
 * bytes the caller owns or built from a folder, which hashes each script and compresses each file.
 * serve picks a key, decompresses it, writes new nonces into an HTML page and passes those same
 * nonces with the script hashes to page_policy. A page's body and policy therefore belong together
 * and must come from one call.
 */
#include "desktop/assets/asset_table.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "engine/core/base64.hpp"
#include "engine/core/random.hpp"
#include "engine/crypto/sha256.hpp"

namespace velmora::desktop::assets {
namespace {

// The recording and ipc schemes are the program's own, registered with the webview; they are named
// as schemes only, since under WebKitGTK an "http://<scheme>.localhost" source is a real loopback
// address that any local listener could answer. 'wasm-unsafe-eval' lets the renderer compile its
// picture converter, a module of the program's own files that it fetches through the ipc scheme
// (nothing else compiles, as 'unsafe-eval' stays out).
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "media-src 'self' recording: blob:; connect-src ipc: recording:; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Replaces each occurrence of `placeholder` by a fresh random number and collects the numbers.
Status fill_nonces(std::string& page, std::string_view placeholder, std::vector<std::string>& nonces) {
    // The search resumes behind the number just written, so replaced text is not scanned again. On
    // failure the page may be half filled; serve then drops it.
    for (std::size_t at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at)) {
        auto n = random_u64();
        if (!n) return fail("No random numbers for the page's nonces", n.error());
        std::string nonce = std::to_string(*n);
        page.replace(at, placeholder.size(), nonce);
        at += nonce.size();
        nonces.push_back(std::move(nonce));
    }
    return {};
}

// Adds the source unless it is already there as a whole word. In "script-src 'self'
// 'wasm-unsafe-eval'" the second word equals "'self'", so nothing is added. A plain substring
// search would also match inside a longer source.
void add_source(std::string& directive, std::string_view source) {
    // The sources follow the directive's name, separated by blanks.
    std::string_view rest(directive);
    for (std::size_t start = 0; start < rest.size();) {
        std::size_t end = rest.find(' ', start);
        if (end == std::string_view::npos) end = rest.size();
        if (rest.substr(start, end - start) == source) return;
        start = end + 1;
    }
    directive.append(" ").append(source);
}

}  // namespace

std::string_view content_security_policy() { return kPolicy; }

std::string page_policy(const std::vector<std::string>& script_nonces, const std::vector<std::string>& style_nonces,
                        const std::vector<std::string>& script_hashes) {
    std::vector<std::string> directives;
    std::string_view rest = kPolicy;
    // Splits at "; ", so the configured text must keep exactly that separator. The last directive
    // has none behind it: substr takes all that remains and the empty rest ends the loop.
    while (!rest.empty()) {
        const std::size_t end = rest.find("; ");
        directives.emplace_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    }
    for (std::string& d : directives) {
        if (d.starts_with("script-src") && (!script_nonces.empty() || !script_hashes.empty())) {
            add_source(d, "'self'");
            // The quotes are part of the CSP syntax. With the nonce 42 the directive becomes
            // "script-src 'self' 'wasm-unsafe-eval' 'nonce-42'", followed by the hashes, which
            // bring their own quotes from script_hash.
            for (const auto& n : script_nonces) d += " 'nonce-" + n + "'";
            for (const auto& h : script_hashes) d += " " + h;
        } else if (d.starts_with("style-src") && !style_nonces.empty()) {
            add_source(d, "'self'");
            // Browsers ignore 'unsafe-inline' in a directive that carries a nonce. A page with
            // style nonces thus allows only inline style elements that bear one, while a page
            // without them keeps the configured directive.
            for (const auto& n : style_nonces) d += " 'nonce-" + n + "'";
        }
    }
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d;
    }
    return out;
}

// The browser hashes the script as it receives it, so this must be given the bytes before
// compression, unchanged.
std::string script_hash(std::span<const std::uint8_t> plain) {
    const auto digest = crypto::sha256(plain);
    return "'sha256-" + base64::encode(digest) + "'";
}

Result<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> plain) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
    // Holds the buffer's capacity going in and the number of bytes written coming out; the buffer
    // is then cut to that.
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                               plain.data(), &size, out.data())) {
        return fail("brotli could not compress a front-end file");
    }
    out.resize(size);
    return out;
}

Result<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stored) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return fail("brotli decoder unavailable");
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[65536];
    const std::uint8_t* in = stored.data();
    std::size_t in_left = stored.size();
    // Starts as "more output" so that the loop runs at least once. The whole input is offered at
    // once, so a result asking for more input means a cut-off stream; it ends the loop and fails
    // below, as an empty input does. A file of 150000 bytes comes out in pieces of 65536, 65536
    // and 18928.
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t* next = buffer;
        std::size_t out_left = sizeof buffer;
        r = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next, nullptr);
        out.insert(out.end(), buffer, next);
    }
    // Freed before the result is checked, so the failing path releases the decoder too.
    BrotliDecoderDestroyInstance(state);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return fail("a stored front-end file is damaged");
    return out;
}

std::string content_type_of(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},       {".js", "text/javascript"}, {".mjs", "text/javascript"},
        {".css", "text/css"},         {".svg", "image/svg+xml"},  {".png", "image/png"},
        {".jpg", "image/jpeg"},       {".webp", "image/webp"},    {".ico", "image/vnd.microsoft.icon"},
        {".mp4", "video/mp4"},        {".json", "application/json"}, {".woff2", "font/woff2"},
        {".txt", "text/plain"},       {".map", "application/json"},  {".wasm", "application/wasm"},
    };
    // Only the end of the key counts, and letter case matters: "/app.js.map" is JSON, and "/A.PNG"
    // falls through to the general binary type.
    for (const auto& [ext, type] : kTypes) {
        if (key.ends_with(ext)) return std::string(type);
    }
    return "application/octet-stream";
}

AssetTable::AssetTable(std::span<const StoredAsset> files, std::vector<std::string> script_hashes)
    : script_hashes_(std::move(script_hashes)) {
    // Keys are copied, but the spans still point at the caller's bytes. Of two files with the same
    // key the first stays.
    for (const StoredAsset& f : files) files_.emplace(std::string(f.key), f.stored);
    // Sorted so that the policy text does not depend on the order the hashes came in.
    std::sort(script_hashes_.begin(), script_hashes_.end());
}

Result<AssetTable> AssetTable::from_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return fail("No front-end folder at " + folder.string());
    AssetTable table;
    std::vector<std::filesystem::path> paths;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) paths.push_back(it->path());
    }
    // A failed step also leaves the iterator at its end, so only this check tells a broken listing
    // from a finished one.
    if (ec) return fail(Error::platform("Could not list " + folder.string() + ": " + ec.message(), ec.value()));
    // A directory listing has no fixed order; sorting makes each run treat the files in the same
    // one.
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
        std::ifstream in(path, std::ios::binary);
        std::vector<std::uint8_t> plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) return fail("Could not read " + path.string());
        // For the folder "dist", the file "dist/assets/a.js" gets the key "/assets/a.js", the form
        // serve looks up.
        std::string key = "/" + std::filesystem::relative(path, folder).generic_string();
        if (key.ends_with(".js") || key.ends_with(".mjs")) table.script_hashes_.push_back(script_hash(plain));
        auto stored = compress(plain);
        if (!stored) return fail(stored.error());
        // The span in files_ points into this vector's heap buffer. When owned_ grows or the table
        // is moved, the inner vectors are moved and their buffers stay in place, so earlier spans
        // remain valid. Changing a stored vector afterwards would break its span.
        table.owned_.push_back(std::move(*stored));
        table.files_.emplace(std::move(key), table.owned_.back());
    }
    std::sort(table.script_hashes_.begin(), table.script_hashes_.end());
    return table;
}

std::vector<std::string> AssetTable::keys() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : files_) out.push_back(k);
    return out;
}

// Gives the compressed bytes without copying them; an unknown key gives an empty span.
std::span<const std::uint8_t> AssetTable::stored(std::string_view key) const {
    auto it = files_.find(key);
    return it == files_.end() ? std::span<const std::uint8_t>() : it->second;
}

std::optional<std::vector<std::uint8_t>> AssetTable::asset_get(std::string_view key) const {
    auto it = files_.find(key);
    if (it == files_.end()) return std::nullopt;
    auto plain = decompress(it->second);
    // A damaged file looks the same to the caller as a missing one.
    if (!plain) return std::nullopt;
    return std::move(*plain);
}

const std::vector<std::string>& AssetTable::asset_script_hashes(std::string_view) const { return script_hashes_; }

std::optional<ServedAsset> AssetTable::serve(std::string_view path) const {
    while (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    const std::string base = "/" + std::string(path);
    std::string key;
    // "/chat" tries "/chat", "/chat.html", "/chat/index.html" and then "/index.html". An unknown
    // path such as "/missing.js" is therefore answered with the index page as HTML. Only exact
    // keys match and no disk is read, so ".." in a path has no special meaning.
    for (std::string candidate : {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
        if (files_.contains(candidate)) {
            key = std::move(candidate);
            break;
        }
    }
    // Every candidate starts with a slash, so an empty key can only mean that none matched, not
    // even the index page.
    if (key.empty()) return std::nullopt;
    auto plain = asset_get(key);
    if (!plain) return std::nullopt;
    ServedAsset out{key, content_type_of(key), std::move(*plain), std::nullopt};
    if (key.ends_with(".html")) {
        std::string page(out.body.begin(), out.body.end());
        std::vector<std::string> script_nonces, style_nonces;
        if (!fill_nonces(page, kScriptNoncePlaceholder, script_nonces) ||
            !fill_nonces(page, kStyleNoncePlaceholder, style_nonces)) {
            // Without random numbers the page is not served at all, rather than with its
            // placeholders as nonces.
            return std::nullopt;
        }
        // The numbers differ in length from the placeholders, so the whole body is replaced, not
        // patched.
        out.body.assign(page.begin(), page.end());
        out.policy = page_policy(script_nonces, style_nonces, asset_script_hashes(key));
    }
    return out;
}

}  // namespace velmora::desktop::assets
