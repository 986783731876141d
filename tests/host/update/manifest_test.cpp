// The Host update manifest: its reader, its validation, the check of a file
// against its declaration, the signed document and the upgrade decision.

#include "host/update/manifest.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "engine/core/base64.hpp"
#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "tests/host/update/release_keys.hpp"

namespace velmora::update {
namespace {

using testkit::bytes_of;
using testkit::outcome;

// Sixty-four lower-case hex digits, the length that Validation accepts; its rows with 63 and 65
// digits are refused. Both files of the sample manifest share it, so equal digests in the two
// slots pass validation.
const std::string kDigest(64, 'a');

// Builds the valid manifest that the other tests start from. The version is the only parameter
// because many rows change nothing else; other fields are altered on a copy.
Manifest manifest(std::string version = "1.2.3") {
    return Manifest{"olvenar-host-service", 1, 1, std::move(version), {Artifact{kDigest, 10}, Artifact{kDigest, 20}}};
}

TEST(HostManifest, Validation) {
    // Applies one change to a fresh manifest and returns it, so a row differs from the valid one
    // only by what its lambda does and no change leaks into the next row.
    const auto with = [](auto change) {
        Manifest m = manifest();
        change(m);
        return m;
    };
    // The rows with two faults fix the order of the checks: product and schemas first, then the
    // version, then the file declarations. Reordering validate() would change which message they
    // get.
    const struct {
        const char* name;
        Manifest m;
        const char* expected;
    } rows[] = {
        {"valid", manifest(), "ok"},
        {"other product", with([](Manifest& m) { m.product = "olvenar-packages"; }),
         "Update product or compatibility schema differs"},
        {"schema 2", with([](Manifest& m) { m.schema = 2; }), "Update product or compatibility schema differs"},
        {"stateSchema 2 and a bad version",
         with([](Manifest& m) {
             // Both fields are bad, yet the schema message is expected, so the version must not be
             // looked at before the schemas.
             m.state_schema = 2;
             m.version = "x";
         }),
         "Update product or compatibility schema differs"},
        {"1.2.3-rc.1", manifest("1.2.3-rc.1"), "Update requires a stable canonical version"},
        {"1.2.3+7", manifest("1.2.3+7"), "Update requires a stable canonical version"},
        {"01.2.3", manifest("01.2.3"), "parser"},
        {"1.2", manifest("1.2"), "parser"},
        {"v1.2.3", manifest("v1.2.3"), "parser"},
        {"length 0", with([](Manifest& m) { m.files[0].length = 0; }), "Invalid update file declaration"},
        {"length 67108865", with([](Manifest& m) { m.files[1].length = 67108865; }), "Invalid update file declaration"},
        {"lengths 1 and 67108864",
         with([](Manifest& m) {
             // The length bounds are inclusive: 1 and 67108864 (64 * 1024 * 1024) pass, while 0
             // and 67108865 in the rows above fail.
             m.files[0].length = 1;
             m.files[1].length = 67108864;
         }),
         "ok"},
        {"63 digits", with([](Manifest& m) { m.files[0].sha256.pop_back(); }), "Invalid update file declaration"},
        {"65 digits", with([](Manifest& m) { m.files[1].sha256 += "a"; }), "Invalid update file declaration"},
        {"a g", with([](Manifest& m) { m.files[1].sha256[3] = 'g'; }), "Invalid update file declaration"},
        {"upper-case digits", with([](Manifest& m) { m.files[0].sha256 = std::string(64, 'F'); }), "ok"},
        {"both files bad", with([](Manifest& m) { m.files[0].length = m.files[1].length = 0; }),
         "Invalid update file declaration"},
        {"files and version bad",
         with([](Manifest& m) {
             // The version message wins over the bad length, which places the file checks last.
             m.files[0].length = 0;
             m.version = "1.2.3-rc.1";
         }),
         "Update requires a stable canonical version"},
    };
    for (const auto& row : rows) {
        const std::string got = outcome(row.m.validate());
        // The word parser is a marker, not a message: such rows only need the prefix of the
        // version parser's error. Wrapping it in string_view compares the characters; two const
        // char pointers would compare addresses.
        if (std::string_view(row.expected) == "parser")
            EXPECT_TRUE(got.starts_with("Invalid semantic version")) << row.name << ": " << got;
        else
            EXPECT_EQ(got, row.expected) << row.name;
    }
}

TEST(HostManifest, Reader) {
    // One file is written as an object and the other as an array, so a single input covers both
    // accepted forms. The one-letter digests would fail validate(), but the reader takes them
    // because it checks only shape and types.
    const std::string files = R"([{"sha256":"a","length":1},["b",2]])";
    // 4294967295 is the largest unsigned 32-bit value and must survive the round trip; a row below
    // uses 4294967296 for schema and is refused.
    const std::string object = R"({"product":"p","schema":1,"stateSchema":4294967295,"version":"v","files":)" + files + "}";
    auto m = Manifest::deserialize(object);
    ASSERT_TRUE(m) << m.error().message();
    // Array elements are taken by position, digest first and then length, so ["b",2] becomes the
    // same Artifact as the object form.
    EXPECT_EQ(m->files[1], (Artifact{"b", 2}));
    // Writing always yields the object form with members in this fixed order, so the second file
    // does not come back as the array it was read from.
    EXPECT_EQ(json::to_text(*m),
              R"({"product":"p","schema":1,"stateSchema":4294967295,"version":"v","files":[{"sha256":"a","length":1},{"sha256":"b","length":2}]})");
    EXPECT_EQ((Artifact{"ab", 7}).serialize(), R"({"sha256":"ab","length":7})");
    // An empty error means the text must be read. Otherwise the error is a fragment to be found
    // anywhere in the message, which leaves room for extra detail such as a position.
    const struct {
        std::string text;
        std::string error;
    } rows[] = {
        {R"(["p",1,1,"v",)" + files + "]", ""},
        {object + "\n", ""},
        {R"(["p",1,1,"v"])", "invalid length 4, expected struct Manifest with 5 elements"},
        {R"({"product":"p","schema":1,"stateSchema":1,"version":"v","files":[["a",1]]})",
         "invalid length 1, expected an array of length 2"},
        {R"({"product":"p","schema":1,"stateSchema":1,"version":"v","files":[["a",1],["a",1],["a",1]]})", "trailing"},
        {R"({"product":"p","schema":1,"stateSchema":1,"version":"v","files":{}})",
         "invalid type: map, expected an array of length 2"},
        {object.substr(0, object.size() - 1) + R"(,"extra":1})", "unknown field `extra`"},
        {R"({"product":"p","schema":4294967296,"stateSchema":1,"version":"v","files":)" + files + "}", "invalid value"},
        {R"({"product":"p","schema":1,"version":"v","files":)" + files + "}", "missing field `stateSchema`"},
        {R"({"product":"p","product":"p"})", "duplicate field `product`"},
        {R"({"product":"p","schema":1,"stateSchema":1,"version":"v","files":[["a",1],{"sha256":"a","length":1,"x":0}]})",
         "unknown field `x`, expected `sha256` or `length`"},
        {R"({"product":"p","schema":1,"stateSchema":1,"version":"v","files":[["a",1],["a"]]})",
         "struct Artifact with 2 elements"},
        {object + " {}", "trailing characters"},
        {"7", "expected struct Manifest"},
    };
    for (const auto& row : rows) {
        auto r = Manifest::deserialize(row.text);
        if (row.error.empty())
            EXPECT_TRUE(r) << row.text << ": " << r.error().message();
        else
            EXPECT_TRUE(!r && r.error().message().find(row.error) != std::string::npos)
                << row.text << ": " << (r ? "read" : r.error().message());
    }
}

TEST(HostManifest, FileCheck) {
    const std::string file = "the program's bytes";
    const std::string digest = hex::encode(crypto::sha256(file));
    std::string upper = digest;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(outcome(verify_artifact(bytes_of(file), {digest, file.size()})), "ok");
    EXPECT_EQ(outcome(verify_artifact(bytes_of(file), {upper, file.size()})), "ok");
    const std::string differs = "Update file length or SHA-256 differs from signed declaration";
    std::string other = digest;
    // Swaps the first digit for one that surely differs, 0 becoming 1 and anything else becoming
    // 0. The result is still 64 hex digits, so only the digest comparison can refuse it.
    other[0] = other[0] == '0' ? '1' : '0';
    EXPECT_EQ(outcome(verify_artifact(bytes_of(file), {other, file.size()})), differs);
    EXPECT_EQ(outcome(verify_artifact(bytes_of(file), {digest + "0", file.size()})), differs);
    EXPECT_EQ(outcome(verify_artifact(bytes_of(file), {digest, file.size() + 1})), differs);
    // One byte shorter than declared: refused without being read.
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure with MAP_FAILED rather than a null pointer, and the span below must not
    // be built on that value.
    ASSERT_NE(page, MAP_FAILED);
    // The page is mapped with PROT_NONE, so reading a single byte would crash the test. Passing
    // therefore shows that 4095 is compared with the declared 4096 before any hashing.
    const std::span<const std::uint8_t> unreadable(static_cast<const std::uint8_t*>(page), 4095);
    EXPECT_EQ(outcome(verify_artifact(unreadable, {digest, 4096})), differs);
    ::munmap(page, 4096);
}

// Signs and opens documents with the same key set, so a refusal comes from the payload, the kind
// or the size unless a test brings other keys.
class HostDocument : public ::testing::Test {
protected:
    std::string document(std::string_view payload, ReleaseKind kind = ReleaseKind::HostService) const {
        // The signature covers the raw payload and its kind, while the envelope carries the
        // payload in base64. Signing the encoded text instead would make the documents fail to
        // open.
        return json::to_text(Envelope{base64::encode(payload), std::nullopt,
                                      {{std::string(kReleaseKeyId), keys_.sign(kind, payload)}}});
    }
    std::string opened(const std::string& doc) const {
        auto r = open_host_manifest(keys_.keys(), doc);
        if (!r) return r.error().message();
        return "ok " + r->key_id + " " + r->manifest.version;
    }
    testkit::ReleaseKeys keys_;
};

TEST_F(HostDocument, OpensValidatesAndPassesErrorsThrough) {
    const std::string payload = json::to_text(manifest());
    EXPECT_EQ(opened(document(payload)), "ok tarnis-release-v2 1.2.3");
    EXPECT_EQ(opened(document(payload + "\n")), "ok tarnis-release-v2 1.2.3");
    EXPECT_TRUE(opened(document(payload + " {}")).starts_with("trailing characters")) << opened(document(payload + " {}"));
    EXPECT_EQ(opened(document(json::to_text(manifest("1.2.3-rc.1")))), "Update requires a stable canonical version");
    // The key and payload are the good ones and only the kind differs, so a signature made for
    // packages cannot be reused for a Host update.
    EXPECT_EQ(opened(document(payload, ReleaseKind::Packages)),
              "No trusted signature verifies (tarnis-release-v2: ES256 signature does not verify)");
    std::string sixth = payload;
    // Position 1 is just after the opening brace, which makes the new member the first one. It is
    // signed along with the rest, so the refusal comes from the reader.
    sixth.insert(1, R"("channel":"lab",)");
    EXPECT_TRUE(opened(document(sixth)).starts_with("unknown field `channel`")) << opened(document(sixth));
    std::string big = document(payload);
    // Pads the document with spaces to one byte over the limit. The document must start out no
    // longer than that, or the unsigned subtraction would wrap.
    big += std::string(kMaxDeclarationSize + 1 - big.size(), ' ');
    EXPECT_EQ(opened(big), "Signed declaration too large");
    // The built-in keys know this key id but hold another key, so a matching id alone does not
    // make a test signature pass.
    auto built_in = open_host_manifest(TRUSTED_KEYS, document(payload));
    ASSERT_FALSE(built_in);
    EXPECT_EQ(built_in.error().message(),
              "No trusted signature verifies (tarnis-release-v2: ES256 signature does not verify)");
}

TEST(HostManifest, Upgrade) {
    // From 1.5.0, 1.55.0 is 50 minor versions ahead and accepted, and 1.56.0 is one too many. In
    // the next major version the minor may reach 50, so 2.50.0 passes and 2.51.0 does not. An
    // unreadable floor matters only once the candidate is newer: 1.5.0 over 1.5.0 answers false,
    // but 1.6.0 gives an error.
    const struct {
        const char* version;
        const char* current;
        const char* floor;
        const char* answer;
    } rows[] = {
        {"1.5.0", "1.5.0", "1.5.0", "false"},  {"1.55.0", "1.5.0", "1.5.0", "true"},
        {"1.56.0", "1.5.0", "1.5.0", "false"}, {"2.50.0", "1.5.0", "1.5.0", "true"},
        {"2.51.0", "1.5.0", "1.5.0", "false"}, {"1.5.9", "1.5.0", "1.6.0", "false"},
        {"1.5.1", "1.5.0", "1.5.0-rc.1", "true"}, {"1.4.0", "1.5.0", "1.0.0", "false"},
        {"1.5.0", "1.5.0", "not a version", "false"}, {"1.6.0", "1.5.0", "not a version", "error"},
        {"1.6.0", "1.5", "1.5.0", "error"},    {"1.6", "1.5.0", "1.5.0", "error"},
    };
    for (const auto& row : rows) {
        auto r = manifest_is_upgrade(manifest(row.version), row.current, row.floor);
        // The outer test asks whether there is an answer and the inner one reads it, which keeps a
        // plain refusal apart from a version that could not be parsed.
        const std::string got = r ? (*r ? "true" : "false") : "error";
        EXPECT_EQ(got, row.answer) << row.version << " over " << row.current << " floor " << row.floor;
    }
}

}  // namespace
}  // namespace velmora::update
