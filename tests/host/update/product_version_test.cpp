// The product version of real Windows executables (PE32 and PE32+ made by
// binutils-mingw-w64) through every check of the walk, each reached by a
// byte patch of the real file; and the version note of ELF programs made
// with objcopy.

#include "host/update/product_version.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "engine/core/little_endian.hpp"
#include "support/process.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// None of these four helpers checks its offset against the vector's size, so a caller must pass
// offsets that lie inside the file.
std::uint16_t u16(const Bytes& b, std::size_t at) { return get_le<std::uint16_t>(b.data() + at); }
std::uint32_t u32(const Bytes& b, std::size_t at) { return get_le<std::uint32_t>(b.data() + at); }
void set16(Bytes& b, std::size_t at, std::uint16_t v) { put_le(b.data() + at, v); }
void set32(Bytes& b, std::size_t at, std::uint32_t v) { put_le(b.data() + at, v); }

// The whole file is held in memory, so a test patches and shortens its own copy and the file on
// disk stays as it was made.
Bytes read_bytes(const fs::path& p) {
    const std::string s = test::read_text_file(p);
    return Bytes(s.begin(), s.end());
}

// Where the parts of the version resource lie in a fixture, found the plain way.
struct Layout {
    // All of these are file offsets, not virtual addresses, so a patch can use them as indexes
    // into the bytes.
    std::size_t e = 0, d = 0, table = 0, rsrc_header = 0, root = 0, type_entry = 0, name_dir = 0, lang_dir = 0,
                data = 0, block = 0;
};

// Follows the headers of an unpatched fixture to its version block without bounds checks of its
// own. It must see the file before any patch, because the patches break the very fields it
// follows.
Layout locate(const Bytes& b) {
    Layout l;
    // The four bytes at offset 60 of the DOS header give the file offset of the PE signature.
    l.e = u32(b, 60);
    // The data directories start 96 bytes into a PE32 optional header and 112 bytes into a PE32+
    // one. With the 4-byte signature and the 20-byte file header in front, that makes 120 and 136
    // from the signature.
    l.d = l.e + (u16(b, l.e + 24) == 0x10B ? 120 : 136);
    // The section table follows the optional header, whose size is read from the file header
    // because it differs between the two formats.
    l.table = l.e + 24 + u16(b, l.e + 20);
    // Each data directory is 8 bytes, an address and a size, and the resource directory has index
    // 2, hence 16 bytes in.
    const std::uint32_t rva = u32(b, l.d + 16);
    // Turns a virtual address into a file offset through the section that holds it. For an address
    // 5 bytes past the section's start the answer is the section's raw data pointer plus 5.
    const auto offset_of = [&](std::uint32_t address) -> std::size_t {
        for (std::size_t k = 0; k < u16(b, l.e + 6); ++k) {
            const std::size_t h = l.table + 40 * k;
            if (address >= u32(b, h + 12) && address < u32(b, h + 12) + u32(b, h + 16)) {
                // A side result: the header is noted only when the resource directory's own
                // address is looked up, so the call that finds the root is also what fills this
                // field.
                if (address == rva) l.rsrc_header = h;
                return u32(b, h + 20) + (address - u32(b, h + 12));
            }
        }
        // A fixture that does not map is an error of the test's own setup. The exception ends the
        // test instead of letting patches land at wrong offsets.
        throw std::runtime_error("address outside the sections");
    };
    l.root = offset_of(rva);
    // A directory header is 16 bytes and ends with two counts, named entries and then numbered
    // ones. The entries follow in that order, 8 bytes each, so the sum covers both kinds.
    const std::size_t entries = u16(b, l.root + 12) + u16(b, l.root + 14);
    for (std::size_t k = 0; k < entries; ++k)
        if (u32(b, l.root + 16 + 8 * k) == 16) l.type_entry = l.root + 16 + 8 * k;
    // The high bit of an entry's second field marks a subdirectory and is no part of the offset.
    // The remaining 31 bits count from the root, not from the directory that holds the entry.
    l.name_dir = l.root + (u32(b, l.type_entry + 4) & 0x7FFFFFFF);
    // The first entry begins after the 16-byte header and its offset field is 4 bytes further,
    // hence 20. Only the first name and the first language are followed.
    l.lang_dir = l.root + (u32(b, l.name_dir + 20) & 0x7FFFFFFF);
    // No mask here: a language entry points at a data entry, so its high bit is clear.
    l.data = l.root + u32(b, l.lang_dir + 20);
    // The data entry holds a virtual address, unlike the offsets from the root used so far, so it
    // goes through the section table again.
    l.block = offset_of(u32(b, l.data));
    return l;
}

std::string version_text(const Result<ProductVersion>& r) {
    if (!r) return r.error().message();
    return std::to_string(r->major) + "." + std::to_string(r->minor) + "." + std::to_string(r->patch) + "." +
           std::to_string(r->build);
}

// The executables are built once for the whole suite, and every test works on copies in memory. If
// they could not be built, the reason is kept and each test is skipped with it.
class ProductVersionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<test::TempDir>();
        auto r = test::run_process({"bash", std::string(VELMORA_SOURCE_DIR) + "/tests/host/update/make_pe_fixtures.sh",
                                    dir_->path().string()});
        // An empty string means the fixtures exist, so the text set here is both the flag and the
        // message shown for the skip.
        if (!r.ok()) made_ = "the PE fixtures could not be made (binutils-mingw-w64 missing?): " + r.err;
    }
    // Drops the directory when the suite ends rather than at the destruction of static objects.
    static void TearDownTestSuite() { dir_.reset(); }
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so no test tries to read a fixture
        // that was never made.
        if (!made_.empty()) GTEST_SKIP() << made_;
    }
    static Bytes fixture(std::string_view name) { return read_bytes(*dir_ / name); }

    static std::unique_ptr<test::TempDir> dir_;
    static std::string made_;
};
std::unique_ptr<test::TempDir> ProductVersionTest::dir_;
std::string ProductVersionTest::made_;

// Each row makes one change to a fresh copy and expects the exact text of the check it should
// reach. A check that moves ahead of another in the walk can therefore change the expected text of
// a row.
TEST_F(ProductVersionTest, EveryCheckOfTheWalk) {
    using Patch = std::function<void(Bytes&, const Layout&)>;
    // Makes a patch that shortens the file to the length that the given function works out. The
    // function is captured by value because the patch is called long after this call has returned.
    const auto cut = [](std::function<std::size_t(const Layout&)> at) {
        return Patch([at](Bytes& b, const Layout& l) { b.resize(at(l)); });
    };
    // The block rows count from the block's start: 6 bytes of lengths and type, 32 for the UTF-16
    // key with its zero, 2 of padding and 52 of fixed information. That is 92, so a size of 92
    // passes and 91 does not, and the key's zero lies at 36.
    const struct {
        const char* name;
        // Gets the layout of the untouched file, which stays right for the copy because no row
        // moves anything; rows only overwrite bytes or cut the end.
        Patch patch;
        const char* expected;
    } rows[] = {
        {"unchanged", [](Bytes&, const Layout&) {}, "1.2.3.4"},
        {"1 byte", cut([](const Layout&) { return 1; }), "Not a Windows executable"},
        {"63 bytes", cut([](const Layout&) { return 63; }), "Truncated executable"},
        {"no MZ", [](Bytes& b, const Layout&) { b[1] = 'Y'; }, "Not a Windows executable"},
        {"PE header past the end", [](Bytes& b, const Layout&) { set32(b, 60, static_cast<std::uint32_t>(b.size() - 3)); },
         "Not a Windows executable"},
        {"PE header offset near 2^32", [](Bytes& b, const Layout&) { set32(b, 60, 0xFFFFFFFE); }, "Not a Windows executable"},
        {"no PE signature", [](Bytes& b, const Layout& l) { b[l.e + 2] = 1; }, "Not a Windows executable"},
        {"cut in the file header", cut([](const Layout& l) { return l.e + 7; }), "Truncated executable"},
        {"cut before the magic", cut([](const Layout& l) { return l.e + 25; }), "Truncated executable"},
        {"other magic", [](Bytes& b, const Layout& l) { set16(b, l.e + 24, 0x107); }, "Unsupported executable format"},
        {"cut before the data directories", cut([](const Layout& l) { return l.d - 1; }), "Truncated executable"},
        {"2 data directories", [](Bytes& b, const Layout& l) { set32(b, l.d - 4, 2); }, "Executable has no resources"},
        {"cut in the resource directory entry", cut([](const Layout& l) { return l.d + 19; }), "Truncated executable"},
        {"resource address 0", [](Bytes& b, const Layout& l) { set32(b, l.d + 16, 0); }, "Executable has no resources"},
        {"97 sections", [](Bytes& b, const Layout& l) { set16(b, l.e + 6, 97); }, "Invalid section table"},
        {"96 sections, cut in the table", [](Bytes& b, const Layout& l) { set16(b, l.e + 6, 96); b.resize(l.rsrc_header + 2 * 40); },
         "Truncated executable"},
        {"no sections", [](Bytes& b, const Layout& l) { set16(b, l.e + 6, 0); }, "Resource outside every section"},
        {"resource address in no section", [](Bytes& b, const Layout& l) { set32(b, l.d + 16, 0x7FFF0000); },
         "Resource outside every section"},
        {"resource section with no raw data", [](Bytes& b, const Layout& l) { set32(b, l.rsrc_header + 16, 0); },
         "Resource outside file data"},
        {"cut in the resource section header", cut([](const Layout& l) { return l.rsrc_header + 23; }),
         "Truncated executable"},
        {"cut in the root directory", cut([](const Layout& l) { return l.root + 15; }), "Truncated executable"},
        {"root without entries",
         [](Bytes& b, const Layout& l) {
             // Both counts must go, since named and numbered entries are counted apart. The next
             // row clears the second one alone and leaves the named entry to be passed over.
             set16(b, l.root + 12, 0);
             set16(b, l.root + 14, 0);
         },
         "Executable has no version resource"},
        {"root with the named entry alone", [](Bytes& b, const Layout& l) { set16(b, l.root + 14, 0); },
         "Executable has no version resource"},
        {"type 17 instead of 16", [](Bytes& b, const Layout& l) { set32(b, l.type_entry, 17); },
         "Executable has no version resource"},
        {"root entry count past the end",
         [](Bytes& b, const Layout& l) {
             // With the real type still at 16 the scan could end at this entry and never run on to
             // the cut.
             set32(b, l.type_entry, 17);
             set16(b, l.root + 14, 0xFFFF);
             // Keeps entries 0 and 1 whole and only the first field of entry 2, while the count
             // promises far more, so the scan has to meet the end of the file.
             b.resize(l.root + 16 + 8 * 2 + 4);
         },
         "Truncated executable"},
        {"type entry pointing at data", [](Bytes& b, const Layout& l) { set32(b, l.type_entry + 4, 0x20); },
         "Invalid resource tree"},
        {"cut in the type entry", cut([](const Layout& l) { return l.type_entry + 6; }), "Truncated executable"},
        {"name level without entries",
         [](Bytes& b, const Layout& l) {
             set16(b, l.name_dir + 12, 0);
             set16(b, l.name_dir + 14, 0);
         },
         "Executable has no version resource"},
        {"name entry pointing at data", [](Bytes& b, const Layout& l) { b[l.name_dir + 23] &= 0x7F; },
         "Invalid resource tree"},
        {"language level without entries",
         [](Bytes& b, const Layout& l) {
             set16(b, l.lang_dir + 12, 0);
             set16(b, l.lang_dir + 14, 0);
         },
         "Executable has no version resource"},
        {"language entry pointing at a directory", [](Bytes& b, const Layout& l) { b[l.lang_dir + 23] |= 0x80; },
         "Invalid resource tree"},
        {"data in no section", [](Bytes& b, const Layout& l) { set32(b, l.data, 0x7FFF0000); },
         "Resource outside every section"},
        {"block size 91", [](Bytes& b, const Layout& l) { set32(b, l.data + 4, 91); }, "Invalid version resource"},
        {"block size 92", [](Bytes& b, const Layout& l) { set32(b, l.data + 4, 92); }, "1.2.3.4"},
        {"other key", [](Bytes& b, const Layout& l) { b[l.block + 6] = 'W'; }, "Invalid version resource"},
        {"key without its zero", [](Bytes& b, const Layout& l) { b[l.block + 36] = 'X'; }, "Invalid version resource"},
        {"value length 51", [](Bytes& b, const Layout& l) { set16(b, l.block + 2, 51); }, "Invalid version resource"},
        {"no fixed file information signature", [](Bytes& b, const Layout& l) { b[l.block + 40] ^= 1; },
         "Invalid version resource"},
        {"file version changed", [](Bytes& b, const Layout& l) { set32(b, l.block + 48, 0x00070007); }, "1.2.3.4"},
        {"product version 65535.0.1.65535",
         [](Bytes& b, const Layout& l) {
             // Each 32-bit half holds two parts, the high 16 bits first. 0xFFFF0000 gives major
             // 65535 and minor 0, and 0x0001FFFF below gives patch 1 and build 65535.
             set32(b, l.block + 56, 0xFFFF0000);
             set32(b, l.block + 60, 0x0001FFFF);
         },
         "65535.0.1.65535"},
    };
    // Reads that end exactly at each boundary of the data entry and the block.
    const struct {
        const char* name;
        // Returns the new length of the file, so the byte at this offset is the first one missing.
        std::function<std::size_t(const Layout&)> at;
        // A cut inside the key reads as an invalid resource, not as a truncated file. A cut at 64
        // still gives the version, because the product version ends there and nothing behind it is
        // needed.
        const char* expected;
    } cuts[] = {
        {"cut in the name level header", [](const Layout& l) { return l.name_dir + 15; }, "Truncated executable"},
        {"cut in the name level entry", [](const Layout& l) { return l.name_dir + 23; }, "Truncated executable"},
        {"cut in the language level header", [](const Layout& l) { return l.lang_dir + 15; }, "Truncated executable"},
        {"cut in the language level entry", [](const Layout& l) { return l.lang_dir + 23; }, "Truncated executable"},
        {"cut in the data address", [](const Layout& l) { return l.data + 3; }, "Truncated executable"},
        {"cut in the data size", [](const Layout& l) { return l.data + 7; }, "Truncated executable"},
        {"cut inside the key", [](const Layout& l) { return l.block + 30; }, "Invalid version resource"},
        {"cut before the signature", [](const Layout& l) { return l.block + 43; }, "Truncated executable"},
        {"cut after the signature", [](const Layout& l) { return l.block + 60; }, "Truncated executable"},
        {"cut after the product version", [](const Layout& l) { return l.block + 64; }, "1.2.3.4"},
    };
    // Both formats run through every row, since their data directories lie at different offsets.
    for (const char* name : {"pe32.exe", "pe32plus.exe"}) {
        const Bytes original = fixture(name);
        const Layout layout = locate(original);
        // The row that keeps the named entry alone depends on this. Without a named entry it would
        // only repeat the row with no entries.
        ASSERT_EQ(u32(original, layout.root + 16) & 0x80000000u, 0x80000000u) << "the first root entry is named";
        for (const auto& row : rows) {
            // A new copy for each row keeps one patch from showing in the next.
            Bytes b = original;
            row.patch(b, layout);
            EXPECT_EQ(version_text(read_product_version(b)), row.expected) << name << ": " << row.name;
        }
        for (const auto& row : cuts) {
            // Data that lies before the cut stays, so the walk reaches the cut.
            ASSERT_LT(layout.name_dir, layout.block) << name;
            Bytes b = original;
            b.resize(row.at(layout));
            EXPECT_EQ(version_text(read_product_version(b)), row.expected) << name << ": " << row.name;
        }
    }
}

TEST_F(ProductVersionTest, RootScanStopsAt4096Entries) {
    Bytes b = fixture("pe32plus.exe");
    const Layout l = locate(b);
    // Every root entry from the first on is zero, then a type 16 entry at index 4096.
    b.resize(l.root + 16 + 8 * 4097, 0);
    // The resize gives zeros only to bytes it adds, so the entries already in the file, the real
    // type 16 among them, have to be cleared as well.
    std::fill(b.begin() + static_cast<long>(l.root + 16), b.end(), 0);
    // The two counts add up to 131070, so the entry count cannot be what ends the scan near 4096.
    set16(b, l.root + 12, 0xFFFF);
    set16(b, l.root + 14, 0xFFFF);
    set32(b, l.root + 16 + 8 * 4096, 16);
    set32(b, l.root + 16 + 8 * 4096 + 4, 0x80000000u | static_cast<std::uint32_t>(l.name_dir - l.root));
    EXPECT_EQ(version_text(read_product_version(b)), "Executable has no version resource");
    // The name field of entry 4095, the last examined, cut short.
    b.resize(l.root + 16 + 8 * 4095 + 3);
    // Three of the four bytes of that field are left, so this answer shows that the scan does get
    // as far as entry 4095.
    EXPECT_EQ(version_text(read_product_version(b)), "Truncated executable");
}

// Calls the mapping directly with a section count and a table offset, so that each can be wrong on
// its own without patching the headers.
TEST_F(ProductVersionTest, SectionMapping) {
    const Bytes b = fixture("pe32.exe");
    const Layout l = locate(b);
    const std::uint32_t sections = u16(b, l.e + 6);
    const std::uint32_t va = u32(b, l.rsrc_header + 12);
    EXPECT_EQ(resource_file_offset(b, sections, l.table, va).value(), u32(b, l.rsrc_header + 20));
    EXPECT_EQ(resource_file_offset(b, sections, l.table, va + 5).value(), u32(b, l.rsrc_header + 20) + 5);
    EXPECT_EQ(resource_file_offset(b, 0, l.table, va).error().message(), "Resource outside every section");
    // A table that starts at the end of the file has no room for even one header.
    EXPECT_EQ(resource_file_offset(b, sections, b.size(), va).error().message(), "Truncated executable");
    // In the virtual size, past the raw size: that section answers, later ones are not tried.
    Bytes wide = b;
    set32(wide, l.rsrc_header + 8, 0x10000);
    // This expectation needs a fixture whose raw resource data ends at or before 0x300. With more
    // raw data the address would map to a real offset.
    EXPECT_EQ(resource_file_offset(wide, sections, l.table, va + 0x300).error().message(), "Resource outside file data");
}

TEST_F(ProductVersionTest, InstallerVersionAgainstTheDeclaration) {
    const Bytes b = fixture("pe32plus.exe");
    EXPECT_TRUE(verify_installer_version(b, "1.2.3"));
    // The pre-release and build parts of the declared version have no counterpart in the
    // executable and do not count as a difference.
    EXPECT_TRUE(verify_installer_version(b, "1.2.3-rc.1+build.9"));
    EXPECT_EQ(verify_installer_version(b, "1.2.4").error().message(),
              "Installer version 1.2.3 differs from the signed update 1.2.4");
    // Semantic versions allow no leading zero, so the declared text fails before any comparison.
    // Only the start of the message is fixed here.
    EXPECT_TRUE(verify_installer_version(b, "01.2.3").error().message().starts_with("Invalid semantic version"));
    // An error from reading the executable is passed on with its own text, not turned into a
    // version difference.
    EXPECT_EQ(verify_installer_version(Bytes{'M'}, "1.2.3").error().message(), "Not a Windows executable");
}

// ELF programs carry the version as a note beside the product name, put in by objcopy.
TEST(ProgramVersionNote, ElfProgramsAreReadThroughTheirNote) {
    test::TempDir dir;
    Bytes note = signature::product_name_note("Velmora Host");
    // The last part is above 32767, so reading it as a signed 16-bit number would show in the
    // comparison below.
    const Bytes version = signature::product_version_note({1, 2, 3, 40000});
    // The two notes stand one behind the other in a single section, so the version reader has to
    // step over the name note to reach its own.
    note.insert(note.end(), version.begin(), version.end());
    test::write_text_file(dir / "note", std::string(note.begin(), note.end()));
    fs::copy_file("/usr/bin/true", dir / "program");
    // Given one file name, objcopy rewrites that file in place, which is why a copy of the
    // system's program is used.
    auto r = test::run_process({"objcopy", "--add-section", ".note.velmora=" + (dir / "note").string(),
                                "--set-section-flags", ".note.velmora=noload,readonly", (dir / "program").string()});
    ASSERT_TRUE(r.ok()) << r.err;
    const Bytes program = read_bytes(dir / "program");
    EXPECT_EQ(signature::product_name_of(program).value(), "Velmora Host");
    auto v = signature::product_version_of(program);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, (ProductVersion{1, 2, 3, 40000}));
    EXPECT_TRUE(verify_installer_version(program, "1.2.3"));
    EXPECT_EQ(verify_installer_version(program, "1.3.3").error().message(),
              "Installer version 1.2.3 differs from the signed update 1.3.3");

    const Bytes plain = read_bytes("/usr/bin/true");
    // An ELF program without the note gets a text of its own, different from the one for a Windows
    // executable without the resource.
    EXPECT_EQ(verify_installer_version(plain, "1.2.3").error().message(), "The program has no version resource");
    // A note of the right owner and type whose description is not 8 bytes.
    Bytes odd = signature::product_version_note({1, 2, 3, 4});
    // The second field of an ELF note header is the length of the description. It is lowered from
    // 8 to 4, and the last 4 bytes are dropped below to match, so the note is whole and only its
    // description has the wrong length.
    set32(odd, 4, 4);
    odd.resize(odd.size() - 4);
    test::write_text_file(dir / "odd", std::string(odd.begin(), odd.end()));
    fs::copy_file("/usr/bin/true", dir / "odd-program");
    r = test::run_process({"objcopy", "--add-section", ".note.velmora=" + (dir / "odd").string(),
                           "--set-section-flags", ".note.velmora=noload,readonly", (dir / "odd-program").string()});
    ASSERT_TRUE(r.ok()) << r.err;
    // A malformed note is reported as such and not treated like a missing one.
    EXPECT_EQ(verify_installer_version(read_bytes(dir / "odd-program"), "1.2.3").error().message(),
              "The program's version note is malformed");
}

}  // namespace
}  // namespace velmora::update
