// The development server's release signer against the verifier the two
// programs use: every kind of document it signs opens, in any order of
// further signatures, and a flipped byte anywhere is refused.

#include "tools/devserver/release_signer.hpp"

#include <gtest/gtest.h>

#include "engine/core/base64.hpp"
#include "engine/core/hex.hpp"
#include "engine/core/version.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/json/json.hpp"
#include "host/update/freshness.hpp"
#include "host/update/packages.hpp"
#include "support/test_publisher.hpp"

namespace velmora::devserver {
namespace {

using update::ReleaseKind;
using Form = ReleaseSignature;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class ReleaseSignerTest : public ::testing::Test {
protected:
    std::string open(const std::string& text, ReleaseKind kind) const {
        const update::TrustedKey keys[] = {signer_.trusted_key()};
        auto envelope = update::read_signed_declaration(text);
        if (!envelope) return envelope.error().message();
        auto r = update::open_signed_declaration(keys, *envelope, kind, update::kHostMinisignKeyId);
        return r ? "ok " + r->key_id : r.error().message();
    }
    std::string verdict(std::initializer_list<std::string_view> entries) const {
        std::string out = "No trusted signature verifies (";
        bool first = true;
        for (auto e : entries) {
            out += (first ? "" : "; ") + std::string(kDevelopmentReleaseKeyId) + ": " + std::string(e);
            first = false;
        }
        return out + ")";
    }
    ReleaseSigner signer_ = ReleaseSigner::generate().value();
    const std::string ok_ = "ok " + std::string(kDevelopmentReleaseKeyId);
};

TEST_F(ReleaseSignerTest, EveryKindOfDeclarationOpens) {
    EXPECT_EQ(signer_.key_text().size(), 124u);
    EXPECT_NE(signer_.key_text(), ReleaseSigner::generate().value().key_text());
    for (ReleaseKind kind : {ReleaseKind::HostService, ReleaseKind::Packages, ReleaseKind::Freshness, ReleaseKind::MacHost}) {
        const std::string doc = signer_.declaration(kind, "{\"document\":1}").value();
        EXPECT_EQ(open(doc, kind), ok_) << update::release_kind_name(kind);
        const ReleaseKind other = kind == ReleaseKind::Packages ? ReleaseKind::Freshness : ReleaseKind::Packages;
        EXPECT_EQ(open(doc, other), verdict({"ES256 signature does not verify"}));
    }
}

TEST_F(ReleaseSignerTest, FurtherSignaturesInTheOrderATestChooses) {
    const auto doc = [&](std::initializer_list<Form> order) {
        const std::vector<Form> forms(order);
        return signer_.declaration(ReleaseKind::Packages, "{}", forms).value();
    };
    EXPECT_EQ(open(doc({Form::Damaged, Form::Untrusted, Form::Der, Form::Valid}), ReleaseKind::Packages), ok_);
    EXPECT_EQ(open(doc({Form::Untrusted, Form::Damaged, Form::Der}), ReleaseKind::Packages),
              verdict({"ES256 signature does not verify", "ES256 signature does not verify",
                       "DER-encoded ECDSA signatures are refused; expected 64-byte r||s (IEEE P1363)"}));
    EXPECT_EQ(open(doc({}), ReleaseKind::Packages), "No signature from a trusted key");
    const std::vector<Form> nine(9, Form::Valid);
    EXPECT_EQ(open(signer_.declaration(ReleaseKind::Packages, "{}", nine).value(), ReleaseKind::Packages),
              "Too many signatures");
    // The development key is trusted only where a check is given it.
    EXPECT_EQ(update::open_signed_declaration(update::TRUSTED_KEYS,
                                              update::read_signed_declaration(doc({Form::Valid})).value(),
                                              ReleaseKind::Packages, update::kHostMinisignKeyId)
                  .error()
                  .message(),
              "No signature from a trusted key");
}

TEST_F(ReleaseSignerTest, AFlippedByteAnywhereIsRefused) {
    const std::string payload = R"({"product":"olvenar-feed-freshness","period":86400})";
    const update::Envelope original =
        update::read_signed_declaration(signer_.declaration(ReleaseKind::Freshness, payload).value()).value();
    ASSERT_EQ(open(json::to_text(original), ReleaseKind::Freshness), ok_);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        std::string changed = payload;
        changed[i] ^= 0x20;
        update::Envelope e = original;
        e.payload = base64::encode(changed);
        EXPECT_EQ(open(json::to_text(e), ReleaseKind::Freshness), verdict({"ES256 signature does not verify"})) << i;
    }
    const auto rs = base64::decode(original.signatures[0].signature).value();
    for (std::size_t i = 0; i < rs.size(); ++i) {
        auto changed = rs;
        changed[i] ^= 0x01;
        update::Envelope e = original;
        e.signatures[0].signature = base64::encode(changed);
        const std::string got = open(json::to_text(e), ReleaseKind::Freshness);
        EXPECT_TRUE(got == verdict({"ES256 signature does not verify"}) ||
                    got == verdict({"Signature scalars are out of range"}))
            << i << ": " << got;
    }
    for (std::size_t i = 0; i < original.signatures[0].key_id.size(); ++i) {
        update::Envelope e = original;
        e.signatures[0].key_id[i] ^= 0x01;
        EXPECT_EQ(open(json::to_text(e), ReleaseKind::Freshness), "No signature from a trusted key") << i;
    }
}

TEST_F(ReleaseSignerTest, DocumentsOfTheUpdateFlows) {
    const update::TrustedKey keys[] = {signer_.trusted_key()};
    const std::string installer = "an installer";
    const std::string digest = hex::encode(crypto::sha256(installer));

    auto entry = signer_.installer_entry(update::Flavour::Host, "1.6.0",
                                         "https://downloads.velmora.example/downloads/releases/1.6.0/setup.exe",
                                         bytes_of(installer));
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(entry->sha256, digest);
    EXPECT_EQ(update::check_update_installer(keys, update::Flavour::Host, "1.6.0", "1.5.0", *entry, bytes_of(installer))
                  .value(),
              kDevelopmentReleaseKeyId);
    EXPECT_EQ(update::verify_installer_declaration(keys, update::Flavour::Viewer, "1.6.0", *entry, bytes_of(installer))
                  .error()
                  .message(),
              verdict({"ES256 signature does not verify"}));

    const update::Packages packages{"olvenar-packages", 1, "1.6.0", {digest, installer.size()}, {digest, installer.size()}};
    auto catalogue = update::open_package_catalogue(keys, signer_.package_catalogue(packages).value());
    ASSERT_TRUE(catalogue) << catalogue.error().message();
    EXPECT_EQ(catalogue->packages, packages);
    EXPECT_TRUE(update::verify_artifact(bytes_of(installer), catalogue->packages.host_installer));

    const update::Manifest manifest{"olvenar-host-service", 1, 1, "1.6.0",
                                    {update::Artifact{digest, installer.size()}, update::Artifact{digest, installer.size()}}};
    auto host = update::open_host_manifest(keys, signer_.host_update(manifest).value());
    ASSERT_TRUE(host) << host.error().message();
    EXPECT_EQ(host->manifest, manifest);
    EXPECT_EQ(host->key_id, kDevelopmentReleaseKeyId);
    const std::vector<Form> der_only = {Form::Der};
    EXPECT_EQ(update::open_host_manifest(keys, signer_.host_update(manifest, der_only).value()).error().message(),
              verdict({"DER-encoded ECDSA signatures are refused; expected 64-byte r||s (IEEE P1363)"}));
}

TEST_F(ReleaseSignerTest, AViewerReleaseNamesTheVersionOfItsSetupProgram) {
    test::TestPublisher publisher;
    const test::SignedProgram setup = publisher.make("Velmora Viewer", {0, 50, 1, 7});
    auto files = signer_.viewer_release("https://127.0.0.1:9443", setup.program, setup.signature, "One\nTwo");
    ASSERT_TRUE(files) << files.error().message();
    ASSERT_EQ(files->size(), 3u);
    const std::string setup_path = "/downloads/releases/0.50.1/Velmora-Viewer-Setup";
    EXPECT_EQ((*files)[0].path, kViewerFeedPath);
    EXPECT_EQ((*files)[1].path, setup_path);
    EXPECT_EQ((*files)[1].bytes, setup.program);
    EXPECT_EQ((*files)[2].path, setup_path + ".p7s");
    EXPECT_EQ((*files)[2].bytes, setup.signature);

    const std::string feed_text((*files)[0].bytes.begin(), (*files)[0].bytes.end());
    auto feed = json::from_text<json::Value>(feed_text);
    ASSERT_TRUE(feed) << feed_text;
    EXPECT_EQ(*feed->find("version")->as_string(), "0.50.1");
    EXPECT_EQ(*feed->find("notes")->as_string(), "One\nTwo");
    const json::Value* declared = feed->find("platforms")->find("windows-x86_64");
    ASSERT_NE(declared, nullptr) << feed_text;
    auto entry = json::from_text<update::Platform>(json::to_text(*declared));
    ASSERT_TRUE(entry) << feed_text;
    EXPECT_EQ(entry->url, "https://127.0.0.1:9443" + setup_path);
    const update::TrustedKey keys[] = {signer_.trusted_key()};
    EXPECT_EQ(update::check_update_installer(keys, update::Flavour::Viewer, "0.50.1", "0.49.4", *entry, setup.program)
                  .value(),
              kDevelopmentReleaseKeyId);

    // A program without a version note names no release.
    EXPECT_EQ(signer_.viewer_release("https://127.0.0.1:9443", bytes_of("no program"), {}, "").error().message(),
              "The program has no version resource");
}

TEST_F(ReleaseSignerTest, ARunOnceReleaseIsTheCatalogueOfItsProgramsVersion) {
    test::TestPublisher publisher;
    const test::SignedProgram signed_program = publisher.make("Velmora", {0, 50, 2, 3});
    const update::TrustedKey keys[] = {signer_.trusted_key()};
    auto files = signer_.pellwin_release(signed_program.program, signed_program.signature);
    ASSERT_TRUE(files) << files.error().message();
    const std::string path = "/downloads/releases/0.50.2/Velmora-Pellwin.exe";
    ASSERT_EQ(files->size(), 3u);
    EXPECT_EQ((*files)[0].path, update::kPackageCataloguePath);
    EXPECT_EQ((*files)[1].path, path);
    EXPECT_EQ((*files)[1].bytes, signed_program.program);
    EXPECT_EQ((*files)[2].path, path + ".p7s");
    auto catalogue =
        update::open_package_catalogue(keys, std::string((*files)[0].bytes.begin(), (*files)[0].bytes.end()));
    ASSERT_TRUE(catalogue) << catalogue.error().chain();
    EXPECT_EQ(catalogue->packages.version, "0.50.2");
    EXPECT_TRUE(update::verify_artifact(signed_program.program, catalogue->packages.pellwin));
    EXPECT_EQ(update::catalogue_is_newer(catalogue->packages, "0.50.2").value(), false);

    // A development build carries no version note: it is this tree's version, and unsigned.
    files = signer_.pellwin_release(bytes_of("a development build"), std::nullopt);
    ASSERT_TRUE(files) << files.error().message();
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[1].path, "/downloads/releases/" + std::string(kProductVersion) + "/Velmora-Pellwin.exe");
    catalogue = update::open_package_catalogue(keys, std::string((*files)[0].bytes.begin(), (*files)[0].bytes.end()));
    ASSERT_TRUE(catalogue) << catalogue.error().chain();
    EXPECT_EQ(catalogue->packages.version, kProductVersion);
    EXPECT_EQ(update::catalogue_is_newer(catalogue->packages, kProductVersion).value(), false);

    // No program reads a release file over 64 MiB: such a release is not made.
    const std::vector<std::uint8_t> large(update::kMaxUpdateFileSize + 1, 0);
    EXPECT_TRUE(signer_.pellwin_release(large, std::nullopt).error().message().starts_with(
        "A release file holds 1 byte to 64 MiB, and this program has 67108865"));
}

TEST_F(ReleaseSignerTest, AHostReleaseOpensWithTheVerifier) {
    auto file = [](std::string_view program) {
        return SignedFile{{program.begin(), program.end()}, {'s', 'i', 'g'}};
    };
    HostRelease release{"0.49.5", file("service"), file("status"), file("setup"), std::nullopt, 1000, 2000};
    auto files = signer_.host_release(release);
    ASSERT_TRUE(files) << files.error().chain();
    std::vector<std::string> paths;
    for (const auto& f : *files) paths.push_back(f.path);
    const std::string folder = "/downloads/releases/0.49.5/";
    EXPECT_EQ(paths, (std::vector<std::string>{
                         std::string(kHostFeedPath), std::string(kFeedFreshnessPath), folder + "Velmora-Service.exe",
                         folder + "Velmora-Service.exe.p7s", folder + "Velmora-Host.exe", folder + "Velmora-Host.exe.p7s",
                         folder + "Velmora-Host-Setup.exe", folder + "Velmora-Host-Setup.exe.p7s",
                         folder + "packages.multisig.json"}));
    const update::TrustedKey keys[] = {signer_.trusted_key()};
    auto text = [&](std::size_t i) { return std::string((*files)[i].bytes.begin(), (*files)[i].bytes.end()); };
    auto manifest = update::open_host_manifest(keys, text(0));
    ASSERT_TRUE(manifest) << manifest.error().chain();
    EXPECT_EQ(manifest->manifest.version, "0.49.5");
    EXPECT_EQ(manifest->manifest.files[0], (update::Artifact{hex::encode(crypto::sha256(std::string_view("service"))), 7}));
    EXPECT_TRUE(update::verify_artifact(bytes_of("status"), manifest->manifest.files[1]));
    // The freshness record names that very document.
    const auto feed = (*files)[0].bytes;
    EXPECT_EQ(update::open_freshness(keys, text(1), feed, 1500).outcome,
              update::FreshnessCheck{update::FreshnessCheck::Current{2000}}.outcome);
    auto catalogue = update::open_package_catalogue(keys, text(8));
    ASSERT_TRUE(catalogue) << catalogue.error().chain();
    EXPECT_TRUE(update::verify_artifact(bytes_of("setup"), catalogue->packages.host_installer));

    // A ring's release is its feed alone beside the files: no freshness record.
    release.ring = "lab";
    files = signer_.host_release(release);
    ASSERT_TRUE(files);
    EXPECT_EQ((*files)[0].path, "/downloads/updates/lab/host-service.multisig.json");
    EXPECT_EQ((*files)[1].path, folder + "Velmora-Service.exe");
}

}  // namespace
}  // namespace velmora::devserver
