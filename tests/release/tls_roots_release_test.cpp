// The trust anchors as a release build takes them (this program builds the environment's reader
// without VELMORA_DEVELOPMENT, whatever the tree's setting): a CA that SSL_CERT_FILE or
// SSL_CERT_DIR names is not trusted, so the environment of a root service changes nothing of
// what it trusts.

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>
#include <iomanip>
#include <sstream>

#include "engine/transport/development_roots.hpp"
#include "engine/transport/tls.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

namespace velmora::transport {
namespace {

// A folder holding the CA under its hashed name, as "openssl rehash" leaves it.
std::filesystem::path hashed_folder(const test::TempDir& dir, const std::filesystem::path& ca) {
    FILE* f = std::fopen(ca.c_str(), "r");
    X509* x = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) std::fclose(f);
    std::ostringstream name;
    name << std::hex << std::setw(8) << std::setfill('0') << (x != nullptr ? X509_subject_name_hash(x) : 0) << ".0";
    X509_free(x);
    std::filesystem::copy_file(ca, dir.path() / name.str());
    return dir.path();
}

TEST(ReleaseTrust, TheEnvironmentNamesNoTrustAnchor) {
    EXPECT_FALSE(development_roots_compiled());
    const testing::TestCa ca = testing::make_ca("release-roots");
    test::TempDir dir;
    const std::string folder = hashed_folder(dir, ca.ca_certificate).string();
    struct Case {
        const char* name;
        std::optional<std::string> file, folders;
    };
    const Case cases[] = {
        {"SSL_CERT_FILE", ca.ca_certificate.string(), std::nullopt},
        {"SSL_CERT_DIR", std::nullopt, folder},
        {"both", ca.ca_certificate.string(), folder + ":/nowhere"},
    };
    for (const Case& c : cases) {
        const test::ScopedEnv file("SSL_CERT_FILE", c.file);
        const test::ScopedEnv folders("SSL_CERT_DIR", c.folders);
        RootStore store = root_store();
        ASSERT_TRUE(store);
        EXPECT_EQ(testing::verify_certificate(store.get(), ca.server_certificate), "unable to get local issuer certificate")
            << c.name;
    }
    // The server's certificate itself is sound: a store holding its CA trusts it.
    RootStore store = root_store();
    FILE* f = std::fopen(ca.ca_certificate.c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* root = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(X509_STORE_add_cert(store.get(), root), 1);
    X509_free(root);
    EXPECT_EQ(testing::verify_certificate(store.get(), ca.server_certificate), "ok");
}

}  // namespace
}  // namespace velmora::transport
