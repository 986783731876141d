/*
 * Writes and reads the ELF notes by which a program states its product name and version, and
 * compares product names. A read goes from the ELF header to the section table and through the
 * note sections until a note with our owner and the wanted type turns up; the name and version
 * readers then interpret its description. Offsets and sizes come from the file itself, so they are
 * checked against its length before bytes are taken. A description found this way is a view into
 * the caller's bytes and lives no longer than they do.
 */
#include "engine/signature/product_name.hpp"

#include <algorithm>
#include <cstring>

#include "engine/core/little_endian.hpp"
#include "engine/core/utf8.hpp"
#include "engine/signature/program_file.hpp"

namespace velmora::signature {
namespace {

constexpr std::uint32_t kShtNote = 7;

// Little-endian fields at an offset, refusing any read past the end.
class Bytes {
public:
    // Keeps only a view, so the bytes must outlive this object and every slice taken from it.
    explicit Bytes(std::span<const std::uint8_t> data) : data_(data) {}
    std::size_t size() const { return data_.size(); }
    bool u16(std::uint64_t at, std::uint64_t& out) const { return read<std::uint16_t>(at, out); }
    bool u32(std::uint64_t at, std::uint64_t& out) const { return read<std::uint32_t>(at, out); }
    bool u64(std::uint64_t at, std::uint64_t& out) const { return read<std::uint64_t>(at, out); }
    // [at, at + size) lies inside the data.
    bool holds(std::uint64_t at, std::uint64_t size) const { return at <= data_.size() && size <= data_.size() - at; }
    // Makes no check of its own: the range must already be known to lie inside the data, as
    // subspan past the end is undefined.
    std::span<const std::uint8_t> slice(std::uint64_t at, std::uint64_t size) const {
        return data_.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(size));
    }

private:
    template <class T>
    bool read(std::uint64_t at, std::uint64_t& out) const {
        // On failure `out` keeps its old value. holds() subtracts rather than adds, so an offset
        // near the 64-bit limit cannot wrap round and pass.
        if (!holds(at, sizeof(T))) return false;
        out = get_le<T>(data_.data() + at);
        return true;
    }
    std::span<const std::uint8_t> data_;
};

// `a` must not be zero. With a = 4, 13 becomes 16 and 16 stays 16.
std::uint64_t align_up(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

// The description of the first of our notes of `wanted` type in a note section.
enum class NoteSearch { found, absent, too_long };
// Sets `desc` only when it answers found. A section that is malformed or lies outside the file
// counts as absent, so the caller can go on to the next one.
NoteSearch find_in_notes(const Bytes& file, std::uint64_t offset, std::uint64_t size, std::uint64_t align,
                         std::uint32_t wanted, std::span<const std::uint8_t>& desc) {
    if (!file.holds(offset, size)) return NoteSearch::absent;
    const std::uint64_t end = offset + size;
    std::uint64_t at = offset;
    // A note starts with three 4-byte fields; a remainder shorter than that is ignored. `at` stays
    // below `end` after each step, so the subtraction cannot wrap.
    while (end - at >= 12) {
        std::uint64_t namesz = 0, descsz = 0, type = 0;
        file.u32(at, namesz);
        file.u32(at + 4, descsz);
        file.u32(at + 8, type);
        const std::uint64_t name_at = at + 12;
        // Padding counts from the section's start: a section that does not start on an aligned
        // file offset (as objcopy places an added one) is read the same as one that does.
        const std::uint64_t desc_at = offset + align_up(name_at - offset + namesz, align);
        // For a first note with alignment 4, name size 8 and description size 6, the description
        // starts at 20 and the next note at 28.
        const std::uint64_t next = offset + align_up(desc_at - offset + descsz, align);
        // desc_at is never before the end of the name, so this test covers the name slice below as
        // well as the description.
        if (desc_at > end || descsz > end - desc_at) return NoteSearch::absent;
        const auto name = file.slice(name_at, namesz);
        // The stored name size counts the closing NUL, so it is 8 for the seven letters of the
        // owner. It is compared first, so that memcmp and back() have those bytes to read.
        const bool ours = namesz == kNoteOwner.size() + 1 &&
                          std::memcmp(name.data(), kNoteOwner.data(), kNoteOwner.size()) == 0 && name.back() == 0;
        if (ours && type == wanted) {
            if (descsz >= kMaxProductNote) return NoteSearch::too_long;
            desc = file.slice(desc_at, descsz);
            return NoteSearch::found;
        }
        // `next` is at least 12 past `at`, so the walk always ends. It may pass `end` when the
        // last note lacks its padding.
        if (next >= end) break;
        at = next;
    }
    return NoteSearch::absent;
}

std::unexpected<Error> no_version_resource() { return fail("The program has no version resource"); }

// A note of our owner with `desc_size` zero bytes of description (a multiple of 4).
std::vector<std::uint8_t> note_of(std::uint32_t type, std::uint64_t desc_size) {
    const std::uint64_t name_size = kNoteOwner.size() + 1;
    // The owner takes 8 bytes with its NUL, so the description starts at 20, where find_in_notes
    // looks for it with alignment 4.
    const std::uint64_t desc_at = 12 + align_up(name_size, 4);
    std::vector<std::uint8_t> out(desc_at + desc_size, 0);
    put_le(out.data(), static_cast<std::uint32_t>(name_size));
    put_le(out.data() + 4, static_cast<std::uint32_t>(desc_size));
    put_le(out.data() + 8, type);
    std::copy(kNoteOwner.begin(), kNoteOwner.end(), out.begin() + 12);
    return out;
}

// The description of our first note of type `wanted` in any note section.
Result<std::span<const std::uint8_t>> find_note(std::span<const std::uint8_t> program, std::uint32_t wanted) {
    const Bytes file(program);
    if (!is_elf(program)) return no_version_resource();
    const bool wide = program[4] == 2;
    // Byte 4 is the ELF class: 1 for 32 bits, 2 for 64. It decides the field offsets and widths
    // used below.
    if (!wide && program[4] != 1) return no_version_resource();

    std::uint64_t shoff = 0, shentsize = 0, shnum = 0;
    const bool header = wide ? file.u64(0x28, shoff) && file.u16(0x3A, shentsize) && file.u16(0x3C, shnum)
                             : file.u32(0x20, shoff) && file.u16(0x2E, shentsize) && file.u16(0x30, shnum);
    const std::uint64_t min_entry = wide ? 64 : 40;
    // Once the whole table lies in the file and each entry has at least the standard size, the
    // field reads in the loop cannot fail, so their results are not tested. Both factors are
    // 16-bit values, so the product fits.
    if (!header || shentsize < min_entry || !file.holds(shoff, shentsize * shnum)) return no_version_resource();

    for (std::uint64_t i = 0; i < shnum; ++i) {
        const std::uint64_t sh = shoff + i * shentsize;
        std::uint64_t type = 0, offset = 0, size = 0, align = 0;
        if (wide) {
            file.u32(sh + 4, type);
            file.u64(sh + 0x18, offset);
            file.u64(sh + 0x20, size);
            file.u64(sh + 0x30, align);
        } else {
            file.u32(sh + 4, type);
            file.u32(sh + 0x10, offset);
            file.u32(sh + 0x14, size);
            file.u32(sh + 0x20, align);
        }
        if (type != kShtNote) continue;
        std::span<const std::uint8_t> desc;
        // Any alignment other than 8 is read as 4, zero included, which also keeps align_up from
        // dividing by zero.
        switch (find_in_notes(file, offset, size, align == 8 ? 8 : 4, wanted, desc)) {
            case NoteSearch::absent: continue;
            // An oversized note of ours ends the search, even if a later section holds a shorter
            // one.
            case NoteSearch::too_long: return no_version_resource();
            case NoteSearch::found: return desc;
        }
    }
    return no_version_resource();
}

}  // namespace

std::vector<std::uint8_t> product_name_note(std::string_view product) {
    // The extra byte guarantees a closing NUL: a 7-byte name takes 8 bytes, an 8-byte name takes
    // 12.
    const std::uint64_t desc_size = align_up(product.size() + 1, 4);
    std::vector<std::uint8_t> out = note_of(kProductNameNoteType, desc_size);
    std::copy(product.begin(), product.end(), out.end() - static_cast<std::ptrdiff_t>(desc_size));
    return out;
}

bool is_elf(std::span<const std::uint8_t> program) noexcept {
    // The 16 bytes are the ELF identification, so find_note may read byte 4 after this test. Byte
    // 5 equal to 1 means little-endian.
    return program.size() >= 16 && std::memcmp(program.data(), "\x7f" "ELF", 4) == 0 && program[5] == 1;
}

Result<std::string> product_name_of(std::span<const std::uint8_t> program) {
    auto desc = find_note(program, kProductNameNoteType);
    if (!desc) return fail(std::move(desc.error()));
    // The description still carries its NUL padding here, which the loop below strips; a note of
    // nothing but NULs ends as an empty name.
    std::string name = utf8::sanitized(std::string_view(reinterpret_cast<const char*>(desc->data()), desc->size()));
    while (!name.empty() && name.back() == '\0') name.pop_back();
    if (name.empty()) return fail("The program's version resource has no product name");
    return name;
}

std::vector<std::uint8_t> product_version_note(const ProductVersion& version) {
    std::vector<std::uint8_t> out = note_of(kProductVersionNoteType, 8);
    std::uint8_t* desc = out.data() + out.size() - 8;
    put_le(desc, version.major);
    put_le(desc + 2, version.minor);
    put_le(desc + 4, version.patch);
    put_le(desc + 6, version.build);
    return out;
}

Result<ProductVersion> product_version_of(std::span<const std::uint8_t> program) {
    auto desc = find_note(program, kProductVersionNoteType);
    if (!desc) return fail(std::move(desc.error()));
    // The four reads below take exactly these 8 bytes, so a shorter description must not get past
    // here.
    if (desc->size() != 8) return fail("The program's version note is malformed");
    const std::uint8_t* d = desc->data();
    return ProductVersion{get_le<std::uint16_t>(d), get_le<std::uint16_t>(d + 2), get_le<std::uint16_t>(d + 4),
                          get_le<std::uint16_t>(d + 6)};
}

Result<std::string> read_product_name(const std::filesystem::path& path) {
    auto program = read_program_file(path);
    if (!program) return fail(std::move(program.error()));
    return product_name_of(*program);
}

// The former name is accepted only as `actual`; a caller who expects the former name does not
// match a program with the present one.
bool product_name_matches(std::string_view actual, std::string_view expected) {
    if (actual == expected) return true;
    if (!expected.starts_with(kProductName)) return false;
    const std::string_view rest = expected.substr(kProductName.size());
    // The rest must be empty or begin with a space: "Velmora Host" leaves " Host" and so accepts
    // "Olvenar Host", while "Velmora2" accepts nothing but itself.
    if (!rest.empty() && rest.front() != ' ') return false;
    return actual.size() == kFormerProductName.size() + rest.size() && actual.starts_with(kFormerProductName) &&
           actual.substr(kFormerProductName.size()) == rest;
}

}  // namespace velmora::signature
