// The crash summary record: its text, its reader's refusals, sanitizing and the id.

#include <gtest/gtest.h>

#include <string>

#include "engine/crash_report/summary.hpp"

namespace velmora::crash_report {
namespace {

// Builds one complete record, then runs altered copies of it through fingerprint, write_summary,
// read_summary and sanitize_summary. The optionals and both lists stay unset here, so a test sees
// just the fields it fills in itself. The values are tied to literals further down: the id in the
// fingerprint and sanitizing tests and the plain golden text all follow from them, so a change
// here means working those out again. Reader tests start from raw JSON instead and compare either
// the fields read or the text written back.
CrashSummary abc() {
    CrashSummary s;
    s.program = "viewer";
    s.version = "0.49.4";
    s.channel = "release";
    s.os = "linux-x86_64";
    s.kind = "panic";
    s.message = "abc";
    s.count = 1;
    s.first_seen = 1700000000;
    s.last_seen = 1700000100;
    return s;
}

TEST(CrashSummary, FingerprintWorkedExample) {
    EXPECT_EQ(fingerprint(abc()), "9d0c5bd0d19670b2");
    // Fields outside the id change nothing.
    CrashSummary other = abc();
    other.version = "1.0";
    other.breadcrumbs = {"x"};
    other.count = 9;
    other.last_seen = 1;
    EXPECT_EQ(fingerprint(other), "9d0c5bd0d19670b2");
    // Frames do belong to the id. The earlier changes to the copy are still in place and were just
    // shown to have no effect, so the new id comes from this line alone.
    other.frames = {"f"};
    EXPECT_NE(fingerprint(other), "9d0c5bd0d19670b2");
}

TEST(CrashSummary, OnlyEightyMessageCharactersCount) {
    CrashSummary a = abc();
    // The 80 letters fill indexes 0 to 79, which puts the x at index 80, the first character past
    // the part that counts.
    a.message = std::string(80, 'm') + "x";
    CrashSummary b = a;
    b.message.back() = 'y';
    EXPECT_EQ(fingerprint(a), fingerprint(b));
    // Index 79 is the 80th and last character that counts, so this one change must give a new id.
    b.message[79] = 'y';
    EXPECT_NE(fingerprint(a), fingerprint(b));
}

TEST(CrashSummary, GoldenTexts) {
    const std::string plain =
        R"({"program":"viewer","version":"0.49.4","channel":"release","os":"linux-x86_64","kind":"panic",)"
        R"("message":"abc","frames":[],"breadcrumbs":[],"count":1,"firstSeen":1700000000,"lastSeen":1700000100})";
    // Unset optionals leave out their key altogether, while empty lists are still written as [].
    EXPECT_EQ(write_summary(abc()), plain);
    const std::string full =
        R"({"program":"host","version":"1","channel":"release","os":"linux-x86_64","kind":"windows-error-report",)"
        R"("message":"a \"q\"\n","location":"m.cpp:1:2","frames":["a::b","c"],"exception":"0xc0000005",)"
        R"("module":"","breadcrumbs":["started"],"count":4294967295,"firstSeen":18446744073709551615,)"
        R"("lastSeen":0})";
    // The numbers sit at the top of their ranges, 2^32 - 1 for the count and 2^64 - 1 for the
    // first time, so a narrower or signed type on the way would show. Writing the record back must
    // give the same bytes, which also fixes key order and escaping.
    const auto read = read_summary(full);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->message, "a \"q\"\n");
    // An empty module is not the same as an absent one: it reads as a set optional holding "" and
    // is written back as such.
    EXPECT_EQ(read->module, std::optional<std::string>(""));
    EXPECT_EQ(read->count, 4294967295u);
    EXPECT_EQ(read->first_seen, 18446744073709551615u);
    EXPECT_EQ(write_summary(*read), full);
}

TEST(CrashSummary, ReaderForms) {
    // Keys in any order, unknown keys skipped, absent lists empty, null optionals none.
    const auto loose = read_summary(
        R"( {"lastSeen":2,"firstSeen":1,"count":0,"message":"m","kind":"k","os":"o","channel":"c",)"
        R"("version":"v","program":"p","location":null,"extra":[1,{"a":2}]} )");
    ASSERT_TRUE(loose) << loose.error().text();
    EXPECT_FALSE(loose->location);
    EXPECT_TRUE(loose->frames.empty());
    // Output order is fixed whatever order the keys came in. The unknown key and the null location
    // are gone, and the two absent lists appear as [].
    EXPECT_EQ(write_summary(*loose),
              R"({"program":"p","version":"v","channel":"c","os":"o","kind":"k","message":"m","frames":[],)"
              R"("breadcrumbs":[],"count":0,"firstSeen":1,"lastSeen":2})");
    // The array form has 14 places in the order of the written keys, with null standing for an
    // unset location (7th) and module (10th). The count is the 12th place, hence 3.
    const auto positional =
        read_summary(R"(["p","v","c","o","k","m",null,["f"],"e",null,["b"],3,1,2])");
    ASSERT_TRUE(positional) << positional.error().text();
    EXPECT_EQ(positional->frames, std::vector<std::string>{"f"});
    EXPECT_EQ(positional->exception, std::optional<std::string>("e"));
    EXPECT_EQ(positional->count, 3u);
}

TEST(CrashSummary, ReaderRefusals) {
    // Supplies the remaining required fields and closes the object, so a row that uses it goes
    // wrong through its own front part or through what it appends.
    const std::string tail = R"("kind":"k","message":"m","count":1,"firstSeen":1,"lastSeen":2})";
    // Each message needs to be just a part of the error text. The count 4294967296 is 2^32, one
    // more than fits. An array of 13 places is reported by its length, but one of 15 is reported
    // as trailing characters.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {R"({"program":"p","version":"v","channel":"c",)" + tail, "missing field `os`"},
        {R"({"program":"p","program":"q","version":"v","channel":"c","os":"o",)" + tail, "duplicate field `program`"},
        {R"({"program":"p","version":"v","channel":"c","os":"o","kind":"k","message":"m","count":4294967296,)"
         R"("firstSeen":1,"lastSeen":2})",
         "invalid value"},
        {R"({"program":"p","version":"v","channel":"c","os":"o","kind":"k","message":"m","count":1,)"
         R"("firstSeen":-1,"lastSeen":2})",
         "invalid value"},
        {R"({"program":"p","version":"v","channel":"c","os":"o","frames":[1],)" + tail, "invalid type"},
        {R"(["p","v","c","o","k","m",null,[],null,null,[],1,1])",
         "invalid length 13, expected struct CrashSummary with 14 elements"},
        {R"(["p","v","c","o","k","m",null,[],null,null,[],1,1,2,3])", "trailing characters"},
        {R"("text")", "invalid type"},
        {R"({"program":"p")", "EOF"},
        {R"({"program":"p","version":"v","channel":"c","os":"o",)" + tail + " x", "trailing"},
    };
    for (const auto& c : cases) {
        const auto r = read_summary(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().text().find(c.message), std::string::npos) << c.text << " -> " << r.error().text();
    }
}

TEST(CrashSummary, Sanitizing) {
    CrashSummary s = abc();
    s.program = "my prog/x";
    // The literal is split because a hex escape takes in every hex digit that follows, and the 2
    // would become part of \xA9. Both bytes of the accented letter are dropped, leaving 1.2.
    s.version = "1.\xC3\xA9" "2";
    s.count = 0;
    s.module = R"(C:\Program Files\Velmora\Velmora-Viewer.exe)";
    s.frames = {"0x1234", "app::run", "<x>", ""};
    // Gives three unusable entries, then b4 to b25. Unusable ones go before the limit of 20 is
    // applied, so b4 to b23 remain; cutting first would leave just b4 to b20.
    for (int i = 0; i < 25; ++i) s.breadcrumbs.push_back(i < 3 ? "!!" : "b" + std::to_string(i + 1));
    s.location = "C:\\Users\\bob\\x.cpp:1";
    s.exception = std::string(130, 'e') + " ok";
    const CrashSummary clean = sanitize_summary(s);
    EXPECT_EQ(clean.program, "myprogx");
    EXPECT_EQ(clean.version, "1.2");
    EXPECT_EQ(clean.count, 1u);
    EXPECT_EQ(clean.module, std::optional<std::string>("Velmora-Viewer.exe"));
    EXPECT_EQ(clean.frames, std::vector<std::string>{"app::run"});
    ASSERT_EQ(clean.breadcrumbs.size(), 20u);
    EXPECT_EQ(clean.breadcrumbs.front(), "b4");
    EXPECT_EQ(clean.breadcrumbs.back(), "b23");
    EXPECT_EQ(clean.location, std::optional<std::string>("C:\\Users\\<user>\\x.cpp:1"));
    EXPECT_EQ(clean.exception, std::optional<std::string>("<token>" + std::string(" ok")));
    // A second pass must change nothing, so the <user> and <token> marks have to survive
    // sanitizing themselves.
    EXPECT_EQ(write_summary(sanitize_summary(clean)), write_summary(clean));

    CrashSummary only_bad_frame = abc();
    only_bad_frame.frames = {"src/x.cpp"};
    // The path ends in its separator, so the part after it is empty. The optional stays set and
    // the key is still written.
    only_bad_frame.module = "dir\\";
    const CrashSummary cleaned = sanitize_summary(only_bad_frame);
    EXPECT_TRUE(cleaned.frames.empty());
    EXPECT_EQ(cleaned.module, std::optional<std::string>(""));
    EXPECT_NE(write_summary(cleaned).find(R"("module":"")"), std::string::npos);
    // Its dropped frame and empty module leave their parts of the id empty.
    EXPECT_EQ(fingerprint(cleaned), "9d0c5bd0d19670b2");

    // A four-byte character at the 500th place stays whole.
    CrashSummary long_message = abc();
    std::string text;
    // Makes 499 one-byte characters. The spaces avoid a long unbroken run, which could be replaced
    // as the 130 letters above were.
    for (int i = 0; i < 499; ++i) text += (i % 2 == 0) ? "a" : " ";
    text += "\xF0\x9F\x98\x80";
    for (int i = 0; i < 100; ++i) text += " b";
    long_message.message = text;
    const std::string kept = sanitize_summary(long_message).message;
    // The limit counts characters, not bytes: 499 single bytes plus one character of four make 503
    // bytes. Cutting at 500 bytes would split that last character.
    EXPECT_EQ(kept.size(), 499u + 4u);
    EXPECT_TRUE(kept.ends_with("\xF0\x9F\x98\x80"));

    // Repeated frames are not merged; the list is just cut from 50 to 40.
    std::vector<std::string> many(50, "f::g");
    CrashSummary frames = abc();
    frames.frames = many;
    EXPECT_EQ(sanitize_summary(frames).frames.size(), 40u);
}

}  // namespace
}  // namespace velmora::crash_report
