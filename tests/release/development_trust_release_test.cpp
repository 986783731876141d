// The development trust override's reader as a release build compiles it
// (this program builds it without VELMORA_DEVELOPMENT, whatever the tree's
// setting): a valid, root-owned override planted where a development build
// would read it changes nothing.

#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/paths/paths.hpp"
#include "engine/trust/development_trust.hpp"
#include "support/process.hpp"

namespace velmora::trust {
namespace {

TEST(ReleaseTrust, APlantedOverrideIsIgnored) {
    EXPECT_FALSE(development_trust_compiled());
    test::TempDir dir;
    const paths::ScopedRoots roots(dir.path());
    const DevelopmentTrust planted{"https://127.0.0.1:9443", "planted-issuer", "planted-release-key",
                                   "https://127.0.0.1:9443", "planted-tenant", "planted-client"};
    ASSERT_TRUE(write_development_trust(paths::system_config(), planted));
    std::vector<std::string> logged;
    EXPECT_EQ(read_development_trust(paths::system_config(), ::geteuid(),
                                     [&](std::string_view line) { logged.emplace_back(line); }),
              std::nullopt);
    EXPECT_EQ(development_trust(), std::nullopt);
    EXPECT_TRUE(logged.empty());
}

}  // namespace
}  // namespace velmora::trust
