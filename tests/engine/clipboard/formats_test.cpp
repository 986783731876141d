// The byte forms of the clipboard formats: "HTML Format" with its header,
// DIB checks and their normalised form, .bmp files and DROPFILES lists.

#include "engine/clipboard/formats.hpp"

#include <gtest/gtest.h>

#include "engine/clipboard/support/dib.hpp"
#include "engine/core/little_endian.hpp"

namespace velmora::clipboard {
namespace {

using test::DibShape;
using test::make_dib;

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ClipboardHtmlFormat, AFragmentIsWrappedWithTheOffsetsOfItsMarkers) {
    const Bytes data = encode_html_format("<b>hi</b>");
    const std::string all = text_of(data);
    ASSERT_EQ(all.back(), '\0');
    EXPECT_EQ(all.substr(0, kHtmlHeaderBytes),
              "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:0000000182\r\nStartFragment:0000000139\r\n"
              "EndFragment:0000000148\r\n");
    const std::string document = all.substr(105, all.size() - 106);
    EXPECT_EQ(document, "<html><body>\r\n<!--StartFragment--><b>hi</b><!--EndFragment-->\r\n</body></html>");
    EXPECT_EQ(all.substr(139, 9), "<b>hi</b>");
    EXPECT_EQ(decode_html_format(data), document);
}

TEST(ClipboardHtmlFormat, ADocumentWithBothMarkersIsWrittenUnchanged) {
    const std::string doc = "<html>x<!--StartFragment-->y<!--EndFragment--></html>";
    const Bytes data = encode_html_format(doc);
    const std::string header = text_of(data).substr(0, 105);
    EXPECT_EQ(html_header_value(header, "StartFragment"), 105 + 27);
    EXPECT_EQ(html_header_value(header, "EndFragment"), 105 + 28);
    EXPECT_EQ(text_of(data).substr(105, doc.size()), doc);
}

TEST(ClipboardHtmlFormat, ReadingFollowsTheOffsetsTheHeaderGives) {
    struct Case {
        const char* what;
        std::string data;
        std::optional<std::string> document;
    } cases[] = {
        {"start -1 reads the fragment", "Version:0.9\r\nStartHTML:-1\r\nEndHTML:-1\r\nStartFragment:73\r\nEndFragment:76\r\nxyz",
         wrap_fragment("xyz")},
        {"end beyond the data gives nothing even with good fragment offsets",
         "StartHTML:61\r\nEndHTML:900\r\nStartFragment:61\r\nEndFragment:63\r\nabc", std::nullopt},
        {"spaces around a value are trimmed", "StartHTML:  29 \r\nEndHTML:32\r\nabc", "abc"},
        {"a key in lower case is not a key", "starthtml:29\r\nendhtml:32\r\nabc", std::nullopt},
        {"the first line of a key decides", "StartHTML:39\r\nEndHTML:42\r\nStartHTML:0\r\nabc", "abc"},
        {"data stops at its first 0 byte", std::string("StartHTML:28\r\nEndHTML:40\r\nab\0cdefghijkl", 40), std::nullopt},
        {"invalid bytes of the document become U+FFFD", "StartHTML:26\r\nEndHTML:29\r\na\xffz", "a\xEF\xBF\xBDz"},
        {"no offsets at all", "<html></html>", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_html_format(bytes_of(c.data)), c.document) << c.what;
}

TEST(ClipboardHtmlFormat, HeaderValuesAreSigned64BitNumbers) {
    EXPECT_EQ(html_header_value("EndHTML:+12\n", "EndHTML"), 12);
    EXPECT_EQ(html_header_value("EndHTML:-12\r\n", "EndHTML"), -12);
    EXPECT_EQ(html_header_value("EndHTML:9223372036854775808\n", "EndHTML"), std::nullopt);
    EXPECT_EQ(html_header_value("EndHTML:12x\n", "EndHTML"), std::nullopt);
    EXPECT_EQ(html_header_value("EndHTML:\n", "EndHTML"), std::nullopt);
    EXPECT_EQ(html_header_value("EndHTMLX:5\nEndHTML:6", "EndHTML"), 6);
}

// The eight checks, in order: each row fails exactly the check it names.
TEST(ClipboardDib, TheChecksRunInOrderAndTheFirstFailingOneGivesTheMessage) {
    auto with = [](DibShape s) { return make_dib(s); };
    auto header_of = [](std::uint32_t size) {
        Bytes b = make_dib({});
        put_le<std::uint32_t>(b.data(), size);
        return b;
    };
    Bytes width_zero = make_dib({});
    put_le<std::uint32_t>(width_zero.data() + 4, 0);
    struct Case {
        const char* what;
        Bytes dib;
        std::string message;
    } cases[] = {
        {"over 64 MiB", Bytes(kMaxFormatBytes + 1, 0), "The picture is too large"},
        {"39 bytes", Bytes(39, 0), "Not a bitmap"},
        {"header size 64", header_of(64), "Unsupported bitmap header"},
        {"header size above the length", [] { Bytes b(100, 0); put_le<std::uint32_t>(b.data(), 108); return b; }(),
         "Unsupported bitmap header"},
        {"width 0", width_zero, "Unsupported picture size"},
        {"width 32769", with({.width = 32'769, .height = 1}), "Unsupported picture size"},
        {"height 0", with({.height = 0}), "Unsupported picture size"},
        {"height -32769", [] { Bytes b = make_dib({}); put_le<std::uint32_t>(b.data() + 8, static_cast<std::uint32_t>(-32'769)); return b; }(),
         "Unsupported picture size"},
        {"depth 2", with({.bits = 2}), "Unsupported bitmap depth"},
        {"compression 1", with({.bits = 8, .compression = 1}), "Compressed pictures are not put on the clipboard"},
        {"24 bits with masks", with({.bits = 24, .compression = 3}), "Compressed pictures are not put on the clipboard"},
        {"8 bits with 300 colours", with({.bits = 8, .colours = 300}), "Unsupported bitmap palette"},
        {"24 bits with 257 colours", with({.bits = 24, .colours = 257}), "Unsupported bitmap palette"},
        {"one pixel byte short", [] { Bytes b = make_dib({}); b.pop_back(); return b; }(), "Truncated picture"},
        {"8 bits, colour count 0 needs 256 entries",
         [] { Bytes b = make_dib({.bits = 8, .colours = 16}); put_le<std::uint32_t>(b.data() + 32, 0); return b; }(),
         "Truncated picture"},
    };
    for (const auto& c : cases) {
        auto got = normalize_dib(c.dib);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().message(), c.message) << c.what;
    }
}

TEST(ClipboardDib, NormalisingRebuildsA40ByteHeaderAndKeepsMasksPaletteAndRows) {
    struct Case {
        const char* what;
        DibShape shape;
        std::size_t pixel_offset;
    } cases[] = {
        {"24-bit, 40-byte header", {}, 40},
        {"32-bit masks after a 40-byte header", {.bits = 32, .compression = 3}, 52},
        {"124-byte header with masks inside", {.header = 124, .bits = 32, .compression = 3}, 52},
        {"108-byte header", {.header = 108}, 40},
        {"8-bit, full palette", {.bits = 8}, 40 + 4 * 256},
        {"4-bit, 3 colours", {.bits = 4, .colours = 3}, 40 + 12},
        {"top-down", {.width = 1, .height = -32'768, .bits = 1}, 40 + 8},
    };
    for (const auto& c : cases) {
        const Bytes in = make_dib(c.shape, 9);  // trailing bytes are dropped
        auto got = normalize_dib(in);
        ASSERT_TRUE(got) << c.what << ": " << got.error().message();
        EXPECT_EQ(got->pixel_offset, c.pixel_offset) << c.what;
        const Bytes& out = got->dib;
        ASSERT_EQ(out.size(), c.pixel_offset + test::pixel_bytes(c.shape)) << c.what;
        EXPECT_EQ(get_le<std::uint32_t>(out.data()), 40u);
        EXPECT_EQ(get_le<std::uint32_t>(out.data() + 8), static_cast<std::uint32_t>(c.shape.height)) << c.what;
        EXPECT_EQ(get_le<std::uint16_t>(out.data() + 12), 1);
        EXPECT_EQ(get_le<std::uint32_t>(out.data() + 20), c.shape.compression == 3 ? test::pixel_bytes(c.shape) : 0u);
        EXPECT_EQ(get_le<std::uint32_t>(out.data() + 32), c.shape.colours);
        EXPECT_EQ(get_le<std::uint32_t>(out.data() + 36), 0u);
        if (c.shape.compression == 3) {
            EXPECT_TRUE(std::equal(out.begin() + 40, out.begin() + 52, in.begin() + 40)) << c.what;
        }
        const std::size_t in_colours = c.shape.header == 40 && c.shape.compression == 3 ? 52 : c.shape.header;
        const std::size_t colour_out = c.shape.compression == 3 ? 52 : 40;
        EXPECT_TRUE(std::equal(out.begin() + static_cast<std::ptrdiff_t>(colour_out), out.end(),
                               in.begin() + static_cast<std::ptrdiff_t>(in_colours)))
            << c.what;
    }
}

TEST(ClipboardDib, BmpFilesCarryTheNormalisedPictureAndTheirOffsetIsNotTrusted) {
    const Bytes dib = make_dib({.header = 124, .bits = 32, .compression = 3});
    auto file = dib_to_bmp_file(dib);
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)[0], 'B');
    EXPECT_EQ((*file)[1], 'M');
    EXPECT_EQ(get_le<std::uint32_t>(file->data() + 2), file->size());
    EXPECT_EQ(get_le<std::uint32_t>(file->data() + 10), 54u + 12);
    put_le<std::uint32_t>(file->data() + 10, 3);  // a wrong offset
    auto back = bmp_file_to_dib(*file);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, normalize_dib(dib)->dib);

    EXPECT_EQ(bmp_file_to_dib(Bytes(54, 'B')).error().message(), "Not a picture this clipboard can hold");
    Bytes not_bm = *file;
    not_bm[1] = 'X';
    EXPECT_EQ(bmp_file_to_dib(not_bm).error().message(), "Not a picture this clipboard can hold");
    Bytes bad_dib = *file;
    put_le<std::uint16_t>(bad_dib.data() + 14 + 14, 7);
    EXPECT_EQ(bmp_file_to_dib(bad_dib).error().message(), "Unsupported bitmap depth");
    EXPECT_EQ(dib_to_bmp_file(Bytes(39, 0)).error().message(), "Not a bitmap");
}

TEST(ClipboardDropFiles, TheListIsWideAndEndsWithAnEmptyName) {
    const Bytes list = build_drop_files({"C:\\a.txt", "/home/b \xE2\x82\xAC"});
    EXPECT_EQ(get_le<std::uint32_t>(list.data()), 20u);
    EXPECT_EQ(get_le<std::uint32_t>(list.data() + 16), 1u);
    EXPECT_EQ(list.size(), 20 + 2 * (9 + 10) + 2);
    const auto names = drop_file_names(list);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(utf16_to_utf8(names[1]).value(), "/home/b \xE2\x82\xAC");
    EXPECT_TRUE(drop_file_names(build_drop_files({})).empty());
}

TEST(ClipboardUtf16, StrictDecodingRefusesLoneSurrogates) {
    EXPECT_EQ(utf16_to_utf8(u"a\U0001F600").value(), "a\xF0\x9F\x98\x80");
    EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xD800))).error().message(), "invalid utf-16: lone surrogate found");
    EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xDC00))).error().message(), "invalid utf-16: lone surrogate found");
    EXPECT_EQ(to_utf16("\xF0\x9F\x98\x80").size(), 2u);
}

}  // namespace
}  // namespace velmora::clipboard
