#pragma once
// The product version a program file carries: the fixed file information of
// a Windows executable's version resource (PE32 and PE32+), or the version
// note of an ELF program, and the check that an installer carries the version
// its signed declaration announces.

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/signature/product_name.hpp"

namespace velmora::update {

// Major and minor from dwProductVersionMS, patch and build from dwProductVersionLS.
using ProductVersion = signature::ProductVersion;

// The product version of a Windows executable. Only the headers, the section
// table, at most 4096 root resource entries and the first 64 bytes of the
// version block are read, each read checked against the bytes held.
Result<ProductVersion> read_product_version(std::span<const std::uint8_t> executable);
// The file offset of a relative virtual address, through the section table
// that starts at `table` and holds `sections` headers.
Result<std::uint64_t> resource_file_offset(std::span<const std::uint8_t> executable, std::uint32_t sections,
                                           std::uint64_t table, std::uint32_t address);
// The installer's major, minor and patch equal the declared version's. ELF
// programs are read through their version note, everything else as a Windows
// executable.
Status verify_installer_version(std::span<const std::uint8_t> installer, std::string_view declared);

}  // namespace velmora::update
