/*
 * Reads the product version out of a Windows executable's bytes and compares it with the version
 * an update declares. read_product_version walks from the file header to the section table, then
 * down the three levels of the resource tree to the version block. Every offset comes from the
 * file, so the end of a read is checked with Image::past before the read. Addresses become file
 * offsets through resource_file_offset, while offsets inside the tree count from its root.
 * Installers that are ELF files take another reader in verify_installer_version.
 */
#include "host/update/product_version.hpp"

#include <algorithm>
#include <string>

#include "engine/core/little_endian.hpp"
#include "host/update/version.hpp"

namespace velmora::update {
namespace {

// Together with the entry limit below, bounds the work a file can cause through its own counts.
constexpr std::uint32_t kMaxSections = 96;
constexpr std::uint32_t kMaxRootEntries = 4096;
constexpr std::uint32_t kVersionResourceType = 16;
constexpr std::uint32_t kHighBit = 0x80000000u;
constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BDu;

std::unexpected<Error> truncated() { return fail("Truncated executable"); }
std::unexpected<Error> not_windows() { return fail("Not a Windows executable"); }
std::unexpected<Error> no_resources() { return fail("Executable has no resources"); }
std::unexpected<Error> no_version() { return fail("Executable has no version resource"); }
std::unexpected<Error> bad_tree() { return fail("Invalid resource tree"); }
std::unexpected<Error> bad_version() { return fail("Invalid version resource"); }

// Little-endian reads; `end > size` is the only bounds rule, in 64 bits so
// that no offset from the file can wrap.
class Image {
public:
    explicit Image(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const { return bytes_.size(); }
    // The read methods do no check themselves; callers pass the end of the bytes they need here
    // first. An end equal to the size is allowed.
    bool past(std::uint64_t end) const { return end > bytes_.size(); }
    std::uint16_t u16(std::uint64_t at) const { return get_le<std::uint16_t>(bytes_.data() + at); }
    std::uint32_t u32(std::uint64_t at) const { return get_le<std::uint32_t>(bytes_.data() + at); }
    const std::uint8_t* at(std::uint64_t offset) const { return bytes_.data() + offset; }

private:
    std::span<const std::uint8_t> bytes_;
};

// "VS_VERSION_INFO" in UTF-16LE and its terminating zero.
constexpr auto kVersionKey = [] {
    // 15 characters take 30 bytes, and the 2 left at zero are the terminator.
    std::array<std::uint8_t, 32> key{};
    constexpr std::string_view text = "VS_VERSION_INFO";
    for (std::size_t i = 0; i < text.size(); ++i) key[2 * i] = static_cast<std::uint8_t>(text[i]);
    return key;
}();

}  // namespace

// Maps a virtual address to a file offset through the section that holds it. The result is not
// compared with the file's size, so callers check it with past before reading.
Result<std::uint64_t> resource_file_offset(std::span<const std::uint8_t> executable, std::uint32_t sections,
                                           std::uint64_t table, std::uint32_t address) {
    const Image file(executable);
    for (std::uint64_t k = 0; k < sections; ++k) {
        const std::uint64_t header = table + 40 * k;
        if (file.past(header + 24)) return truncated();
        const std::uint32_t virtual_size = file.u32(header + 8);
        const std::uint32_t virtual_address = file.u32(header + 12);
        const std::uint32_t raw_size = file.u32(header + 16);
        const std::uint32_t raw_offset = file.u32(header + 20);
        if (address < virtual_address) continue;
        // Cannot wrap, since lower addresses were skipped above.
        const std::uint64_t delta = address - virtual_address;
        if (delta >= std::max(virtual_size, raw_size)) continue;
        // A section can be larger in memory than in the file, and the part past raw_size has no
        // bytes to read. With virtual address 0x3000 and raw offset 0x1200, address 0x3010 gives
        // 0x1210.
        if (delta < raw_size) return std::uint64_t{raw_offset} + delta;
        return fail("Resource outside file data");
    }
    return fail("Resource outside every section");
}

Result<ProductVersion> read_product_version(std::span<const std::uint8_t> executable) {
    const Image file(executable);
    if (file.size() < 2 || file.u16(0) != 0x5A4D) return not_windows();
    if (file.size() < 64) return truncated();
    const std::uint64_t e = file.u32(60);
    if (file.past(e + 4) || file.u32(e) != 0x4550) return not_windows();
    if (file.past(e + 8) || file.past(e + 26)) return truncated();
    const std::uint32_t sections = file.u16(e + 6);
    const std::uint64_t optional_size = file.u16(e + 20);
    const std::uint16_t magic = file.u16(e + 24);
    // Becomes the start of the data directories, which lie 16 bytes further on in the 64-bit
    // format.
    std::uint64_t d = 0;
    if (magic == 0x10B) d = e + 120;
    else if (magic == 0x20B) d = e + 136;
    else return fail("Unsupported executable format");
    if (file.past(d)) return truncated();
    // The directory count sits just before the table. Resources are the third entry, at 2 * 8 = 16
    // bytes, so a count under 3 means there are none.
    if (file.u32(d - 4) < 3) return no_resources();
    if (file.past(d + 20)) return truncated();
    const std::uint32_t resource_address = file.u32(d + 16);
    if (resource_address == 0) return no_resources();
    if (sections > kMaxSections) return fail("Invalid section table");
    // The section table follows the optional header, whose length is taken from the file.
    const std::uint64_t table = e + 24 + optional_size;

    auto root_at = resource_file_offset(executable, sections, table, resource_address);
    if (!root_at) return fail(std::move(root_at.error()));
    const std::uint64_t root = *root_at;
    if (file.past(root + 16)) return truncated();
    // Named and numbered entries share one list after the 16-byte header. The sum is made in 32
    // bits, so two 16-bit counts cannot wrap.
    const std::uint32_t entries =
        std::min<std::uint32_t>(std::uint32_t{file.u16(root + 12)} + file.u16(root + 14), kMaxRootEntries);
    std::uint64_t name_dir = 0;
    bool found = false;
    for (std::uint64_t k = 0; k < entries; ++k) {
        const std::uint64_t entry = root + 16 + 8 * k;
        if (file.past(entry + 4)) return truncated();
        if (file.u32(entry) != kVersionResourceType) continue;
        if (file.past(entry + 8)) return truncated();
        const std::uint32_t target = file.u32(entry + 4);
        // The high bit marks a subdirectory; a type entry that points straight at data is
        // malformed.
        if ((target & kHighBit) == 0) return bad_tree();
        name_dir = root + (target & ~kHighBit);
        found = true;
        break;
    }
    if (!found) return no_version();

    // The name level, then the language level: the first entry of each.
    std::uint64_t level = name_dir;
    std::uint32_t target = 0;
    // The name level must lead to another directory and the language level to data, so level ends
    // at the data entry.
    for (const bool want_directory : {true, false}) {
        if (file.past(level + 16)) return truncated();
        if (file.u16(level + 12) == 0 && file.u16(level + 14) == 0) return no_version();
        if (file.past(level + 24)) return truncated();
        // The first entry starts at 16, and its target is the second half, at 20.
        target = file.u32(level + 20);
        if (((target & kHighBit) != 0) != want_directory) return bad_tree();
        level = root + (want_directory ? (target & ~kHighBit) : target);
    }
    const std::uint64_t data_entry = level;

    if (file.past(data_entry + 4)) return truncated();
    // Unlike the tree's offsets, the data entry holds a virtual address, so it needs the section
    // table again.
    auto block_at = resource_file_offset(executable, sections, table, file.u32(data_entry));
    if (!block_at) return fail(std::move(block_at.error()));
    const std::uint64_t block = *block_at;
    if (file.past(data_entry + 8)) return truncated();
    // 6 bytes of lengths and type and the 32-byte key end at 38, padding brings that to 40, and
    // the 52-byte fixed information makes 92.
    if (file.u32(data_entry + 4) < 92) return bad_version();
    if (file.past(block + 38) || !std::equal(kVersionKey.begin(), kVersionKey.end(), file.at(block + 6)))
        return bad_version();
    if (file.u16(block + 2) < 52) return bad_version();
    if (file.past(block + 44)) return truncated();
    if (file.u32(block + 40) != kFixedFileInfoSignature) return bad_version();
    if (file.past(block + 64)) return truncated();
    // The fixed information starts at 40 and the product version lies 16 bytes into it, after the
    // file version. Each word holds two numbers: 0x00020005 gives 2 and 5.
    const std::uint32_t ms = file.u32(block + 56);
    const std::uint32_t ls = file.u32(block + 60);
    return ProductVersion{static_cast<std::uint16_t>(ms >> 16), static_cast<std::uint16_t>(ms & 0xFFFF),
                          static_cast<std::uint16_t>(ls >> 16), static_cast<std::uint16_t>(ls & 0xFFFF)};
}

Status verify_installer_version(std::span<const std::uint8_t> installer, std::string_view declared) {
    auto wanted = SemanticVersion::parse(declared);
    if (!wanted) return fail(std::move(wanted.error()));
    auto found = signature::is_elf(installer) ? signature::product_version_of(installer)
                                              : read_product_version(installer);
    if (!found) return fail(std::move(found.error()));
    if (found->major == wanted->major && found->minor == wanted->minor && found->patch == wanted->patch) return {};
    return fail("Installer version " + std::to_string(found->major) + "." + std::to_string(found->minor) + "." +
                std::to_string(found->patch) + " differs from the signed update " + std::string(declared));
}

}  // namespace velmora::update
