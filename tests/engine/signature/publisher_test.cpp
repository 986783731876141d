// The publisher check against fixtures made by the openssl command (a test
// root and authority, CRLs, signers, detached CMS signatures), and the product
// name note added with objcopy.

#include <gtest/gtest.h>

#include <memory>

#include "engine/signature/product_name.hpp"
#include "engine/signature/publisher.hpp"
#include "support/process.hpp"

namespace velmora::signature {
namespace {

namespace fs = std::filesystem;

// Throws on failure so that a broken fixture command stops the setup with its error text, rather
// than showing up later as a wrong signature result. `argv` must not be empty.
void run(const std::vector<std::string>& argv) {
    auto r = test::run_process(argv);
    if (!r.ok()) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

// The string is built from an iterator range, so zero bytes inside a note do not cut it short.
void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    test::write_text_file(path, std::string(bytes.begin(), bytes.end()));
}

// Strips only line ends, and only at the back, so the thumbprint file yields its bare digits.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// The costly keys, certificates and signatures are made once for the suite and only read
// afterwards. Each test changes copies in its own folder, so no test sees another's edits.
class PublisherCheckTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<test::TempDir>();
        // The note has to be on disk before the script runs, since the script receives its path as
        // the second argument.
        write_bytes(*dir_ / "note.bin", product_name_note("Velmora Host"));
        run({"bash", std::string(VELMORA_SOURCE_DIR) + "/tests/engine/signature/make_fixtures.sh",
             dir_->path().string(), (*dir_ / "note.bin").string()});
    }
    // Drops the shared folder after the last test rather than at program exit.
    static void TearDownTestSuite() { dir_.reset(); }

    // Dereferences dir_, so it is valid only between the suite's setup and teardown.
    static fs::path fixture(std::string_view name) { return *dir_ / name; }

    // The maker's identity as the fixtures carry it; the thumbprint pins nothing by default.
    static PublisherCheck check() {
        PublisherCheck c;
        c.trust.certificates = {fixture("root.pem")};
        c.trust.crls = {fixture("root.crl"), fixture("inter.crl")};
        // Forty zeros match none of the fixture signers, so acceptance here rests on organisation,
        // country and issuer.
        c.publisher = Publisher{std::string(40, '0'), "CALDRITH TEST LTD", "GB", "Test Code Signing 1"};
        return c;
    }

    // A copy of the program beside a copy of one of the signatures.
    fs::path signed_copy(std::string_view signature, std::string_view name = "case") {
        const fs::path program = cases_ / name;
        fs::copy_file(fixture("program"), program, fs::copy_options::overwrite_existing);
        // With an empty name no signature is copied, but one left by an earlier call under the
        // same program name stays in place. The caller has to remove it, as SignerRules does.
        if (!signature.empty()) fs::copy_file(fixture(signature), signature_path(program), fs::copy_options::overwrite_existing);
        return program;
    }

    // A program naming itself `product`, signed by the maker.
    fs::path program_named(std::string_view product, std::string_view name) {
        const fs::path program = cases_ / name;
        // The note goes into the program before signing because the signature covers the finished
        // file; adding the section afterwards would break it.
        write_bytes(cases_ / "note", product_name_note(product));
        fs::copy_file("/usr/bin/true", program, fs::copy_options::overwrite_existing);
        run({"objcopy", "--add-section", ".note.velmora=" + (cases_ / "note").string(), "--set-section-flags",
             ".note.velmora=noload,readonly", program.string()});
        // Without -binary, openssl would treat the program as text and convert its line ends
        // before signing. The intermediate certificate is put in so that the chain can be built
        // from the signature file. The signature is detached and lands where signature_path says.
        run({"openssl", "cms", "-sign", "-binary", "-md", "sha256", "-in", program.string(), "-signer",
             fixture("maker.pem").string(), "-inkey", fixture("maker.key").string(), "-certfile",
             fixture("inter.pem").string(), "-outform", "DER", "-out", signature_path(program).string()});
        return program;
    }

    static std::unique_ptr<test::TempDir> dir_;
    test::TempDir case_dir_;
    // Initialised from case_dir_, so it has to be declared after it.
    fs::path cases_ = case_dir_.path();
};
std::unique_ptr<test::TempDir> PublisherCheckTest::dir_;

// Turns success and failure into one comparable string, so a table row can expect "ok" or an exact
// message.
std::string outcome(const Status& s) { return s ? "ok" : s.error().message(); }

TEST_F(PublisherCheckTest, SignerRules) {
    // The table's lambdas capture this string by reference, so it must outlive the loop below.
    const std::string maker_print = trimmed(test::read_text_file(fixture("maker.sha1")));
    ASSERT_EQ(maker_print.size(), 40u);
    // Builds the full message from the eight hex digits that differ between rows.
    const auto rejected = [](const char* code) {
        return std::string("Windows rejected the publisher signature (0x") + code + ")";
    };
    // Each row edits a fresh set of rules and names one signature file. The rows fall into three
    // groups: accepted signers, valid signers who are not the expected publisher, and signatures
    // that are themselves rejected, with a code for each cause.
    const struct {
        const char* name;
        const char* signature;
        std::function<void(PublisherCheck&)> setup;
        std::string message;
    } rows[] = {
        {"the maker", "program.p7s", [](PublisherCheck&) {}, "ok"},
        {"another certificate of the maker", "maker2.p7s", [](PublisherCheck&) {}, "ok"},
        {"pinned thumbprint, other organisation", "program.p7s",
         [&](PublisherCheck& c) {
             // A matching pin is enough on its own: the organisation is made wrong on purpose and
             // the result is still "ok".
             c.publisher.thumbprint = maker_print;
             c.publisher.organisation = "SOMEONE ELSE";
         },
         "ok"},
        {"pin written in lower case does not match", "program.p7s",
         [&](PublisherCheck& c) {
             std::string lower = maker_print;
             // The cast through unsigned char is needed because std::tolower is undefined for
             // negative char values.
             for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
             c.publisher.thumbprint = lower;
             c.publisher.organisation = "SOMEONE ELSE";
         },
         "Installer was signed by a different publisher"},
        {"another organisation", "stranger.p7s", [](PublisherCheck&) {}, "Installer was signed by a different publisher"},
        {"another country", "program.p7s", [](PublisherCheck& c) { c.publisher.country = "gb"; },
         "Installer was signed by a different publisher"},
        {"another issuing authority", "program.p7s",
         [](PublisherCheck& c) { c.publisher.issuer_common_name = "Test Code Signing 2"; },
         "Installer was signed by a different publisher"},
        {"unsigned", "", [](PublisherCheck&) {}, rejected("800b0100")},
        {"revoked signer", "revoked.p7s", [](PublisherCheck&) {}, rejected("800b010c")},
        {"no CRL of the authority", "program.p7s", [](PublisherCheck& c) { c.trust.crls = {fixture("root.crl")}; },
         rejected("80092013")},
        {"no CRL of the root", "program.p7s", [](PublisherCheck& c) { c.trust.crls = {fixture("inter.crl")}; },
         rejected("80092013")},
        {"untrusted root of the same names", "rogue.p7s", [](PublisherCheck&) {}, rejected("800b0109")},
        {"no trusted roots at all", "program.p7s", [](PublisherCheck& c) { c.trust.certificates.clear(); },
         rejected("800b0109")},
        {"not for code signing", "email.p7s", [](PublisherCheck&) {}, rejected("800b0110")},
        {"signer certificate left out", "nocerts.p7s", [](PublisherCheck&) {}, rejected("800b0104")},
        {"signature of a CRL file", "inter.crl", [](PublisherCheck&) {}, rejected("8009310b")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Made anew for each row, so a cleared root list or changed country does not leak into the
        // next one.
        PublisherCheck c = check();
        row.setup(c);
        const fs::path program = signed_copy(row.signature);
        // Every row uses the program name "case", so the signature of the previous row is still
        // there and would make the "unsigned" row pass as signed.
        if (std::string_view(row.signature).empty()) fs::remove(signature_path(program));
        EXPECT_EQ(outcome(verify_publisher(program, c)), row.message);
    }
}

TEST_F(PublisherCheckTest, TheSignatureCoversEveryByte) {
    const fs::path program = signed_copy("program.p7s");
    std::string bytes = test::read_text_file(program);
    // First, middle and last byte stand in for the whole file.
    for (std::size_t at : {std::size_t{0}, bytes.size() / 2, bytes.size() - 1}) {
        SCOPED_TRACE(at);
        std::string changed = bytes;
        // Flips a single bit, which changes the byte whatever its value. The signature file beside
        // the program stays as it was.
        changed[at] ^= 0x20;
        test::write_text_file(program, changed);
        EXPECT_EQ(outcome(verify_publisher(program, check())), "Windows rejected the publisher signature (0x80096010)");
    }
    // Appending leaves all the signed bytes intact, yet the longer file must be refused too.
    test::write_text_file(program, bytes + "x");
    EXPECT_EQ(outcome(verify_publisher(program, check())), "Windows rejected the publisher signature (0x80096010)");
    // A program that cannot be found gets a code of its own, so it is not confused with a changed
    // one.
    EXPECT_EQ(outcome(verify_publisher(cases_ / "missing", check())),
              "Windows rejected the publisher signature (0x80070002)");
}

TEST_F(PublisherCheckTest, SignedProgramAndItsProductName) {
    const fs::path host = signed_copy("program.p7s", "host");
    EXPECT_EQ(outcome(verify_signed_program(host, "Velmora Host", check())), "ok");
    EXPECT_EQ(outcome(verify_signed_program(host, "Velmora Viewer", check())),
              "Expected Velmora Viewer, but the signed program is Velmora Host");
    // The former name is accepted for the current one when the rest agrees: "Olvenar Host" passes
    // as "Velmora Host", while "Olvenar Viewer" below does not.
    EXPECT_EQ(outcome(verify_signed_program(program_named("Olvenar Host", "former"), "Velmora Host", check())), "ok");
    EXPECT_EQ(outcome(verify_signed_program(program_named("Olvenar Viewer", "other"), "Velmora Host", check())),
              "Expected Velmora Host, but the signed program is Olvenar Viewer");
    // The publisher comes first: an unsigned program is refused for that, whatever it is named.
    const fs::path stranger = signed_copy("stranger.p7s", "stranger");
    // Both the publisher and the requested name would be reasons to refuse; the message shows
    // which check ran first.
    EXPECT_EQ(outcome(verify_signed_program(stranger, "Velmora Viewer", check())),
              "Installer was signed by a different publisher");
}

TEST_F(PublisherCheckTest, ProductNames) {
    EXPECT_EQ(*read_product_name(fixture("program")), "Velmora Host");
    // The explicit length of 10 keeps the three zero bytes after the seven letters, which a plain
    // C string would lose. They are dropped when the name is read.
    EXPECT_EQ(*read_product_name(program_named(std::string("Velmora\0\0\0", 10), "nuls")), "Velmora");
    // 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, whose encoding is EF BF BD, and the
    // rest of the name is kept.
    EXPECT_EQ(*read_product_name(program_named("Vel\xFFmora", "bad-utf8")), "Vel\xEF\xBF\xBDmora");
    // An empty name is told apart from a missing note: this program has the section, while
    // /usr/bin/true below has none.
    EXPECT_EQ(read_product_name(program_named("", "empty")).error().message(),
              "The program's version resource has no product name");
    EXPECT_EQ(read_product_name("/usr/bin/true").error().message(), "The program has no version resource");
    const fs::path text = cases_ / "text";
    test::write_text_file(text, "#!/bin/sh\n");
    // A file that is not an executable gets the same answer as an executable without the note.
    EXPECT_EQ(read_product_name(text).error().message(), "The program has no version resource");
    // A file that cannot be read carries an error code, unlike the cases above, which are about
    // content.
    EXPECT_TRUE(read_product_name(cases_ / "missing").error().code().has_value());
}

TEST(ProductNameMatch, FormerNameRule) {
    // The rule works in one direction and on whole words. "Olvenar Host" passes for "Velmora Host"
    // but not the reverse, and "OlvenarHost" fails because no space follows the former name. Case
    // counts, and a trailing " x" spoils the match.
    const struct {
        const char* actual;
        const char* expected;
        bool matches;
    } rows[] = {
        {"Velmora Host", "Velmora Host", true},   {"Olvenar Host", "Velmora Host", true},
        {"OlvenarHost", "VelmoraHost", false},    {"Olvenar", "Velmora", true},
        {"Olvenar Viewer", "Velmora Host", false}, {"velmora host", "Velmora Host", false},
        {"Olvenar Host", "Olvenar Host", true},   {"Velmora Host", "Olvenar Host", false},
        {"Olvenar Host x", "Velmora Host", false}, {"Olvenar ", "Velmora ", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.actual) + " / " + row.expected);
        EXPECT_EQ(product_name_matches(row.actual, row.expected), row.matches);
    }
}

}  // namespace
}  // namespace velmora::signature

namespace velmora::signature {
namespace {

// objcopy places an added section at the next free byte: a note section after a one-byte
// section starts on an odd file offset, and its padding still counts from its own start.
TEST(ProductNote, SectionOnAnUnalignedOffset) {
    test::TempDir dir;
    const auto program = dir / "program";
    std::filesystem::copy_file("/usr/bin/true", program);
    test::write_text_file(dir / "one", "x");
    auto note = product_name_note("Velmora Viewer");
    const auto version = product_version_note({1, 2, 3, 4});
    // Both notes share one section with the version behind the name, so finding the version means
    // getting past the name note and its padding correctly.
    note.insert(note.end(), version.begin(), version.end());
    test::write_text_file(dir / "note", std::string(note.begin(), note.end()));
    // The one-byte section is named first so that it is placed ahead of the note and shifts it to
    // the odd offset.
    run({"objcopy", "--add-section", ".one=" + (dir / "one").string(), "--add-section",
         ".note.velmora=" + (dir / "note").string(), "--set-section-flags", ".note.velmora=noload,readonly",
         program.string()});
    const std::string text = test::read_text_file(program);
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    auto name = product_name_of(bytes);
    // An assertion rather than an expectation, because the next line dereferences the result.
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, "Velmora Viewer");
    auto v = product_version_of(bytes);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, (ProductVersion{1, 2, 3, 4}));
}

}  // namespace
}  // namespace velmora::signature
