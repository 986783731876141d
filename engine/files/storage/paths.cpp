#include "engine/files/storage/paths.hpp"

#include "engine/core/utf8.hpp"
#include "engine/files/file_names.hpp"

namespace velmora::files::storage {
namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "X:" followed by a separator.
bool has_drive_root(std::string_view path) {
    return path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && is_separator(path[2]);
}

// The names after the drive root, without empty and "." components.
std::vector<std::string_view> split_below_root(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t at = 3;
    while (at < path.size()) {
        std::size_t end = at;
        while (end < path.size() && !is_separator(path[end])) ++end;
        const std::string_view part = path.substr(at, end - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        at = end + 1;
    }
    return parts;
}

}  // namespace

bool is_partial_transfer_name(std::string_view name) {
    if (name.size() != kPartialNameBytes || !name.starts_with(kPartialPrefix) || !name.ends_with(kPartialSuffix))
        return false;
    const std::string_view digits = name.substr(kPartialPrefix.size(), 64);
    for (char c : digits) {
        if (!is_hex_digit(c)) return false;
    }
    return true;
}

bool is_openable_name(std::string_view name) { return is_valid_file_name(name) || is_partial_transfer_name(name); }

Result<DrivePath> check_requested_path(std::string_view path, const DriveTypeOf& drive_type) {
    if (path.size() > kDirectoryPathBytes) return fail("Invalid directory path");
    for (std::size_t at = 0; at < path.size();) {
        const char32_t c = utf8::next(path, at);
        if (c != utf8::kIllFormed && utf8::is_control(c)) return fail("Invalid directory path");
    }
    if (!has_drive_root(path)) return fail("Only absolute local drive paths are supported");
    if (!is_requestable_drive(drive_type(path[0]))) return fail("Network and device paths are not allowed");
    DrivePath out{path[0], {}};
    for (std::string_view part : split_below_root(path)) {
        if (part == "..") return fail("Relative traversal is not allowed");
        if (!is_valid_file_name(part)) return fail("Invalid path component");
        out.components.emplace_back(part);
    }
    return out;
}

Result<DrivePath> split_absolute_path(std::string_view path) {
    if (!has_drive_root(path)) return fail("Absolute local directory required");
    DrivePath out{path[0], {}};
    for (std::string_view part : split_below_root(path)) {
        if (part == "..") return fail("Relative traversal is not allowed");
        out.components.emplace_back(part);
    }
    return out;
}

std::string display_path(std::string_view path) {
    static constexpr std::string_view kVerbatim = "\\\\?\\";
    if (path.starts_with(kVerbatim)) path.remove_prefix(kVerbatim.size());
    return utf8::sanitized(path);
}

}  // namespace velmora::files::storage
