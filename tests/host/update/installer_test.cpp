// Release versions, the upgrade span and installer declarations.

#include "host/update/installer.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "engine/core/base64.hpp"
#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "host/update/version.hpp"
#include "support/process.hpp"
#include "tests/host/update/release_keys.hpp"

namespace velmora::update {
namespace {

using testkit::bytes_of;
using testkit::outcome;

// Checks three layers that build on each other: the rules for version strings, the declaration
// text made from product, version, digest and length, and the verification of a downloaded
// installer against its update entry. The fixture builds an entry whose digest, length and
// signature agree, and its tests then alter single parts of it or pass a different product,
// version, key list or download. Results become strings first, here "true", "false" or "error", so
// a table can expect a failure like any other answer. The last test takes the separate minisign
// path, with keys and signatures made by the command line tool.
std::string answer(const Result<bool>& r) { return r ? (*r ? "true" : "false") : "error"; }

TEST(ReleaseVersion, Canonical) {
    // Leading zeros are allowed, and a part may have up to nine digits.
    for (const char* yes : {"1.2.3", "0.49.4", "01.02.003", "0.0.0", "123456789.0.999999999"})
        EXPECT_TRUE(is_canonical_version(yes)) << yes;
    // The part 1234567890 has ten digits, one too many. Spaces and a trailing newline count as
    // part of the text and are not trimmed.
    for (const char* no : {"1.2", "1.2.3.4", "1.2.3-beta", "1.2.3+7", "1..3", " 1.2.3", "1.2.3 ", "", "1234567890.0.0",
                           "v1.2.3", "1.2.", ".1.2", "1.2.x", "1.2.3\n"})
        EXPECT_FALSE(is_canonical_version(no)) << no;
}

TEST(ReleaseVersion, NewerThan) {
    // This comparison is stricter than is_canonical_version in one way: "01.2.3" is an error here.
    // It accepts pre-release and build suffixes, and the build suffix takes part in the order: +b
    // comes after no suffix, and +b.10 after +b.2 because numeric parts compare as numbers. A
    // version part may reach 2^64 - 1 = 18446744073709551615, and one more is an error, while a
    // numeric pre-release part may be longer than that and still compares correctly.
    const struct {
        const char* candidate;
        const char* current;
        const char* newer;
    } rows[] = {
        {"1.10.0", "1.9.9", "true"},       {"1.2.3", "1.2.3", "false"},        {"1.2.3", "1.2.3-rc.1", "true"},
        {"1.2.3-rc.1", "1.2.3", "false"},  {"1.2.3+b", "1.2.3", "true"},       {"1.2.3", "1.2.3+b", "false"},
        {"1.2.3+b.2", "1.2.3+b.10", "false"}, {"1.2.3+b.10", "1.2.3+b.2", "true"}, {"1.2.3+b", "1.2.3+a", "true"},
        {"01.2.3", "1.2.3", "error"},      {"1.2.3", "1.02.3", "error"},       {"1.2", "1.2.3", "error"},
        {"1.2.3-01", "1.2.3", "error"},    {"1.2.3-", "1.2.3", "error"},       {"1.2.3+", "1.2.3", "error"},
        {"1.2.3-a..b", "1.2.3", "error"},  {"1.2.3+007", "1.2.3", "true"},     {"18446744073709551616.0.0", "1.0.0", "error"},
        {"18446744073709551615.0.0", "1.0.0", "true"},
        // The standard's own chain of pre-releases.
        {"1.0.0-alpha.1", "1.0.0-alpha", "true"}, {"1.0.0-alpha.beta", "1.0.0-alpha.1", "true"},
        {"1.0.0-beta", "1.0.0-alpha.beta", "true"}, {"1.0.0-beta.2", "1.0.0-beta", "true"},
        {"1.0.0-beta.11", "1.0.0-beta.2", "true"}, {"1.0.0-rc.1", "1.0.0-beta.11", "true"},
        {"1.0.0", "1.0.0-rc.1", "true"},
        {"1.0.0-99999999999999999999999", "1.0.0-99999999999999999999998", "true"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(answer(is_newer_version(row.candidate, row.current)), row.newer)
            << row.candidate << " after " << row.current;
    // The message has to quote the version that failed to parse, so that it can be told from the
    // other one.
    EXPECT_NE(is_newer_version("01.2.3", "1.2.3").error().message().find("01.2.3"), std::string::npos);
}

TEST(ReleaseVersion, UpgradeSpan) {
    // From 1.5.0 the same major version allows 50 minor versions more, so 1.55.9 is within and
    // 1.56.0 is not. The next major version allows minors up to 50, and the one after that is
    // refused. An older minor is within the span, as 1.3.0 shows, so this check does not replace
    // is_newer_version; an older major is not. The rows near 2^64 - 1 catch wrapping: adding 50 to
    // the minor, or 1 to the major, must not overflow into a wrong answer.
    const struct {
        const char* candidate;
        const char* current;
        const char* within;
    } rows[] = {
        {"1.55.9", "1.5.0", "true"},   {"1.56.0", "1.5.0", "false"}, {"2.50.0", "1.5.0", "true"},
        {"2.51.0", "1.5.0", "false"},  {"3.0.0", "1.5.0", "false"},  {"1.3.0", "1.5.0", "true"},
        {"0.9.0", "1.5.0", "false"},   {"2.0.0", "1.100.0", "true"}, {"1.150.0", "1.100.0", "true"},
        {"1.151.0", "1.100.0", "false"}, {"2.50.9-rc.1+b", "1.5.0", "true"},
        {"1.18446744073709551615.0", "1.18446744073709551600.0", "true"},
        {"18446744073709551615.0.0", "18446744073709551615.0.0", "true"},
        {"0.0.0", "18446744073709551615.0.0", "false"},
        {"1.2", "1.5.0", "error"},     {"1.5.0", "v1.5.0", "error"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(answer(within_upgrade_span(row.candidate, row.current)), row.within)
            << row.candidate << " over " << row.current;
}

TEST(InstallerDeclaration, Text) {
    const std::string digest(64, 'a');
    EXPECT_EQ(outcome(declaration_text("olvenar-viewer", "1.2.3", digest, 42)),
              "ok olvenar-viewer|1.2.3|" + digest + "|42");
    // Version text goes into the declaration exactly as given: "01.2.3" keeps its zero, since
    // signer and verifier must build identical text. A length of 0 is accepted.
    EXPECT_EQ(outcome(declaration_text("olvenar-viewer", "01.2.3", digest, 0)),
              "ok olvenar-viewer|01.2.3|" + digest + "|0");
    // The row with three bad values pins the order: the product is reported before the version and
    // the digest. Upper-case hex is refused, not converted, because the digest is part of the
    // signed text.
    const struct {
        std::string product, version, sha256;
        const char* error;
    } rows[] = {
        {"", "1.2.3", digest, "Invalid product id"},
        {"Olvenar-viewer", "1.2.3", digest, "Invalid product id"},
        {"olvenar_viewer", "1.2.3", digest, "Invalid product id"},
        {"olvenar-viewer", "1.2", digest, "Installer version must be x.y.z"},
        {"", "1.2", "x", "Invalid product id"},
        {"olvenar-viewer", "1.2.3", std::string(64, 'A'), "SHA-256 must be 64 lowercase hex digits"},
        {"olvenar-viewer", "1.2.3", std::string(63, 'a'), "SHA-256 must be 64 lowercase hex digits"},
        {"olvenar-viewer", "1.2.3", std::string(63, 'a') + "g", "SHA-256 must be 64 lowercase hex digits"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(outcome(declaration_text(row.product, row.version, row.sha256, 1)), row.error) << row.product;
    // The nine characters of "installer" give the 9 at the end; length and digest both come from
    // the bytes.
    const std::string bytes = "installer";
    EXPECT_EQ(outcome(declaration_from_installer("olvenar-host", "1.2.3", bytes_of(bytes))),
              "ok olvenar-host|1.2.3|" + hex::encode(crypto::sha256(bytes)) + "|9");
}

// Memory that may not be read: a check that touches the installer bytes crashes.
class UnreadableBytes {
public:
    // PROT_NONE maps the page but forbids all access, so passing the span around is fine and the
    // first read of it ends the process.
    UnreadableBytes() : page_(::mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
        // mmap reports failure with MAP_FAILED, not null. Throwing from the constructor means the
        // destructor does not run, so munmap is not called on that value.
        if (page_ == MAP_FAILED) throw std::runtime_error("mmap failed");
    }
    ~UnreadableBytes() { ::munmap(page_, kSize); }
    // The span points into the mapping and must not outlive this object.
    std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(page_), kSize}; }

private:
    static constexpr std::size_t kSize = 4096;
    void* page_;
};

// A new fixture is made for each test, so the keys and any entry built from them belong to one
// test only.
class InstallerCheck : public ::testing::Test {
protected:
    // The result is unwrapped without a check, so callers must pass a version that the declaration
    // accepts.
    std::string declaration(Flavour flavour, std::string_view version, std::string_view bytes) const {
        return declaration_from_installer(product_id(flavour), version, bytes_of(bytes)).value();
    }
    // Digest, length and signature all come from the same bytes, so the entry is consistent and a
    // test can break one part at a time. The flavour enters only through the signed text: a Viewer
    // and a Host entry for the same bytes differ in nothing but the signature.
    Platform entry(Flavour flavour, std::string_view version, std::string_view bytes) const {
        Platform p;
        p.url = "https://downloads.velmora.example/downloads/releases/1.2.3/setup.exe";
        p.sha256 = hex::encode(crypto::sha256(bytes));
        p.length = bytes.size();
        p.signatures = {{std::string(kReleaseKeyId), keys_.sign(ReleaseKind::Installer, declaration(flavour, version, bytes))}};
        return p;
    }
    // An empty `trusted` stands for the fixture's own keys, so this helper cannot be used to test
    // an empty key list.
    std::string check(Flavour flavour, std::string_view version, const Platform& p, std::span<const std::uint8_t> bytes,
                      std::span<const TrustedKey> trusted = {}) const {
        return outcome(verify_installer_declaration(trusted.empty() ? keys_.keys() : trusted, flavour, version, p, bytes));
    }

    testkit::ReleaseKeys keys_;
    const std::string installer_ = "MZ an installer's bytes";
};

TEST_F(InstallerCheck, AcceptsTheSignedDeclarationOfTheseBytes) {
    const Platform p = entry(Flavour::Viewer, "1.2.3", installer_);
    EXPECT_EQ(check(Flavour::Viewer, "1.2.3", p, bytes_of(installer_)), "ok tarnis-release-v2");
    // Made for the desktop program's installer, it does not verify as the Host's.
    EXPECT_EQ(check(Flavour::Host, "1.2.3", p, bytes_of(installer_)),
              "No trusted signature verifies (tarnis-release-v2: ES256 signature does not verify)");
    // The bytes are unchanged, but the expected declaration now says 1.2.4 where the signed one
    // says 1.2.3, so the signature no longer fits.
    EXPECT_EQ(check(Flavour::Viewer, "1.2.4", p, bytes_of(installer_)),
              "No trusted signature verifies (tarnis-release-v2: ES256 signature does not verify)");
    // The built-in list also has a key under this id, but not the one that signed. The key itself
    // decides, not its name.
    EXPECT_EQ(check(Flavour::Viewer, "1.2.3", p, bytes_of(installer_), TRUSTED_KEYS),
              "No trusted signature verifies (tarnis-release-v2: ES256 signature does not verify)");
    // The same bytes signed for the Host are accepted for the Host, so the refusal above was due
    // to the product and not to the flavour as such.
    const Platform host = entry(Flavour::Host, "1.2.3", installer_);
    EXPECT_EQ(check(Flavour::Host, "1.2.3", host, bytes_of(installer_)), "ok tarnis-release-v2");
}

TEST_F(InstallerCheck, OrderOfTheChecks) {
    const Platform good = entry(Flavour::Viewer, "1.2.3", installer_);
    // Passed in place of the download wherever the answer must come from the declared values
    // alone; a check moved behind the hashing would crash the test.
    const UnreadableBytes unreadable;

    Platform only_digest = good;
    only_digest.length.reset();
    Platform only_length = good;
    only_length.sha256.reset();
    Platform upper = good;
    for (char& c : *upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Platform longer = good;
    // The declared length is one short and the signature is damaged as well. Whichever check runs
    // first decides the message, so the expected length error proves the order.
    longer.length = installer_.size() - 1;
    longer.signatures = {{std::string(kReleaseKeyId), "damaged"}};
    Platform neither = good;
    neither.sha256.reset();
    neither.length.reset();
    // A valid signature from the trusted key, placed in the unnamed field, where it must not
    // count. The entry also keeps its good named signature from the copy.
    neither.signature = keys_.sign(ReleaseKind::Installer, declaration(Flavour::Viewer, "1.2.3", installer_));

    // Non-canonical versions, one declared value and a declared upper-case
    // digest fail before the bytes are read.
    EXPECT_EQ(check(Flavour::Viewer, "1.2.3-beta", good, unreadable.bytes()), "Update requires a stable x.y.z version");
    EXPECT_EQ(check(Flavour::Viewer, "1.2.3", only_digest, unreadable.bytes()),
              "The update declares only one of sha256 and length");
    EXPECT_EQ(check(Flavour::Viewer, "1.2.3", only_length, unreadable.bytes()),
              "The update declares only one of sha256 and length");
    EXPECT_EQ(check(Flavour::Viewer, "1.2.3", upper, unreadable.bytes()), "SHA-256 must be 64 lowercase hex digits");
    // A download one byte longer than declared fails before any signature is examined.
    EXPECT_EQ(check(Flavour::Viewer, "1.2.3", longer, bytes_of(installer_)),
              "Installer length or SHA-256 differs from the update declaration");
    // One byte is replaced and none added, so the length still matches and only the digest can
    // reveal the change.
    std::string changed = installer_;
    changed[0] = 'N';
    EXPECT_EQ(check(Flavour::Viewer, "1.2.3", good, bytes_of(changed)),
              "Installer length or SHA-256 differs from the update declaration");
    // Neither value declared: the key signatures are not consulted, and the
    // unnamed signature is only ever a minisign one.
    EXPECT_EQ(check(Flavour::Viewer, "1.2.3", neither, bytes_of(installer_), TRUSTED_KEYS),
              "No signature from a trusted key");
    // Even the key that made both signatures gives the same answer, so the refusal does not depend
    // on which key list is passed.
    EXPECT_EQ(check(Flavour::Viewer, "1.2.3", neither, bytes_of(installer_)), "No signature from a trusted key");
    // These ids are part of what gets signed or looked up, so changing one breaks the match with
    // signatures already made under it.
    EXPECT_EQ(product_id(Flavour::Viewer), "olvenar-viewer");
    EXPECT_EQ(product_id(Flavour::Host), "olvenar-host");
    EXPECT_EQ(minisign_key_id(Flavour::Viewer), "owzesh-xrixuj-m5-xxlpas");
    EXPECT_EQ(minisign_key_id(Flavour::Host), "zgqykd-gmgnyr-c3-qtax");
}

// The other way in: a minisign signature of the bytes themselves, from
// Debian's minisign tool, whose trusted comment carries the version.
TEST(InstallerMinisign, SignatureOfTheBytesWithTheVersion) {
    ::velmora::test::TempDir dir;
    // ASSERT_TRUE compiles only in a function that returns void, which is why the result is
    // checked in here and not returned.
    const auto run = [](const std::vector<std::string>& argv) {
        auto r = ::velmora::test::run_process(argv);
        ASSERT_TRUE(r.ok()) << r.err;
    };
    const std::string installer = "installer bytes";
    ::velmora::test::write_text_file(dir / "setup", installer);
    // -W makes a key without a password; otherwise the tool would ask for one and the test could
    // not run unattended.
    run({"minisign", "-G", "-W", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()});
    // The text after -t is the trusted comment, which minisign signs together with the signature.
    // A tab separates its fields. The signature is written next to the input as setup.minisig,
    // which is read below.
    run({"minisign", "-S", "-s", (dir / "key.sec").string(), "-m", (dir / "setup").string(), "-t",
         "version:1.2.3\tfile:setup"});
    // The whole public key file is encoded, its comment line included, and the signature file is
    // treated the same way below.
    const std::string key = base64::encode(::velmora::test::read_text_file(dir / "key.pub"));
    const TrustedKey trusted[] = {{TrustedKey::Kind::Minisign, key, kViewerMinisignKeyId}};
    // The entry has neither sha256 nor length, so only the minisign signature in the unnamed field
    // can vouch for the bytes.
    Platform entry;
    entry.url = "https://downloads.velmora.example/downloads/releases/1.2.3/setup.exe";
    entry.signature = base64::encode(::velmora::test::read_text_file(dir / "setup.minisig"));
    const auto check = [&](Flavour f, std::string_view version, std::string_view bytes) {
        return outcome(verify_installer_declaration(trusted, f, version, entry, bytes_of(bytes)));
    };
    EXPECT_EQ(check(Flavour::Viewer, "1.2.3", installer), "ok owzesh-xrixuj-m5-xxlpas");
    // The signature itself is good here; the refusal comes from comparing the version in the
    // trusted comment with the announced one.
    EXPECT_EQ(check(Flavour::Viewer, "1.2.4", installer),
              "No trusted signature verifies (owzesh-xrixuj-m5-xxlpas: Signed version Some(\"1.2.3\") differs from "
              "the announced 1.2.4)");
    // One extra byte breaks the signature. Only the start of the message is compared, since the
    // reason after the colon is not pinned here.
    EXPECT_TRUE(check(Flavour::Viewer, "1.2.3", installer + "!")
                    .starts_with("No trusted signature verifies (owzesh-xrixuj-m5-xxlpas: Minisign signature does not verify: "));
    // The Host looks for its own minisign key id, which this list lacks, so no signature is tried
    // and the message is not one of failed verification.
    EXPECT_EQ(check(Flavour::Host, "1.2.3", installer), "No signature from a trusted key");
}

}  // namespace
}  // namespace velmora::update
