// Redaction of report texts: each kind of secret against its marker, the
// bounds, and the frame rules.

#include <gtest/gtest.h>

#include <string>

#include "engine/crash_report/scrub.hpp"

namespace velmora::crash_report {
namespace {

// Runs tables of inputs through scrub and clean_frame and compares whole results. Scrubbing is
// held to two rules throughout: the output must not change when scrubbed again, and at most 2000
// characters are kept, cut only after secrets are replaced. The helper here counts characters
// instead of bytes, which the cut of multi-byte text needs.
std::size_t chars(const std::string& s) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have 10 as their top two bits and are not counted, so the two bytes
    // C3 A9 add one character.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Many rows sit in pairs on either side of a limit. Nine digits are a code and ten are not; 32
// letters are a token and 31 are not; "1:2:3:4" is taken for an address while "12:34:56", with one
// colon fewer, is left as a time. "tokens" and "mytoken" stay because the key name must be a word
// of its own or follow a separator or a change of case.
TEST(Scrub, Table) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"line1\r\nline2\tx\ay\xC2\x85z", "line1\nline2\txyz"},
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
        {"key vlk_AbC-12_x here", "key <key> here"},
        {"jwt eyJhbGciOi.eyJzdWIi.sig-_1 end", "jwt <jwt> end"},
        {"ping 10.0.0.1 failed", "ping <ip> failed"},
        {"version 1.2.3.4", "version <ip>"},
        {"to 192.168.1.10:443 now", "to <ip>:443 now"},
        {"a fe80::1 b", "a <ip> b"},
        {"a ::1 b", "a <ip> b"},
        {"a 2001:db8::8a2e:370:7334 b", "a <ip> b"},
        {"1:2:3:4", "<ip>"},
        {"at 12:34:56", "at 12:34:56"},
        {"id 123e4567-e89b-12d3-a456-426614174000.", "id <id>."},
        {"code 123 456 789", "code <code>"},
        {"code 123-456-789", "code <code>"},
        {"code 123456789", "code <code>"},
        {"ten 1234567890", "ten 1234567890"},
        {std::string(31, 'a'), std::string(31, 'a')},
        {std::string(32, 'a'), "<token>"},
        {"sha " + std::string(64, 'f'), "sha <token>"},
        {"GET /v1/x?a=1 done", "GET /v1/x done"},
        {"(see /a?b=c) ok", "(see /a) ok"},
        {"really?", "really"},
        {R"(C:\Users\Admin User\Desktop\f.txt)", R"(C:\Users\<user>\Desktop\f.txt)"},
        {R"(c:\users\admin\x)", R"(c:\users\<user>\x)"},
        {R"(D:\Documents and Settings\Bob\y)", R"(D:\Documents and Settings\<user>\y)"},
        {R"(C:\Program Files\Velmora)", R"(C:\Program Files\Velmora)"},
        {R"(open \\server\share\folder)", R"(open \\<unc>\folder)"},
        {"/home/admin/.config", "/home/<user>/.config"},
        {"/Users/Admin User/Library/x", "/Users/<user>/Library/x"},
        {"tmp /var/folders/ab/cd/T/x y", "tmp /var/folders/<tmp> y"},
        {"printer.local is down", "<host> is down"},
        {"a.example.home", "a.<host>"},
        {"Authorization: Bearer abc.def~1", "Authorization=<redacted> <token>"},
        {"Basic dXNlcjpwdw==", "Basic <token>"},
        {R"(password: "two words", next)", "password=<redacted>, next"},
        {R"({"api_key"='x y'})", R"({"api_key=<redacted>})"},
        {"pwd=hunter2;rest", "pwd=<redacted>;rest"},
        {"token = abc&more", "token=<redacted>&more"},
        {"x-host-secret: s3", "x-host-secret=<redacted>"},
        {"enrollment-token=e1 enrolment_token=e2", "enrollment-token=<redacted> enrolment_token=<redacted>"},
        {"tokens=3 mytoken=4", "tokens=3 mytoken=4"},
        // Key names that end an identifier are keys too.
        {"access_token=a.b~c", "access_token=<redacted>"},
        {"client_secret=s1", "client_secret=<redacted>"},
        {"refresh_token: r1", "refresh_token=<redacted>"},
        {R"("pcPassword":"p w")", R"("pcPassword=<redacted>)"},
        {"hostSecret=h1", "hostSecret=<redacted>"},
        {"my-token=t1", "my-token=<redacted>"},
        {"https://bob:pw@example.com/x", "https://<user>:<redacted>@example.com/x"},
        {"mail bob.smith@example.org.", "mail <email>."},
    };
    for (const auto& c : cases) {
        const std::string once = scrub(c.in);
        EXPECT_EQ(once, c.out) << c.in;
        // The markers themselves must not match a rule, or a text scrubbed twice would change:
        // "password=<redacted>, next" has to come back as it is.
        EXPECT_EQ(scrub(once), once) << c.in;
    }
}

TEST(Scrub, Bounds) {
    // Longer than the 2000 kept, yet one marker: the run is replaced whole and no tail is left
    // over.
    EXPECT_EQ(scrub(std::string(2500, 'a')), "<token>");
    const std::string words = [] {
        std::string s;
        while (s.size() < 2500) s += "ab ";
        return s;
    }();
    // The text is 834 times "ab ", 2502 characters, and holds nothing to replace, so this shows
    // the plain cut.
    EXPECT_EQ(scrub(words), words.substr(0, 2000));
    // Controls count toward what is looked at, not toward what is kept.
    EXPECT_EQ(scrub(std::string(100, '\x01') + words), words.substr(0, 2000));
    // A secret across the cut is replaced before the cut.
    const std::string straddling = std::string(1990, ' ') + "vlt_" + std::string(20, 'k');
    // The key runs from character 1990 to 2014. Cutting first would leave ten characters of it.
    EXPECT_EQ(scrub(straddling), std::string(1990, ' ') + "<key>");
    const std::string long_token = std::string(1980, ' ') + std::string(40, 'z');
    // Cut first, the run of 40 would shrink to 20 letters, too few for the token rule, and would
    // stay readable.
    EXPECT_EQ(scrub(long_token), std::string(1980, ' ') + "<token>");
    // Characters, not bytes: 3000 two-byte letters keep 2000 whole ones.
    std::string wide;
    // Letter and space alternate, which makes 3000 characters in 4500 bytes. A limit in bytes
    // would keep fewer than 2000 characters.
    for (int i = 0; i < 3000; ++i) wide += (i % 2 == 0) ? "\xC3\xA9" : " ";
    const std::string kept = scrub(wide);
    EXPECT_EQ(chars(kept), 2000u);
    EXPECT_EQ(scrub(kept), kept);
    // Ten digits cut to nine at the end are replaced as well.
    const std::string cut_digits = std::string(1991, ' ') + "1234567890";
    // 1991 spaces and ten digits are 2001 characters. The cut takes the last digit, and the nine
    // left now look like a code, so the rules must run once more after the cut.
    EXPECT_EQ(scrub(cut_digits), std::string(1991, ' ') + "<code>");
}

// No value means the text is not a frame name; an empty string means it was one, with nothing left
// once the hash was removed. The hash must be "h" and 16 hex digits, so "x::h123" stays. An
// address directly after a word character stays too, unlike the one after "::".
TEST(CleanFrame, Table) {
    const struct {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"  velmora::session::run  ", "velmora::session::run"},
        {"app::main::h0123456789abcdef", "app::main"},
        {"a::helper", "a::helper"},
        {"::h0123456789abcdef", ""},
        {"x::h123", "x::h123"},
        {"", std::nullopt},
        {" \t ", std::nullopt},
        {"<impl Foo>::bar", std::nullopt},
        {"0x7f001234", std::nullopt},
        {"f (x)", std::nullopt},
        {"src/main.cpp", std::nullopt},
        {R"(a\b)", std::nullopt},
        {std::string(250, 'a') + "::x", "<token>::x"},
        {"user_10.0.0.1", "user_10.0.0.1"},
        {"ip::10.0.0.1", "ip::<ip>"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_frame(c.in), c.out) << c.in;
    std::string segments;
    for (int i = 0; i < 50; ++i) segments += "ab::c";
    // 250 characters cut to 200. The colons break the text into short pieces, so the token rule
    // does not shorten it first.
    EXPECT_EQ(clean_frame(segments), segments.substr(0, 200));
}

}  // namespace
}  // namespace velmora::crash_report
