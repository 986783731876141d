// The development trust override as a development build reads it: which files
// count (owner, mode, kind, content) and which are ignored with a logged line.

#include "engine/trust/development_trust.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "engine/paths/paths.hpp"
#include "engine/trust/server_config.hpp"
#include "support/process.hpp"

namespace velmora::trust {
namespace {

void plant(const std::filesystem::path& folder, std::string_view text, mode_t mode = 0644) {
    const auto path = folder / kDevelopmentTrustFile;
    // Removing first gives a new file with nothing left of the old one's mode, and if a link
    // stands there, the link goes and its target is not written through.
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary) << text;
    // Set explicitly, because the mode of a newly created file depends on the umask. The stream
    // above was a temporary, so the text is already written and the file closed.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(DevelopmentTrust, ADevelopmentBuildReadsOnlyAnOwnedFileNobodyElseMayWrite) {
    if (!development_trust_compiled()) GTEST_SKIP() << "this build was configured without VELMORA_DEVELOPMENT";
    test::TempDir dir;
    // The reader is told which owner to expect, so the test can run as any user by naming itself.
    const uid_t me = ::geteuid();
    std::vector<std::string> logged;
    const TrustLog log = [&](std::string_view line) { logged.emplace_back(line); };

    EXPECT_EQ(read_development_trust(dir.path(), me, log), std::nullopt);
    EXPECT_TRUE(logged.empty()) << "a missing file is not worth a line";

    const DevelopmentTrust written{"https://127.0.0.1:9443", "issuer-key", std::nullopt, std::nullopt, "tenant-9",
                                   "0123456789abcdef0123456789abcdef"};
    ASSERT_TRUE(write_development_trust(dir.path(), written));
    // Also shows that the writer leaves a file which passes the reader's own checks of owner and
    // mode, and that absent members come back absent.
    EXPECT_EQ(read_development_trust(dir.path(), me, log), written);

    // The group-writable and world-writable cases add one bit each to the ordinary 0644: 0664 is
    // 0644 with 0020, and 0646 is 0644 with 0002. Within the lambdas `plant` is the function
    // above, not the member of the same name.
    struct Case {
        std::string name;
        std::function<void()> plant;
        // The owner handed to the reader, not one given to the file. The first case expects the
        // next user id while the file stays the test's own, which needs no right to change owners.
        uid_t owner;
    } cases[] = {
        {"another owner", [&] { plant(dir.path(), R"({"server":"https://x"})"); }, me + 1},
        {"group-writable", [&] { plant(dir.path(), R"({"server":"https://x"})", 0664); }, me},
        {"world-writable", [&] { plant(dir.path(), R"({"server":"https://x"})", 0646); }, me},
        {"not JSON", [&] { plant(dir.path(), "server=https://x"); }, me},
        {"an unknown member", [&] { plant(dir.path(), R"({"server":"https://x","other":1})"); }, me},
        {"a link",
         [&] {
             plant(dir.path(), "{}");
             // The target keeps the right owner and mode, so being reached through a link is what
             // sets this case apart from an ordinary file.
             std::filesystem::rename(dir.path() / kDevelopmentTrustFile, dir.path() / "real.json");
             std::filesystem::create_symlink(dir.path() / "real.json", dir.path() / kDevelopmentTrustFile);
         },
         me},
        {"a folder",
         [&] {
             std::filesystem::remove(dir.path() / kDevelopmentTrustFile);
             std::filesystem::create_directory(dir.path() / kDevelopmentTrustFile);
         },
         me},
        {"too large", [&] { plant(dir.path(), std::string(kMaxDevelopmentTrust + 1, ' ')); }, me},
    };
    for (const Case& c : cases) {
        // Takes away a folder as well as a file, and of a link just the link itself, so no case
        // finds what the one before it left under this name.
        std::filesystem::remove_all(dir.path() / kDevelopmentTrustFile);
        c.plant();
        // Emptied after planting and before reading, so the count below belongs to this one
        // reading.
        logged.clear();
        EXPECT_EQ(read_development_trust(dir.path(), c.owner, log), std::nullopt) << c.name;
        // An ASSERT, because the next line reads the first element and must not run on an empty
        // list.
        ASSERT_EQ(logged.size(), 1u) << c.name;
        EXPECT_NE(logged[0].find("Ignoring "), std::string::npos) << c.name;
    }
}

// What the override names takes the built-in configuration's place, member by member; the
// development server names its organisation, so run-once Hosts register where it serves them.
TEST(DevelopmentTrust, TheOverrideReplacesOnlyTheMembersItNames) {
    if (!development_trust_compiled()) GTEST_SKIP() << "this build was configured without VELMORA_DEVELOPMENT";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the machine's override counts only when root owns it";
    test::TempDir dir;
    // Has to come before the first use of `paths::system_config()`, so that the override is
    // written below the temporary folder and not into the machine's own configuration. Declared
    // after `dir`, it is undone before that folder is removed.
    const paths::ScopedRoots roots(dir.path());
    std::filesystem::create_directories(paths::system_config());
    const std::string built_in(built_in_server_config_text());
    // Read while no override exists yet; its values are what the unnamed members are compared with
    // at the end.
    auto plain = read_server_config(built_in);
    ASSERT_TRUE(plain) << plain.error().chain();

    ASSERT_TRUE(write_development_trust(paths::system_config(), {"https://127.0.0.1:9443", "issuer-key", std::nullopt,
                                                                 std::nullopt, "tenant-9", "client-9"}));
    // The same built-in text is passed each time, so any difference from `plain` comes from the
    // override file.
    auto whole = read_server_config(built_in);
    ASSERT_TRUE(whole) << whole.error().chain();
    EXPECT_EQ(whole->server, "https://127.0.0.1:9443");
    EXPECT_EQ(whole->issuer_key, "issuer-key");
    EXPECT_EQ(whole->tenant_id, "tenant-9");
    EXPECT_EQ(whole->client_id, "client-9");

    // Replaces the whole first override. The tenant and client it named must not linger: the file
    // is read again for each configuration, and a member that is now absent falls back to the
    // built-in value.
    ASSERT_TRUE(write_development_trust(paths::system_config(), {"https://127.0.0.1:9443", std::nullopt, std::nullopt,
                                                                 std::nullopt, std::nullopt, std::nullopt}));
    auto origin_only = read_server_config(built_in);
    ASSERT_TRUE(origin_only) << origin_only.error().chain();
    EXPECT_EQ(origin_only->server, "https://127.0.0.1:9443");
    EXPECT_EQ(origin_only->issuer_key, plain->issuer_key);
    EXPECT_EQ(origin_only->tenant_id, plain->tenant_id);
    EXPECT_EQ(origin_only->client_id, plain->client_id);
}

}  // namespace
}  // namespace velmora::trust
