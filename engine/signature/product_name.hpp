#pragma once
// The product name and version a program file names itself by: ELF notes of
// the owner "Velmora" in a note section of the file. Type 1 holds the product
// name in UTF-8 (padded with NUL bytes), type 2 the product version as four
// 16-bit little-endian numbers (major, minor, patch, build). They stand where
// a Windows program carries the ProductName and the fixed product version of
// its version resource.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::signature {

inline constexpr std::string_view kNoteOwner = "Velmora";
inline constexpr std::uint32_t kProductNameNoteType = 1;
inline constexpr std::uint32_t kProductVersionNoteType = 2;
// The section name the build tools give the note.
inline constexpr std::string_view kProductNoteSection = ".note.velmora";
// Notes this long or longer are not read.
inline constexpr std::size_t kMaxProductNote = 1u << 20;

inline constexpr std::string_view kProductName = "Velmora";
inline constexpr std::string_view kFormerProductName = "Olvenar";

// The bytes of a note section that names `product` (for build tools and tests).
std::vector<std::uint8_t> product_name_note(std::string_view product);

struct ProductVersion {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t patch = 0;
    std::uint16_t build = 0;
    friend bool operator==(const ProductVersion&, const ProductVersion&) = default;
};

// The bytes of a note section that gives `version` (for build tools and tests).
std::vector<std::uint8_t> product_version_note(const ProductVersion& version);
// The product version note of an ELF program: "The program has no version
// resource" as for the name; "The program's version note is malformed" when
// its description is not 8 bytes.
Result<ProductVersion> product_version_of(std::span<const std::uint8_t> program);
// True when the bytes begin as an ELF file does.
bool is_elf(std::span<const std::uint8_t> program) noexcept;

// The product name in the program's bytes: ill-formed UTF-8 becomes U+FFFD and
// trailing NUL characters are removed. "The program has no version resource"
// when the bytes are no ELF file of 32 or 64 bits (little-endian), hold no
// such note, or the note is 1 MiB or longer; "The program's version resource
// has no product name" when the name is empty.
Result<std::string> product_name_of(std::span<const std::uint8_t> program);
// The same for a file; a file that cannot be read gives the file-system error.
Result<std::string> read_product_name(const std::filesystem::path& path);

// True when `actual` is `expected`, or when `expected` is "Velmora" or starts
// with "Velmora " and `actual` is the former name "Olvenar" with the same rest.
bool product_name_matches(std::string_view actual, std::string_view expected);

}  // namespace velmora::signature
