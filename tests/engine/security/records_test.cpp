// Reading grants, Windows targets and policies: defaults, both record forms,
// the reader's refusals, and the sign-in epoch texts.

#include <gtest/gtest.h>

#include <string>

#include "engine/security/grant.hpp"
#include "engine/security/policy.hpp"

namespace velmora::security {
namespace {

// The fifteen required members and nothing else.
constexpr const char* kRequired =
    R"("version":1,"tenantId":"t","clientId":"c","hostId":"h","sessionId":"s","technicianId":"tech",)"
    R"("technicianName":"Ana","viewerKey":"vk","hostKey":"hk","permissions":3,"consentRequired":true,)"
    R"("issuedAt":100,"expiresAt":200,"policyVersion":7,"reason":"help")";

// The comma goes in only with a non-empty extra, so both forms are valid JSON. With no extra the
// text is 253 characters, the base for the columns expected below; an added member's name starts
// at column 254.
std::string grant_with(const std::string& extra) {
    return std::string("{") + kRequired + (extra.empty() ? "" : "," + extra) + "}";
}

// The required members with one value replaced.
std::string grant_replacing(const std::string& member, const std::string& value) {
    std::string text = grant_with("");
    const std::string key = "\"" + member + "\":";
    const std::size_t at = text.find(key) + key.size();
    // The old value is taken to end at the next comma or brace, so this suits the scalar values in
    // kRequired and not an object, an array or text holding a comma.
    const std::size_t end = text.find_first_of(",}", at);
    return text.replace(at, end - at, value);
}

std::string message_of(const Result<Grant>& r) { return r ? "ok" : r.error().message(); }

TEST(GrantRecord, RequiredMembersAndDefaults) {
    auto g = parse_grant(grant_with(""));
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->version, 1u);
    EXPECT_EQ(g->session_id, "s");
    EXPECT_EQ(g->technician_name, "Ana");
    EXPECT_EQ(g->permissions, 3u);
    EXPECT_TRUE(g->consent_required);
    EXPECT_EQ(g->issued_at, 100u);
    EXPECT_EQ(g->expires_at, 200u);
    EXPECT_EQ(g->policy_version, 7u);
    // Absent members are no error: the optional ones stay empty, the flags read as false and
    // control as 0.
    EXPECT_FALSE(g->windows_target);
    EXPECT_FALSE(g->organisation || g->observer_of || g->handoff_of || g->handed_over_by || g->resume_of ||
                 g->password_seal);
    EXPECT_FALSE(g->code_consent || g->direct || g->recording_required || g->password_consent);
    EXPECT_EQ(g->control, 0u);
}

// Gives each optional member a value that differs from its default, so a member the reader skipped
// would show up here.
TEST(GrantRecord, ReadsEveryMember) {
    auto g = parse_grant(grant_with(
        R"("windowsTarget":{"id":4,"epoch":"e"},"codeConsent":true,"organisation":"Org","observerOf":"o",)"
        R"("handoffOf":"ho","handedOverBy":"Bo","resumeOf":"r","direct":true,"recordingRequired":true,)"
        R"("control":8,"passwordConsent":true,"passwordSeal":"ps")"));
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->windows_target, (WindowsTarget{4, "e"}));
    EXPECT_TRUE(g->code_consent && g->direct && g->recording_required && g->password_consent);
    EXPECT_EQ(g->organisation, "Org");
    EXPECT_EQ(g->observer_of, "o");
    EXPECT_EQ(g->handoff_of, "ho");
    EXPECT_EQ(g->handed_over_by, "Bo");
    EXPECT_EQ(g->resume_of, "r");
    EXPECT_EQ(g->control, 8u);
    EXPECT_EQ(g->password_seal, "ps");
}

TEST(GrantRecord, ReaderRefusalsAndAcceptances) {
    // Columns count through the whole text, also for an error inside a nested value. An added
    // windowsTarget value begins at column 270, so {"id":5} ends at 277, where the missing epoch
    // is noticed, while for [5,"a","b"] 277 is the start of the element that does not belong.
    // Numbers keep their JSON kind: 1.0 and 1e0 are floating point and no u32, and both are
    // printed as 1.0. Names are case-sensitive, so SessionId counts as an unknown member and is
    // ignored.
    const struct {
        std::string text;
        std::string message;  // "ok" when it reads
    } cases[] = {
        {grant_with(R"("windowsTarget":null,"organisation":null)"), "ok"},
        {grant_with(R"("windowsTarget":[5,"ep"])"), "ok"},
        {grant_with(R"("windowsTarget":{"id":5})"), "missing field `epoch` at line 1 column 277"},
        {grant_with(R"("windowsTarget":[5])"),
         "invalid length 1, expected struct WindowsTarget with 2 elements at line 1 column 272"},
        {grant_with(R"("windowsTarget":[5,"a","b"])"), "trailing characters at line 1 column 277"},
        {grant_with(R"("windowsTarget":"x")"),
         "invalid type: string \"x\", expected struct WindowsTarget at line 1 column 272"},
        {grant_with(R"("SessionId":"other")"), "ok"},
        {R"({"version":1})", "missing field `tenantId` at line 1 column 13"},
        {"{}", "missing field `version` at line 1 column 2"},
        {grant_with(R"("sessionId":"again")"), "duplicate field `sessionId` at line 1 column 264"},
        {grant_replacing("permissions", "1.0"),
         "invalid type: floating point `1.0`, expected u32 at line 1 column 166"},
        {grant_replacing("permissions", "1e0"),
         "invalid type: floating point `1.0`, expected u32 at line 1 column 166"},
        {grant_replacing("permissions", "-1"), "invalid value: integer `-1`, expected u32 at line 1 column 165"},
        {grant_replacing("permissions", "4294967295"), "ok"},
        {grant_replacing("permissions", "4294967296"),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 173"},
        {grant_replacing("consentRequired", "null"),
         "invalid type: null, expected a boolean at line 1 column 187"},
        {grant_with(R"("organisation":null,"control":4294967295)"), "ok"},
        {grant_with(R"("extra":{"deep":[1,{"x":null}]})"), "ok"},
        {grant_with("") + "  \n", "ok"},
        {grant_with("") + " x", "trailing characters at line 1 column 255"},
        {"\"grant\"", "invalid type: string \"grant\", expected struct Grant at line 1 column 7"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(message_of(parse_grant(c.text)), c.message);
    }
}

TEST(GrantRecord, ExtremeTimesAndMissingOrder) {
    std::string text = grant_with("");
    // 14 is the length of "issuedAt":100, so the name and value are replaced together.
    text.replace(text.find("\"issuedAt\":100"), 14, "\"issuedAt\":18446744073709551615");
    auto g = parse_grant(text);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->issued_at, 18446744073709551615ull);

    // The largest u64 has 20 digits; swapping them for -1 tests the other end of the range.
    text.replace(text.find("18446744073709551615"), 20, "-1");
    EXPECT_NE(message_of(parse_grant(text)).find("invalid value: integer `-1`, expected u64"), std::string::npos);

    // Both `version` and `reason` absent: `version` is named, being first.
    std::string without = kRequired;
    without.erase(0, std::string(R"("version":1,)").size());
    // With one argument erase cuts to the end of the text, which works because reason is the last
    // member in kRequired.
    without.erase(without.find(R"(,"reason")"));
    // Only the first 25 characters are compared, enough for the field name without tying the check
    // to a column.
    EXPECT_EQ(message_of(parse_grant("{" + without + "}")).substr(0, 25), "missing field `version` a");
}

TEST(GrantRecord, ArrayForm) {
    // The array form goes by position: windowsTarget first, then the required members in order,
    // with one more boolean between consentRequired and issuedAt. That makes 15 + 2 = 17; the ten
    // members after reason may be left off and take their defaults.
    const std::string seventeen =
        R"([null,1,"t","c","h","s","tech","Ana","vk","hk",3,true,false,100,200,7,"help"])";
    auto g = parse_grant(seventeen);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->reason, "help");
    EXPECT_FALSE(g->direct);

    const std::string full =
        R"([[2,"e"],1,"t","c","h","s","tech","Ana","vk","hk",3,true,true,100,200,7,"help","Org","o","ho","Bo",)"
        R"("r",true,true,8,true,"ps"])";
    g = parse_grant(full);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->windows_target, (WindowsTarget{2, "e"}));
    EXPECT_EQ(g->password_seal, "ps");

    // Sixteen elements stop short of reason, so the array is refused at its closing bracket,
    // column 70. The message gives the full 27, not the 17 that would do.
    EXPECT_EQ(message_of(parse_grant(R"([null,1,"t","c","h","s","tech","Ana","vk","hk",3,true,false,100,200,7])")),
              "invalid length 16, expected struct Grant with 27 elements at line 1 column 70");
    std::string too_many = full;
    too_many.insert(too_many.size() - 1, ",1");
    EXPECT_EQ(message_of(parse_grant(too_many)).substr(0, 19), "trailing characters");
}

TEST(WindowsTargetRecord, ReaderOnItsOwn) {
    const struct {
        const char* text;
        std::optional<WindowsTarget> want;
        bool ok;
    } cases[] = {
        {"null", std::nullopt, true},
        {R"({"epoch":"x","id":3})", WindowsTarget{3, "x"}, true},
        {R"([3,"x"])", WindowsTarget{3, "x"}, true},
        {R"({"id":3})", std::nullopt, false},
        {"3", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        json::Parser p(c.text);
        // Empty before each read; on a refused row only the return value is checked, not what was
        // left in here.
        std::optional<WindowsTarget> out;
        EXPECT_EQ(deserialize_windows_target(p, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.want);
        }
    }
}

// Goldens from sha256sum of the same texts.
TEST(WindowsTargetRecord, SignInEpochs) {
    // A negative second argument and the largest u32 pin how both numbers are turned into text
    // before hashing, since one changed character would give another digest.
    EXPECT_EQ(sign_in_epoch("S-1-5-21-1-2-3-1001", -5, 4294967295u),
              "41a6c28ecddc1dc09bd7f75c856696617ff347ad565b38304d45d45c4c23014c");
    EXPECT_EQ(sign_in_screen_epoch(3), "e6c39b86fb9878e0210c8c0778b5bfe3ee356bde7bd4e31b62d3ca16accb628b");
    EXPECT_NE(sign_in_epoch("S-1-5-21-1-2-3-1001", 0, 1), sign_in_epoch("S-1-5-21-1-2-3-1001", 0, 2));
}

TEST(PolicyRecord, Reader) {
    // This text is 133 characters, the base for the columns below. Here mode comes before
    // permissions, while the array form and the Policy struct have permissions in fifth place and
    // mode in sixth.
    const std::string good =
        R"({"version":1,"tenantId":"t","clientId":"c","hostId":"h","mode":"AskFirst","permissions":3,)"
        R"("stopped":false,"revision":7,"expiresAt":9})";
    auto p = deserialize_policy(good);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, (Policy{1, "t", "c", "h", 3, "AskFirst", false, 7, 9}));

    p = deserialize_policy(R"([1, "t", "c", "h", 3, "Unattended", false, 7, 9])");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->permissions, 3u);
    EXPECT_EQ(p->mode, "Unattended");

    const auto replace = [&](const std::string& from, const std::string& to) {
        // Works on a copy, so rows do not affect each other. The text to replace must occur in it;
        // removing a member takes its leading comma along, which keeps the JSON valid.
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // An empty mode reads without error: the reader checks the type and not the word, and
    // verify_grant is what refuses a mode it does not know.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {R"([1, "t", "c", "h", 3, "Unattended", false, 7])",
         "invalid length 8, expected struct Policy with 9 elements at line 1 column 45"},
        {replace(R"(,"stopped":false)", ""), "missing field `stopped` at line 1 column 117"},
        {replace(R"("mode":"AskFirst")", R"("mode":"")"), "ok"},
        {replace(R"("revision":7)", R"("revision":-7)"),
         "invalid value: integer `-7`, expected u64 at line 1 column 119"},
        {replace(R"("revision":7)", R"("revision":"7")"),
         "invalid type: string \"7\", expected u64 at line 1 column 120"},
        {replace(R"("revision":7)", R"("revision":7,"x":[1,[2]])"), "ok"},
        {replace(R"("revision":7)", R"("revision":7,"revision":8)"),
         "duplicate field `revision` at line 1 column 129"},
        {good + "}", "trailing characters at line 1 column 134"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = deserialize_policy(c.text);
        EXPECT_EQ(r ? "ok" : r.error().message(), c.message);
    }
}

TEST(WindowsTargetRecord, WrittenCompactlyAndReadBackEqual) {
    EXPECT_EQ(json::to_text(WindowsTarget{0, ""}), R"({"id":0,"epoch":""})");
    EXPECT_EQ(json::to_text(WindowsTarget{4294967295u, "e"}), R"({"id":4294967295,"epoch":"e"})");
    // Covers the escaping cases: a quote, a backslash, a control character with a short escape and
    // two without, and a two-byte UTF-8 character that is written as it is.
    const WindowsTarget odd{7, "q\"b\\s\x01\n\x1f\xc3\xa9"};
    const std::string text = json::to_text(odd);
    // The text is split because a raw string would keep \xc3 as four characters; the second,
    // ordinary literal yields the bytes.
    EXPECT_EQ(text, R"({"id":7,"epoch":"q\"b\\s\u0001\n\u001f)" "\xc3\xa9\"}");
    EXPECT_EQ(json::read<WindowsTarget>(text), odd);
    const WindowsTarget real{2, sign_in_epoch("S-1-5-21-1-2-3-1001", -1, 7)};
    EXPECT_EQ(json::read<WindowsTarget>(json::to_text(real)), real);
}

}  // namespace
}  // namespace velmora::security
