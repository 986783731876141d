// A script job's audit description and the tail of its output its answer carries.

#include "host/jobs/script_job.hpp"

#include <gtest/gtest.h>

namespace velmora::jobs {
namespace {

VerifiedRun run_named(std::string name, std::string requested_by) {
    VerifiedRun run;
    run.offer.id = std::string(32, 'a');
    run.offer.timeout = 300;
    run.offer.requested_by = std::move(requested_by);
    run.statement.name = std::move(name);
    run.statement.revision = 12;
    run.statement.sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    return run;
}

TEST(ScriptAuditText, NameAndRequesterAreQuotedSoNeitherForgesAFieldOrALine) {
    const std::string id(32, 'a');
    struct Case {
        const char* name;
        std::string script;
        std::string requester;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", "Disk report", "Ana Example",
         "Library script \"Disk report\" (revision 12, SHA-256 0123456789abcdef) as SYSTEM, timeout 300 s; script run " +
             id + " by \"Ana Example\""},
        {"a quote, a backslash and a line break", "x\" by \"Boss\nhost=other job=1", "C:\\Users\\ana",
         "Library script \"x\\\" by \\\"Boss host=other job=1\" (revision 12, SHA-256 0123456789abcdef) as SYSTEM, "
         "timeout 300 s; script run " + id + " by \"C:\\\\Users\\\\ana\""},
        {"a requester of 200 characters", "n", std::string(200, 'r'),
         "Library script \"n\" (revision 12, SHA-256 0123456789abcdef) as SYSTEM, timeout 300 s; script run " + id +
             " by \"" + std::string(119, 'r') + "\u2026\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(script_audit_text(run_named(c.script, c.requester)), c.expected);
    }
    VerifiedRun short_digest = run_named("n", "r");
    short_digest.statement.sha256 = "abc";
    EXPECT_NE(script_audit_text(short_digest).find("SHA-256 abc)"), std::string::npos);
}

TEST(ScriptOutputTail, TheLastBytesFromACharactersStart) {
    const OutputTail whole = output_tail(std::string(4096, 'x'));
    EXPECT_EQ(whole.text, std::string(4096, 'x'));
    EXPECT_FALSE(whole.cut);

    // 4097 bytes whose byte at offset 1 continues a character: the tail starts at offset 2.
    std::string split = "\xC3\xA9" + std::string(4095, 'y');
    ASSERT_EQ(split.size(), 4097u);
    const OutputTail tail = output_tail(split);
    EXPECT_EQ(tail.text, std::string(4095, 'y'));
    EXPECT_TRUE(tail.cut);

    // Ill-formed bytes read as U+FFFD; nothing but continuation bytes leaves nothing.
    EXPECT_EQ(output_tail("a\xFF" "b").text, "a\uFFFD" "b");
    const OutputTail none = output_tail(std::string(5000, '\x80'));
    EXPECT_EQ(none.text, "");
    EXPECT_TRUE(none.cut);
}

}  // namespace
}  // namespace velmora::jobs
