#pragma once
// The product name a program file names itself by: an ELF note of the owner
// "Velmora", type 1, whose description is the product name in UTF-8 (padded
// with NUL bytes), in a note section of the file. It stands where a Windows
// program carries the ProductName of its version resource.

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
// The section name the build tools give the note.
inline constexpr std::string_view kProductNoteSection = ".note.velmora";
// Notes this long or longer are not read.
inline constexpr std::size_t kMaxProductNote = 1u << 20;

inline constexpr std::string_view kProductName = "Velmora";
inline constexpr std::string_view kFormerProductName = "Olvenar";

// The bytes of a note section that names `product` (for build tools and tests).
std::vector<std::uint8_t> product_name_note(std::string_view product);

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
