// Library script statements: every fault of the signed part is one message;
// then the library, the shell, the text and the name, in that order.

#include "engine/commands/library_script.hpp"

#include <gtest/gtest.h>

#include "support/signed_requests.hpp"
#include "support/text.hpp"

namespace velmora::commands {
namespace {

using test::Mutation;
using test::set;
using testing_support::repeat;

const std::string kScript = "Get-Process\r\nexit 0\r\n";
const std::string kUnsigned = "This script is not signed by your organisation's server";
const std::string kLibrary = "This script is not from your organisation's library";

json::Object statement() {
    return json::object({
        {"version", 1},
        {"purpose", "olvenar-script"},
        {"tenantId", "tenant-1"},
        {"id", "entry-1"},
        {"name", "  Clean temp  "},
        {"shell", "powerShell"},
        {"sha256", test::sha256_hex(kScript)},
        {"revision", 3},
    });
}

auto verify_text(std::string text, Shell shell = Shell::power_shell) {
    return [text, shell](const std::string& envelope) {
        return verify_library_script(envelope, test::issuer().issuer_key(), "tenant-1", shell, text);
    };
}

TEST(LibraryScript, EachCheckInOrder) {
    const std::vector<Mutation> rows = {
        {"no revision", [](auto& o) { o.erase("revision"); }, kUnsigned},
        {"shell capitalised", [](auto& o) { set(o, "shell", "PowerShell"); }, kUnsigned},
        {"shell as a one-member object", [](auto& o) { set(o, "shell", json::object({{"powerShell", nullptr}})); },
         "ok"},
        {"shell by its position", [](auto& o) { set(o, "shell", 0); }, kUnsigned},
        {"shell object holding a value", [](auto& o) { set(o, "shell", json::object({{"powerShell", 1}})); },
         kUnsigned},
        {"tenant in another case", [](auto& o) { set(o, "tenantId", "Tenant-1"); }, kLibrary},
        {"version 2", [](auto& o) { set(o, "version", 2); }, kLibrary},
        {"script run's label", [](auto& o) { set(o, "purpose", "olvenar-script-job"); }, kLibrary},
        {"another organisation, another shell",
         [](auto& o) {
             set(o, "tenantId", "tenant-2");
             set(o, "shell", "cmd");
         },
         kLibrary},
        {"another shell", [](auto& o) { set(o, "shell", "cmd"); }, "This script is for another shell"},
        {"digest in upper case",
         [](auto& o) {
             std::string d = test::sha256_hex(kScript);
             for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             set(o, "sha256", d);
         },
         "This script was changed after it was saved to the library"},
        {"name of spaces", [](auto& o) { set(o, "name", "   "); }, "Invalid script name"},
        {"name with a tab", [](auto& o) { set(o, "name", "a\tb"); }, "Invalid script name"},
        {"name with U+0085", [](auto& o) { set(o, "name", "a\xC2\x85" "b"); }, "Invalid script name"},
        {"name of 120 characters", [](auto& o) { set(o, "name", repeat("名", 120)); }, "ok"},
        {"name of 121 characters", [](auto& o) { set(o, "name", repeat("a", 121)); }, "Invalid script name"},
        {"an extra member", [](auto& o) { set(o, "description", "x"); }, "ok"},
    };
    test::run_mutations(statement(), rows, verify_text(kScript));
}

TEST(LibraryScript, FrameFaultsAreOneMessage) {
    const std::string good = test::sign(json::Value(statement()));
    auto verify = verify_text(kScript);
    EXPECT_EQ(test::outcome(verify(good + std::string(16384 - good.size(), ' '))), "ok");
    EXPECT_EQ(test::outcome(verify(good + std::string(16385 - good.size(), ' '))), kUnsigned);
    EXPECT_EQ(test::outcome(verify(test::sign_with(test::other_issuer(), json::Value(statement())))), kUnsigned);
    EXPECT_EQ(test::outcome(verify("not json")), kUnsigned);
    const std::string twice = *test::issuer().envelope(R"({"name":"a","name":"b"})");
    EXPECT_EQ(test::outcome(verify(twice)), kUnsigned);
}

TEST(LibraryScript, TextMustMatchByteForByte) {
    const std::string envelope = test::sign(json::Value(statement()));
    const std::string changed = "This script was changed after it was saved to the library";
    EXPECT_EQ(test::outcome(verify_text("Get-Process\nexit 0\n")(envelope)), changed);
    EXPECT_EQ(test::outcome(verify_text(kScript + "\r\n")(envelope)), changed);
    EXPECT_EQ(test::outcome(verify_text(kScript, Shell::cmd)(envelope)), "This script is for another shell");
    auto s = verify_text(kScript)(envelope);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->name, "  Clean temp  ");
    EXPECT_EQ(s->revision, 3u);
}

}  // namespace
}  // namespace velmora::commands
