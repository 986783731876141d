/*
 * Judges names by their text alone, without touching the disk. The main check refuses whole-name
 * cases first, then walks the UTF-8 text one code point at a time, and finally tests the part
 * before the first dot against the device names. The bundle check puts a fixed prefix and an
 * extension on top of the same rules.
 */
#include "engine/files/file_names.hpp"

#include <array>

#include "engine/core/utf8.hpp"

namespace velmora {
namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Bytes outside the ASCII letters must be equal, so the result does not depend on a locale.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    }
    return true;
}

}  // namespace
}  // namespace velmora

namespace velmora::files::storage {
namespace {

// Windows opens a device for these names whatever extension follows them.
// Windows also drops trailing spaces and dots from the stem ("con .txt" is CON)
// and counts the superscript digits 1 to 3 as port numbers ("COM¹").
bool is_reserved_device_name(std::string_view name) {
    // Cuts at the first dot, not the last: "nul.tar.gz" gives "nul". A name without a dot is taken
    // whole.
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
    static constexpr std::array<std::string_view, 6> kFixed = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (std::string_view reserved : kFixed) {
        if (equals_ignoring_ascii_case(stem, reserved)) return true;
    }
    if (stem.size() < 4) return false;
    const std::string_view base = stem.substr(0, 3);
    if (!equals_ignoring_ascii_case(base, "COM") && !equals_ignoring_ascii_case(base, "LPT")) return false;
    const std::string_view port = stem.substr(3);
    static constexpr std::array<std::string_view, 3> kSuperscripts = {"\xc2\xb9", "\xc2\xb2", "\xc2\xb3"};
    // Exactly one digit counts, so "COM1" is reserved and "COM10" is not. The superscript digits
    // take two bytes each in UTF-8 and are therefore compared as strings.
    if (port.size() == 1) return port[0] >= '0' && port[0] <= '9';
    for (std::string_view superscript : kSuperscripts) {
        if (port == superscript) return true;
    }
    return false;
}

bool is_forbidden_char(char32_t cp) {
    if (utf8::is_control(cp)) return true;
    // Bidirectional marks, embeddings, overrides and isolates, which can show the letters of a
    // name in another order than they are stored.
    if (cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
        (cp >= 0x2066 && cp <= 0x2069))
        return true;
    switch (cp) {
        case '/': case '\\': case ':': case '<': case '>': case '"': case '|': case '?': case '*': return true;
        default: return false;
    }
}

}  // namespace

bool is_valid_file_name(std::string_view name) {
    if (name.empty() || name.size() > kFileNameBytes) return false;
    if (name == "." || name == "..") return false;
    if (name.starts_with(".kz4w-") || name.starts_with(".tarnis-")) return false;
    if (name.back() == ' ' || name.back() == '.') return false;
    for (std::size_t at = 0; at < name.size();) {
        // next() also moves `at` forward, which is why the loop header has no step.
        const char32_t c = utf8::next(name, at);
        if (c == utf8::kIllFormed || is_forbidden_char(c)) return false;
    }
    return !is_reserved_device_name(name);
}

bool has_extension(std::string_view name, std::string_view extension) {
    // The length test must come first, or the subtraction would wrap for a name shorter than the
    // extension.
    return name.size() >= extension.size() &&
           equals_ignoring_ascii_case(name.substr(name.size() - extension.size()), extension);
}

}  // namespace velmora::files::storage

namespace velmora::clipboard::bundle {

bool is_bundle_file_name(std::string_view name) {
    static constexpr std::string_view kPrefix = "Velmora clipboard ";
    static constexpr std::string_view kExtension = ".VLCLIP";
    return files::storage::is_valid_file_name(name) && name.starts_with(kPrefix) &&
           files::storage::has_extension(name, kExtension);
}

}  // namespace velmora::clipboard::bundle
