// The PC-rename layer against a fake hostnamed and realmd on a private bus and SSSD files of the
// test's own: when a PC counts as joined, when its membership is unknown, and the rename call.

#include "platform/naming/computer_naming.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/process.hpp"
#include "tests/platform/support/fake_naming.hpp"

namespace velmora::os {
namespace {

using testing::FakeNaming;
using testing::FakeRealmd;

// A provider key counts only inside a [domain/...] section: the same line under [sssd] gives
// false. A commented-out key gives false too, and so does adx, since the whole value must match
// and not just its start. Indentation, missing spaces around the equals sign and a trailing \r\n
// do not hide a match, and an id, auth or access provider is enough by itself.
TEST(SssdConfig, DomainsOfActiveDirectoryOrIpa) {
    const struct {
        const char* text;
        bool joined;
    } rows[] = {
        {"", false},
        {"[sssd]\ndomains = example.com\n[domain/example.com]\nid_provider = ad\n", true},
        {"[domain/example.com]\n  auth_provider=ipa  \r\n", true},
        {"[domain/example.com]\naccess_provider = ad\n", true},
        {"[domain/local]\nid_provider = files\n", false},
        {"[sssd]\nid_provider = ad\n", false},
        {"[domain/x]\n# id_provider = ad\n", false},
        {"[domain/x]\nid_provider = adx\n", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(sssd_names_domain(row.text), row.joined);
    }
}

class ComputerNamingTest : public ::testing::Test {
protected:
    // Records a failure and returns null instead of asserting, because gtest's ASSERT macros need
    // a function returning void. Callers must check the pointer before using it.
    std::unique_ptr<FakeNaming> start(FakeRealmd realmd, std::string configured = {}) {
        auto fake = FakeNaming::start(dir.path(), realmd, std::move(configured));
        if (!fake) ADD_FAILURE() << fake.error().chain();
        return fake ? std::move(*fake) : nullptr;
    }
    // The fixture only names this file and never creates it, so a test that writes nothing runs
    // with no SSSD configuration at all.
    std::filesystem::path sssd() const { return dir.path() / "sssd.conf"; }

    test::TempDir dir;
};

TEST_F(ComputerNamingTest, MembershipFromRealmdAndSssd) {
    const struct {
        const char* name;
        FakeRealmd realmd;
        const char* configured;
        const char* sssd;  // null: no file
        const char* outcome;
    } rows[] = {
        {"neither configured, realmd absent", FakeRealmd::absent, "", nullptr, "no"},
        {"realmd knows an unconfigured realm", FakeRealmd::listing, "", nullptr, "no"},
        {"realmd's realm is configured", FakeRealmd::listing, "kerberos-member", nullptr, "yes"},
        {"SSSD names an AD domain", FakeRealmd::absent, "", "[domain/example.com]\nid_provider = ad\n", "yes"},
        {"SSSD of local files only", FakeRealmd::listing, "", "[domain/l]\nid_provider = files\n", "no"},
        {"realmd fails", FakeRealmd::failing, "", nullptr, "error"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one directory, so a file written for an earlier row would otherwise
        // decide the outcome of a row whose sssd is null.
        std::filesystem::remove(sssd());
        if (row.sssd != nullptr) test::write_text_file(sssd(), row.sssd);
        auto fake = start(row.realmd, row.configured);
        ASSERT_TRUE(fake);
        RealmNaming naming(fake->bus_address(), sssd());
        auto joined = naming.domain_joined();
        // Folds the nested result into one of three words, so that an unknown membership cannot
        // pass for a plain no.
        EXPECT_EQ(joined ? (*joined ? "yes" : "no") : "error", std::string(row.outcome));
        // The fake goes before its folder is deleted, and the next row then starts another under
        // the same directory.
        fake.reset();
        std::filesystem::remove_all(dir.path() / "naming-bus");
    }
}

TEST_F(ComputerNamingTest, AnUnreadableSssdFileIsUnknown) {
    // A directory at the file's path makes reading fail with EISDIR even for root, whom permission
    // bits would not stop. The bus address leads nowhere as well, so the expected code shows that
    // the error comes from the file.
    std::filesystem::create_directories(sssd());
    RealmNaming naming("unix:path=/nonexistent", sssd());
    auto joined = naming.domain_joined();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().code(), EISDIR);
}

TEST_F(ComputerNamingTest, NoBusIsUnknown) {
    // Neither the socket nor sssd.conf exists here. A missing file alone is no error, as the null
    // rows above show, so the failure comes from the bus.
    RealmNaming naming("unix:path=" + (dir.path() / "no-bus").string(), sssd());
    EXPECT_FALSE(naming.domain_joined());
}

TEST_F(ComputerNamingTest, TheRenameReachesHostnamed) {
    auto fake = start(FakeRealmd::absent);
    ASSERT_TRUE(fake);
    RealmNaming naming(fake->bus_address(), sssd());
    ASSERT_TRUE(naming.set_computer_name("FRONT-DESK-2"));
    EXPECT_EQ(fake->static_names(), std::vector<std::string>{"FRONT-DESK-2"});

    fake->refuse_renames("Not allowed");
    auto refused = naming.set_computer_name("OTHER");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "hostnamed refused the new name: Not allowed");
    // The list still holds just the first name: the refused one was not recorded.
    EXPECT_EQ(fake->static_names(), std::vector<std::string>{"FRONT-DESK-2"});
}

}  // namespace
}  // namespace velmora::os
