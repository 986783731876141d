/*
 * Runs tables of literal names through three yes-or-no rules: whether a name may be used for a
 * file, whether it ends in a given extension, and whether it is a clipboard bundle name. The rows
 * are independent of each other, and a failing row prints its name, so a new case only needs a new
 * row.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "engine/files/file_names.hpp"

namespace velmora {
namespace {

// Length is counted in UTF-8 bytes, not characters: 100 two-byte letters make 200 bytes and pass,
// 101 make 202 and fail. Device names are compared without case on the part before the first dot,
// with trailing spaces dropped, so "Con .txt" is refused and "CONSOLE" is not. The reserved
// prefixes are matched with case and with their hyphen, so ".kZ4w-abc" and ".kz4w" pass.
TEST(FileNames, ValidNames) {
    // The names are std::string so that one row can hold a NUL byte with an explicit length. As a
    // plain C string it would end at "nul" and be refused as a device name instead. Where a hex
    // escape is followed by the letter b, the literal is split, or the b would be read as part of
    // the escape.
    const std::pair<std::string, bool> rows[] = {
        {"report.txt", true},
        {"a", true},
        {std::string(200, 'a'), true},
        {std::string(201, 'a'), false},
        {std::string(66, 'a') + "\xe2\x82\xac" + std::string(131, 'b'), true},  // 200 bytes
        {[] { std::string s; for (int i = 0; i < 100; ++i) s += "\xc3\xa9"; return s; }(), true},
        {[] { std::string s; for (int i = 0; i < 101; ++i) s += "\xc3\xa9"; return s; }(), false},
        {"", false},
        {".", false},
        {"..", false},
        {"...x", true},
        {".hidden", true},
        {".kz4w-abc.part", false},
        {".tarnis-abc", false},
        {".kz4w", true},
        {"name ", false},
        {"name.", false},
        {" name", true},
        {"a/b", false},
        {"a\\b", false},
        {"C:", false},
        {"a<b", false},
        {"a>b", false},
        {"a\"b", false},
        {"a|b", false},
        {"a?b", false},
        {"a*b", false},
        {"tab\there", false},
        {std::string("nul\0x", 5), false},
        {"del\x7f", false},
        {"c1\xc2\x85", false},
        {"nbsp\xc2\xa0ok", true},
        {"rlo\xe2\x80\xae" "txt.exe", false},
        {"lrm\xe2\x80\x8e", false},
        {"alm\xd8\x9c", false},
        {"isolate\xe2\x81\xa6", false},
        {"zwj\xe2\x80\x8d", true},
        {"bad\xff", false},
        {"CON", false},
        {"con", false},
        {"Con.txt", false},
        {"CON.tar.gz", false},
        {"conin$", false},
        {"CONOUT$.log", false},
        {"PRN", false},
        {"aux.c", false},
        {"NUL", false},
        {"COM1", false},
        {"com9.txt", false},
        {"LPT0", false},
        {"COM", true},
        {"COM10", true},
        {"CONSOLE", true},
        {"xCON", true},
        {"COMx", true},
        {"Con .txt", false},
        {"COM3 .txt", false},
        {"nul..txt", false},
        {"nul.tar.gz", false},
        {"COM\xc2\xb9.x", false},
        {"lPt\xc2\xb9", false},
        {"com\xc2\xb2", false},
        {"LPT\xc2\xb3", false},
        {"COM\xe2\x81\xb4", true},  // superscript four is no port
        {"COM\xc2\xb9\xc2\xb9", true},
        {"LPT", true},
        {"COMA", true},
        {"nul1", true},
        {"CONIN", true},
        {"console", true},
        {".gitignore", true},
        {"a.b.c", true},
        {".kZ4w-abc", true},
        {".Tarnis-abc", true},
        {"a\xe2\x80\xae" "b", false},
    };
    for (const auto& [name, valid] : rows) EXPECT_EQ(files::storage::is_valid_file_name(name), valid) << name;
}

TEST(FileNames, Extensions) {
    // The dot belongs to the extension, so "bmp" does not match ".bmp", while a name that is
    // nothing but the extension does. Case is folded on both sides, as the row with ".BMP" shows.
    const std::tuple<const char*, const char*, bool> rows[] = {
        {"a.bmp", ".bmp", true},
        {"A.BMP", ".bmp", true},
        {"a.BmP", ".BMP", true},
        {".bmp", ".bmp", true},
        {"bmp", ".bmp", false},
        {"a.bmp.txt", ".bmp", false},
        {"a_bmp", ".bmp", false},
        {"", ".bmp", false},
        {"a.\xc3\xa9", ".\xc3\x89", false},  // only ASCII letters fold
    };
    for (const auto& [name, extension, want] : rows)
        EXPECT_EQ(files::storage::has_extension(name, extension), want) << name << " " << extension;
}

TEST(FileNames, BundleNames) {
    // The prefix, including its trailing space, must match in case, but the extension need not.
    // Nothing is required between the two. The row with "a:b" has both ends right and fails on the
    // colon, which the general file name rule refuses as well.
    const std::pair<const char*, bool> rows[] = {
        {"Velmora clipboard 12-3.vlclip", true},
        {"Velmora clipboard 12-3.VLCLIP", true},
        {"Velmora clipboard .VlClip", true},
        {"velmora clipboard 12-3.vlclip", false},
        {"Velmora Clipboard 12-3.vlclip", false},
        {"Velmora clipboard12-3.vlclip", false},
        {"Velmora clipboard 12-3.vlclip.txt", false},
        {"Velmora clipboard 12-3.vlcli", false},
        {"Velmora clipboard a:b.vlclip", false},
        {"x Velmora clipboard 1.vlclip", false},
    };
    for (const auto& [name, valid] : rows) EXPECT_EQ(clipboard::bundle::is_bundle_file_name(name), valid) << name;
}

}  // namespace
}  // namespace velmora
