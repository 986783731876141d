// Script runs: one change per row from a valid signed run carrying a signed
// library statement, in the order the checks run; the statement's own check
// comes last.

#include "host/jobs/script_run.hpp"

#include <gtest/gtest.h>

#include "support/signed_requests.hpp"
#include "support/text.hpp"

namespace velmora::jobs {
namespace {

using test::kNow;
using test::Mutation;
using test::set;
using testing_support::repeat;

const std::string kScript = "Remove-Item $env:TEMP\\* -Recurse\r\n";

IdentityFields identity() { return test::host_identity(); }

security::Policy policy() { return test::host_policy(); }

json::Object statement(std::string shell = "powerShell") {
    return json::object({{"version", 1},
                         {"purpose", "olvenar-script"},
                         {"tenantId", "tenant-1"},
                         {"id", "entry-1"},
                         {"name", "Clean temp"},
                         {"shell", shell},
                         {"sha256", test::sha256_hex(kScript)},
                         {"revision", 3}});
}

json::Object run() {
    return json::object({{"version", 1},
                         {"purpose", "olvenar-script-job"},
                         {"id", repeat("e5", 16)},
                         {"tenantId", "tenant-1"},
                         {"clientId", "client-1"},
                         {"hostId", "host-1"},
                         {"hostKey", "host-key"},
                         {"shell", "powerShell"},
                         {"script", test::sign(json::Value(statement()))},
                         {"timeout", 300},
                         {"policyVersion", 7},
                         {"runAt", kNow},
                         {"expiresAt", kNow + 120},
                         {"requestedBy", "Ana Example"}});
}

auto verify_text(std::string text) {
    return [text](const std::string& envelope) { return verify_script_run(envelope, text, identity(), policy(), kNow); };
}

TEST(ScriptRun, EachCheckInOrder) {
    const std::string other = "Script run is for another Host";
    const std::string window = "Script run expired or not yet due";
    const std::string timeout = "Invalid script run timeout";
    const std::vector<Mutation> rows = {
        {"the statement's label", [](auto& o) { set(o, "purpose", "olvenar-script"); }, "Unsupported script run"},
        {"version 0", [](auto& o) { set(o, "version", 0); }, "Unsupported script run"},
        {"id of 31", [](auto& o) { set(o, "id", repeat("a", 31)); }, "Invalid script run ID"},
        {"id with a letter after f", [](auto& o) { set(o, "id", repeat("a", 31) + "g"); }, "Invalid script run ID"},
        {"id in upper case", [](auto& o) { set(o, "id", repeat("E5", 16)); }, "ok"},
        {"another host key", [](auto& o) { set(o, "hostKey", "old"); }, other},
        {"another host and expired",
         [](auto& o) {
             set(o, "hostId", "host-2");
             set(o, "expiresAt", kNow);
         },
         other},
        {"timeout 0", [](auto& o) { set(o, "timeout", 0); }, timeout},
        {"timeout 601", [](auto& o) { set(o, "timeout", 601); }, timeout},
        {"timeout 1", [](auto& o) { set(o, "timeout", 1); }, "ok"},
        {"timeout 600", [](auto& o) { set(o, "timeout", 600); }, "ok"},
        {"expires now", [](auto& o) { set(o, "expiresAt", kNow); }, window},
        {"expires at the longest", [](auto& o) { set(o, "expiresAt", kNow + 150); }, "ok"},
        {"expires too late", [](auto& o) { set(o, "expiresAt", kNow + 151); }, window},
        {"due at the latest", [](auto& o) { set(o, "runAt", kNow + 30); }, "ok"},
        {"due too late", [](auto& o) { set(o, "runAt", kNow + 31); }, window},
        {"due long ago", [](auto& o) { set(o, "runAt", 0); }, "ok"},
        {"older policy", [](auto& o) { set(o, "policyVersion", 6); }, "Script run differs from this Host's policy"},
        {"requester of spaces", [](auto& o) { set(o, "requestedBy", "  "); }, "Invalid script run"},
        {"requester of 121", [](auto& o) { set(o, "requestedBy", repeat("a", 121)); }, "Invalid script run"},
        {"requester of 120 wide characters", [](auto& o) { set(o, "requestedBy", repeat("名", 120)); }, "ok"},
        {"a run for Command Prompt", [](auto& o) { set(o, "shell", "cmd"); }, "This script is for another shell"},
        {"a statement signed by another key",
         [](auto& o) { set(o, "script", test::sign_with(test::other_issuer(), json::Value(statement()))); },
         "This script is not signed by your organisation's server"},
        {"a statement for Command Prompt",
         [](auto& o) { set(o, "script", test::sign(json::Value(statement("cmd")))); },
         "This script is for another shell"},
        {"no script", [](auto& o) { o.erase("script"); }, "missing field `script`", true},
    };
    test::run_mutations(run(), rows, verify_text(kScript));
    test::run_frame_refusals(run(), 16384, verify_text(kScript));
}

TEST(ScriptRun, TextMustBeTheOneTheLibraryNamed) {
    const std::string envelope = test::sign(json::Value(run()));
    const std::string changed = "This script was changed after it was saved to the library";
    EXPECT_EQ(test::outcome(verify_text("Remove-Item $env:TEMP\\* -Recurse\n")(envelope)), changed);
    EXPECT_EQ(test::outcome(verify_text(kScript + " ")(envelope)), changed);
    auto verified = verify_text(kScript)(envelope);
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_EQ(verified->statement.name, "Clean temp");
    EXPECT_EQ(verified->offer.timeout, 300u);
}

}  // namespace
}  // namespace velmora::jobs
