// The package catalogue, the pre-checks of a feed installer and the download
// location rule.

#include "host/update/packages.hpp"

#include <gtest/gtest.h>

#include "engine/core/base64.hpp"
#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "tests/host/update/release_keys.hpp"

namespace velmora::update {
namespace {

using testkit::bytes_of;
using testkit::outcome;

// Default digest of the pellwin entry and the fixed digest of the hostInstaller entry, which no
// row varies.
const std::string kDigest(64, 'c');

// Assembles the catalogue as text instead of serializing a Packages, so that rows can hold what
// the type could not, such as a repeated or unknown member. Numbers are passed as text and
// inserted without quotes. The extra text goes before the closing brace and must bring its own
// leading comma.
std::string catalogue_json(std::string_view version = "1.2.3", std::string_view product = "olvenar-packages",
                           std::string_view schema = "1", std::string_view pellwin_digest = kDigest,
                           std::string_view pellwin_length = "10", std::string_view extra = {}) {
    return R"({"product":")" + std::string(product) + R"(","schema":)" + std::string(schema) + R"(,"version":")" +
           std::string(version) + R"(","pellwin":{"sha256":")" + std::string(pellwin_digest) + R"(","length":)" +
           std::string(pellwin_length) + R"(},"hostInstaller":{"sha256":")" + kDigest + R"(","length":20})" +
           std::string(extra) + "}";
}

// Wraps a payload in a signed envelope and opens it with the same keys. Because opened() signs
// whatever it is given, its failures concern the catalogue's content and not the signature.
class Catalogue : public ::testing::Test {
protected:
    std::string document(std::string_view payload, ReleaseKind kind = ReleaseKind::Packages) const {
        // The payload itself is signed, not its base64 form, and the kind is part of what the
        // signature vouches for.
        return json::to_text(Envelope{base64::encode(payload), std::nullopt,
                                      {{std::string(kReleaseKeyId), keys_.sign(kind, payload)}}});
    }
    std::string opened(std::string_view payload) const {
        // Turns the result into one string, either the error message or ok with the key id and
        // version, so that a table row can state both outcomes alike.
        auto r = open_package_catalogue(keys_.keys(), document(payload));
        if (!r) return r.error().message();
        return "ok " + r->key_id + " " + r->packages.version;
    }
    testkit::ReleaseKeys keys_;
};

TEST_F(Catalogue, Opening) {
    const std::string upper(64, 'C');
    // The row with a wrong product and the version 1.2 expects the catalogue message, so product
    // and schema are checked before the version is parsed. Lengths follow the same inclusive limit
    // as the Host manifest: 67108864 passes and 67108865 does not.
    const struct {
        const char* name;
        std::string payload;
        std::string expected;
    } rows[] = {
        {"valid", catalogue_json(), "ok tarnis-release-v2 1.2.3"},
        {"array form", R"(["olvenar-packages",1,"1.2.3",[")" + kDigest + R"(",1],[")" + kDigest + R"(",2]])",
         "ok tarnis-release-v2 1.2.3"},
        {"followed by a line feed", catalogue_json() + "\n", "ok tarnis-release-v2 1.2.3"},
        {"a sixth member", catalogue_json("1.2.3", "olvenar-packages", "1", kDigest, "10", R"(,"notes":"")"),
         "unknown field `notes`"},
        {"schema twice", catalogue_json("1.2.3", "olvenar-packages", "1", kDigest, "10", R"(,"schema":1)"),
         "duplicate field `schema`"},
        {"schema 2", catalogue_json("1.2.3", "olvenar-packages", "2"), "Wrong package catalog"},
        {"the Host update product", catalogue_json("1.2.3", "olvenar-host-service"), "Wrong package catalog"},
        {"wrong product and bad version", catalogue_json("1.2", "x"), "Wrong package catalog"},
        {"1.2.3-beta", catalogue_json("1.2.3-beta"), "Update requires a stable canonical version"},
        {"1.2", catalogue_json("1.2"), "Invalid semantic version"},
        {"length 0", catalogue_json("1.2.3", "olvenar-packages", "1", kDigest, "0"), "Invalid update file declaration"},
        {"length 67108865", catalogue_json("1.2.3", "olvenar-packages", "1", kDigest, "67108865"),
         "Invalid update file declaration"},
        {"length 67108864", catalogue_json("1.2.3", "olvenar-packages", "1", kDigest, "67108864"),
         "ok tarnis-release-v2 1.2.3"},
        {"capital digits", catalogue_json("1.2.3", "olvenar-packages", "1", upper), "ok tarnis-release-v2 1.2.3"},
        {"short array form", R"(["olvenar-packages",1,"1.2.3"])", "struct Packages with 5 elements"},
        {"short artifact", R"(["olvenar-packages",1,"1.2.3",["a"],["b",1]])", "struct Artifact with 2 elements"},
        {"a number", "1", "expected struct Packages"},
    };
    for (const auto& row : rows) {
        const std::string got = opened(row.payload);
        // A fragment is enough, since reader and parser messages carry more text around the part
        // that matters here.
        EXPECT_TRUE(got.starts_with(row.expected) || got.find(row.expected) != std::string::npos)
            << row.name << ": " << got;
    }
    // The catalogue is valid and the key is right; only the kind it was signed for is wrong, and
    // that alone must stop it from opening.
    auto wrong_kind = open_package_catalogue(keys_.keys(), document(catalogue_json(), ReleaseKind::HostService));
    EXPECT_EQ(wrong_kind.error().message(),
              "No trusted signature verifies (tarnis-release-v2: ES256 signature does not verify)");
    std::string big = document(catalogue_json());
    // Trailing spaces bring the envelope to one byte over the limit. The padding is outside the
    // signed payload, so the limit applies to the whole document text.
    big += std::string(kMaxDeclarationSize + 1 - big.size(), ' ');
    EXPECT_EQ(open_package_catalogue(keys_.keys(), big).error().message(), "Signed declaration too large");
}

// Follows a capital-letter digest through the whole path: it must pass validation when the
// catalogue is opened and then still match the lower-case digest computed from the file.
TEST_F(Catalogue, CapitalDigestsMatchTheFile) {
    const std::string pellwin = "the run-once support program";
    std::string digest = hex::encode(crypto::sha256(pellwin));
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The real size is declared too, because verify_artifact compares the length as well as the
    // digest and the default of 10 would be refused.
    auto r = open_package_catalogue(
        keys_.keys(),
        document(catalogue_json("1.2.3", "olvenar-packages", "1", digest, std::to_string(pellwin.size()))));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(verify_artifact(bytes_of(pellwin), r->packages.pellwin));
}

TEST(CatalogueVersion, NewerThan) {
    Packages p;
    // 1.10.0 against 1.9.9 tells numeric from textual order: 10 is greater than 9, but as text
    // 1.10.0 would sort first and the answer would be wrong.
    p.version = "1.10.0";
    EXPECT_EQ(catalogue_is_newer(p, "1.9.9"), true);
    // An equal version is not newer, so a catalogue that matches the installed version does not
    // count as an update.
    EXPECT_EQ(catalogue_is_newer(p, "1.10.0"), false);
    EXPECT_EQ(catalogue_is_newer(p, "1.10.1"), false);
    // The message has to quote the text that failed, which shows which of the two versions could
    // not be parsed.
    EXPECT_NE(catalogue_is_newer(p, "1.9").error().message().find("\"1.9\""), std::string::npos);
    p.version = "1.2";
    // The catalogue's version is parsed first.
    EXPECT_NE(catalogue_is_newer(p, "x").error().message().find("\"1.2\""), std::string::npos);
}

TEST(CatalogueVersion, AtLeast) {
    struct Case {
        const char* version;
        const char* minimum;
        std::optional<bool> at_least;  // none: an error
    };
    // A pre-release orders before its release, so 0.49.4-beta.1 does not reach 0.49.4. Numeric
    // build parts compare as numbers: build.9 is below build.10, although text order would say the
    // opposite. An incomplete version on either side is an error, not false.
    const std::vector<Case> cases = {
        {"0.49.4", "0.49.4", true},
        {"0.49.4-beta.1", "0.49.4", false},
        {"0.50.0", "0.49.4", true},
        {"0.49.3", "0.49.4", false},
        {"0.49.4", "0.49.4-beta.1", true},
        // Build metadata is the last tie-breaker: none orders before some.
        {"0.49.4+build.2", "0.49.4", true},
        {"0.49.4", "0.49.4+build.2", false},
        {"0.49.4+build.9", "0.49.4+build.10", false},
        {"0.49", "0.49.4", std::nullopt},
        {"0.49.4", "0.49", std::nullopt},
    };
    for (const Case& c : cases) {
        Packages p;
        p.version = c.version;
        auto r = is_at_least(p, c.minimum);
        // Tests whether an answer is expected at all, not what it is; an expected false still
        // takes this branch.
        if (c.at_least) {
            // An assertion rather than an expectation, because the next line dereferences the
            // result and must not run on an error.
            ASSERT_TRUE(r) << c.version << " " << c.minimum << ": " << r.error().message();
            EXPECT_EQ(*r, *c.at_least) << c.version << " " << c.minimum;
        } else {
            EXPECT_FALSE(r) << c.version << " " << c.minimum;
        }
    }
}

// Each refused call is set up to fail at a known step, often with later steps broken as well, so
// the message shows which check ran first. The order is version, then size, then the signed
// declaration.
TEST(FeedInstaller, OrderOfThePreChecks) {
    const testkit::ReleaseKeys keys;
    const std::string installer = "installer bytes";
    // Builds a download entry whose digest, length and signature all fit the given bytes and
    // version. Tests then break the match by passing other bytes or another version to check().
    const auto declared = [&](std::string_view version, std::string_view bytes) {
        Platform p;
        p.url = "https://downloads.velmora.example/downloads/releases/x/setup.exe";
        p.sha256 = hex::encode(crypto::sha256(bytes));
        p.length = bytes.size();
        // The product name belongs to the signed text and has to agree with the Viewer flavour
        // passed in check(), or the good installer would not verify.
        const std::string text = declaration_text("olvenar-viewer", version, *p.sha256, *p.length).value();
        p.signatures = {{std::string(kReleaseKeyId), keys.sign(ReleaseKind::Installer, text)}};
        return p;
    };
    // Candidate comes before running, both as plain text; swapping them would turn an update into
    // a downgrade.
    const auto check = [&](std::string_view candidate, std::string_view running, const Platform& p,
                           std::span<const std::uint8_t> bytes) {
        return outcome(check_update_installer(keys.keys(), Flavour::Viewer, candidate, running, p, bytes));
    };
    const Platform good = declared("1.6.0", installer);
    EXPECT_EQ(check("1.6.0", "1.5.0", good, bytes_of(installer)), "ok tarnis-release-v2");
    // Has no digest, length or signature. Getting a version message with it shows that the version
    // is judged before the declaration is touched.
    Platform empty;
    EXPECT_EQ(check("1.5.0", "1.5.0", empty, {}), "Update is not newer than this version");
    EXPECT_EQ(check("1.4.0", "1.5.0", empty, {}), "Update is not newer than this version");
    EXPECT_TRUE(check("1.6", "1.5.0", empty, {}).starts_with("Invalid semantic version"));
    // 1.56.0 is 51 minor versions past 1.5.0, one more than the allowed 50. The next line covers a
    // jump of two major versions, which is refused whatever the minor is.
    EXPECT_EQ(check("1.56.0", "1.5.0", empty, {}), "Update 1.56.0 is too far ahead of 1.5.0; it was not installed");
    EXPECT_EQ(check("3.0.0", "1.5.0", empty, {}), "Update 3.0.0 is too far ahead of 1.5.0; it was not installed");
    // The size limit, with exactly 64 MiB accepted and its declaration checked next.
    const std::string limit(kMaxInstallerSize, 'x');
    // Declared for the largest accepted size, so the first call below passes every check and the
    // later ones differ only in the bytes or versions given.
    const Platform at_limit = declared("1.6.0", limit);
    EXPECT_EQ(check("1.6.0", "1.5.0", at_limit, bytes_of(limit)), "ok tarnis-release-v2");
    const std::string over(kMaxInstallerSize + 1, 'x');
    // The bytes also disagree with the declaration, which gives a length of one byte less. The
    // size message shows that the limit is applied before the bytes are compared with it.
    EXPECT_EQ(check("1.6.0", "1.5.0", at_limit, bytes_of(over)), "Update exceeds package size limit");
    // The installer is both too large and not newer, and the version message must win. The next
    // call does the same for a version too far ahead.
    EXPECT_EQ(check("1.6.0", "1.6.0", at_limit, bytes_of(over)), "Update is not newer than this version");
    EXPECT_EQ(check("2.51.0", "1.6.0", at_limit, bytes_of(over)),
              "Update 2.51.0 is too far ahead of 1.6.0; it was not installed");
    // One added byte changes both length and digest while the signature over the declaration stays
    // good, so the refusal comes from comparing the file.
    EXPECT_EQ(check("1.6.0", "1.5.0", good, bytes_of(installer + "!")),
              "Installer length or SHA-256 differs from the update declaration");
    // The leading zero makes the version invalid even with a good declaration. The prefix is 24
    // characters long, so the cut drops the parser's detail.
    EXPECT_EQ(check("01.6.0", "1.5.0", good, bytes_of(installer)).substr(0, 24), "Invalid semantic version");
}

TEST(DownloadLocation, ReleaseDirectoryOfAReleaseOrigin) {
    // The location is normalized before it is judged: host case, the default port 443, backslashes
    // and dot segments, plain or percent-encoded, are resolved first. So releases/../updates/x is
    // seen as updates/x and falls outside. The host must match in full, not just at its start, and
    // user info, another port, a query or a fragment is refused even when empty, as with a bare
    // question mark.
    const struct {
        std::string location;
        std::string result;  // the URL on success, else the error
    } rows[] = {
        {"https://downloads.velmora.example/downloads/releases/1.2.3/setup.exe",
         "https://downloads.velmora.example/downloads/releases/1.2.3/setup.exe"},
        {"https://downloads.olvenar.example/downloads/releases/1.2.3/setup.exe",
         "https://downloads.olvenar.example/downloads/releases/1.2.3/setup.exe"},
        {"https://downloads.velmora.example:443/downloads/releases/1.2.3/setup.exe",
         "https://downloads.velmora.example/downloads/releases/1.2.3/setup.exe"},
        {"HTTPS://DOWNLOADS.VELMORA.EXAMPLE/downloads/releases/1.2.3/setup.exe",
         "https://downloads.velmora.example/downloads/releases/1.2.3/setup.exe"},
        {"https://downloads.velmora.example/downloads/releases/1.2.3/./setup.exe",
         "https://downloads.velmora.example/downloads/releases/1.2.3/setup.exe"},
        {"https://downloads.velmora.example\\downloads\\releases\\1.2.3\\setup.exe",
         "https://downloads.velmora.example/downloads/releases/1.2.3/setup.exe"},
        {" https://downloads.velmora.example/downloads/releases/1.2.3/setup.exe\n",
         "https://downloads.velmora.example/downloads/releases/1.2.3/setup.exe"},
        {"https://downloads.velmora.example:/downloads/releases/1.2.3/setup.exe",
         "https://downloads.velmora.example/downloads/releases/1.2.3/setup.exe"},
        {"https://downloads.velmora.example:8443/downloads/releases/1.2.3/setup.exe", "outside"},
        {"http://downloads.velmora.example/downloads/releases/1.2.3/setup.exe", "outside"},
        {"https://user@downloads.velmora.example/downloads/releases/1.2.3/setup.exe", "outside"},
        {"https://user:pw@downloads.velmora.example/downloads/releases/1.2.3/setup.exe", "outside"},
        {"https://:pw@downloads.velmora.example/downloads/releases/1.2.3/setup.exe", "outside"},
        {"https://downloads.velmora.example/downloads/releases/1.2.3/setup.exe?x=1", "outside"},
        {"https://downloads.velmora.example/downloads/releases/1.2.3/setup.exe?", "outside"},
        {"https://downloads.velmora.example/downloads/releases/1.2.3/setup.exe#", "outside"},
        {"https://downloads.velmora.example/downloads/releases/1.2.3/setup.exe#top", "outside"},
        {"https://downloads.velmora.example/downloads/release/1.2.3/setup.exe", "outside"},
        {"https://downloads.velmora.example/downloads/releases/../updates/x", "outside"},
        {"https://downloads.velmora.example/downloads/releases/%2e%2e/updates/x", "outside"},
        {"https://downloads.velmora.example/downloads/releases/.%2E/updates/x", "outside"},
        {"https://downloads.velmora.example/downloads/releases\\..\\updates\\x", "outside"},
        {"https://downloads.velmora.example/downloads/releases", "outside"},
        {"https://downloads.velmora.example/", "outside"},
        {"https://downloads.velmora.example.evil.example/downloads/releases/1.2.3/setup.exe", "outside"},
        {"https://evil.example/downloads/releases/1.2.3/setup.exe", "outside"},
        {"https://127.0.0.1/downloads/releases/1.2.3/setup.exe", "outside"},
        {"/downloads/releases/1.2.3/setup.exe", "parse"},
        {"https://downloads.velmora.example/downloads/releases/1 2/setup.exe", "parse"},
        {"", "parse"},
    };
    for (const auto& row : rows) {
        // A success is compared with the returned URL, not the input, so callers get the
        // normalized form. The row with :443, for instance, must come back without the port.
        auto r = release_download_url(row.location);
        std::string got;
        if (r) got = std::string(r->buffer());
        else if (r.error().message() == "Update location is outside the release directory") got = "outside";
        else got = "parse";
        EXPECT_EQ(got, row.result) << row.location << (r ? "" : ": " + r.error().message());
    }
}

}  // namespace
}  // namespace velmora::update
