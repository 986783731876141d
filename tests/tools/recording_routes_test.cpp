// The organisation's recording settings and keys on the development server over HTTPS: strict
// requests, and a key pair made in the page that the server then keeps, so recordings sealed to it
// open for technicians while the former keys stay for the older ones.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>

#include "engine/core/base64.hpp"
#include "engine/crypto/x25519.hpp"
#include "engine/recording/format.hpp"
#include "support/devserver.hpp"
#include "support/process.hpp"
#include "tests/tools/remote_api_support.hpp"
#include "tools/devserver/accounts.hpp"
#include "tools/devserver/recording_routes.hpp"

namespace velmora::devserver {
namespace {

// Builds the same pair for the same seed on every run, so a failure can be repeated. Byte i of the
// private key is seed + 3i: seed 1 gives 1, 4, 7 and so on up to 94 for the last of the 32 bytes.
// The public key is worked out from it, so the two halves match.
crypto::X25519KeyPair fixed_pair(std::uint8_t seed) {
    std::array<std::uint8_t, crypto::kX25519KeySize> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 3);
    return *crypto::x25519_from_private(bytes);
}

std::string public_text(const crypto::X25519KeyPair& pair) { return base64::encode(pair.public_key); }
std::string private_text(const crypto::X25519KeyPair& pair) {
    return base64::encode(std::span<const std::uint8_t>(pair.private_key.span()));
}

// Null for both keys changes the mode and leaves the current key in place; the tests pass
// json::Value() for that. One null beside a real key is refused.
std::string settings_body(std::string_view mode, const json::Value& public_key, const json::Value& private_key) {
    return json::to_text(json::Value(
        json::Object{{"mode", std::string(mode)}, {"publicKey", public_key}, {"privateKey", private_key}}));
}

// Each test has a server of its own, which already holds a recording key before any request. The
// tests change settings over HTTPS and compare the answers with what server->recording() reports
// directly. The server is declared first because the client needs its origin.
class RecordingRoutesTest : public ::testing::Test {
protected:
    json::Value ok(http::verb method, const std::string& target, const std::string& body = {}) {
        return ok_json(client, method, target, body);
    }

    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
};

TEST_F(RecordingRoutesTest, TakeOnlyStrictRequests) {
    // Two pairs, so that the private key of b can be offered with the public key of a: both well
    // formed, but not belonging together.
    const auto a = fixed_pair(1), b = fixed_pair(2);
    // The first header of viewer_auth is the sign-in, so this list lacks only X-Tarnis and is
    // answered with 400. X-Tarnis without the sign-in is 401.
    const HeaderList token_only = {viewer_auth().front()};
    const std::string pair = settings_body("optional", public_text(a), private_text(a));
    // Each row is method, target, body, headers and expected status, and departs from a good
    // request in one point. The values given to with_member are raw JSON, hence the quotes inside
    // them. "AAAA" is valid base64 but only 3 bytes long, so it tests the length and not the
    // alphabet; "Off" shows that the mode's case matters.
    const StatusRow rows[] = {
        {http::verb::get, "/v1/remote/recording", "", token_only, 400},
        {http::verb::get, "/v1/remote/recording", "", {{"X-Tarnis", "1"}}, 401},
        {http::verb::get, "/v1/remote/recording?mode=off", "", viewer_auth(), 400},
        {http::verb::get, "/v1/remote/recording", "{}", viewer_auth(), 400},
        {http::verb::put, "/v1/remote/recording", pair, token_only, 400},
        {http::verb::put, "/v1/remote/recording", pair, {{"X-Tarnis", "1"}}, 401},
        {http::verb::put, "/v1/remote/recording?x=1", pair, viewer_auth(), 400},
        {http::verb::put, "/v1/remote/recording", "", viewer_auth(), 400},
        {http::verb::put, "/v1/remote/recording", "[]", viewer_auth(), 400},
        {http::verb::put, "/v1/remote/recording", with_member(pair, "mode", R"("sometimes")"), viewer_auth(), 400},
        {http::verb::put, "/v1/remote/recording", with_member(pair, "mode", R"("Off")"), viewer_auth(), 400},
        {http::verb::put, "/v1/remote/recording", with_member(pair, "mode", ""), viewer_auth(), 400},
        {http::verb::put, "/v1/remote/recording", with_member(pair, "extra", "1"), viewer_auth(), 400},
        // Both keys or neither; each 32 bytes of base64; the private key the public key's.
        {http::verb::put, "/v1/remote/recording", with_member(pair, "privateKey", "null"), viewer_auth(), 400},
        {http::verb::put, "/v1/remote/recording", with_member(pair, "publicKey", "null"), viewer_auth(), 400},
        {http::verb::put, "/v1/remote/recording", with_member(pair, "publicKey", R"("not base64!")"), viewer_auth(), 400},
        {http::verb::put, "/v1/remote/recording", with_member(pair, "publicKey", R"("AAAA")"), viewer_auth(), 400},
        {http::verb::put, "/v1/remote/recording", with_member(pair, "privateKey", R"("AAAA")"), viewer_auth(), 400},
        {http::verb::put, "/v1/remote/recording", with_member(pair, "privateKey", "\"" + private_text(b) + "\""), viewer_auth(), 400},
        {http::verb::put, "/v1/remote/recording", with_member(pair, "publicKey", "12"), viewer_auth(), 400},
        {http::verb::post, "/v1/remote/recording/keys", R"({"recording":"a.vrec","x":1})", viewer_auth(), 400},
        {http::verb::post, "/v1/remote/recording/keys", R"({"recording":""})", viewer_auth(), 400},
        {http::verb::post, "/v1/remote/recording/keys?all=1", R"({"recording":"a.vrec"})", viewer_auth(), 400},
        {http::verb::post, "/v1/remote/recording/keys", R"({"recording":"a.vrec"})", {{"X-Tarnis", "1"}}, 401},
    };
    // Read before the rows run, so that the same read afterwards shows whether a refused PUT left
    // something behind.
    const json::Value before = ok(http::verb::get, "/v1/remote/recording");
    expect_statuses(client, rows);
    // Nothing refused changed anything.
    EXPECT_EQ(ok(http::verb::get, "/v1/remote/recording"), before);
}

TEST_F(RecordingRoutesTest, AKeyMadeInThePageIsKeptAheadOfTheFormerOnes) {
    // Taken before the first PUT, because private_key_text and public_key_text give the current
    // key, which the page's pair replaces below.
    const std::string first_private = server->recording().private_key_text();
    const std::string first_public = server->recording().public_key_text();

    // The mode alone keeps the key.
    const json::Value mode_only = ok(http::verb::put, "/v1/remote/recording", settings_body("always", json::Value(), json::Value()));
    EXPECT_EQ(member_text(json::to_text(mode_only), "mode"), "always");
    EXPECT_EQ(member_text(json::to_text(mode_only), "publicKey"), first_public);
    // managed is false while the server uses the key it started with, and turns true once a pair
    // from the page is saved.
    EXPECT_EQ(*mode_only.find("managed"), json::Value(false));

    const auto made = fixed_pair(7);
    const json::Value saved =
        ok(http::verb::put, "/v1/remote/recording", settings_body("optional", public_text(made), private_text(made)));
    const json::Value read = ok(http::verb::get, "/v1/remote/recording");
    EXPECT_EQ(saved, read);
    EXPECT_EQ(member_text(json::to_text(read), "mode"), "optional");
    EXPECT_EQ(member_text(json::to_text(read), "publicKey"), public_text(made));
    EXPECT_EQ(*read.find("managed"), json::Value(true));
    // The served text goes through the parser for recording keys, and its fingerprint must equal
    // that of the raw public key, so the key survives the trip as text.
    EXPECT_EQ(recording::key_fingerprint(*recording::parse_recording_key(member_text(json::to_text(read), "publicKey"))),
              recording::key_fingerprint(made.public_key));

    // The Viewer's key fetch: the new key first, then the run's own.
    const json::Value keys = ok(http::verb::post, "/v1/remote/recording/keys", R"({"recording":"a.vrec"})");
    // A reference into keys, which therefore has to stay a named variable for as long as list is
    // used.
    const json::Array& list = *keys.find("keys")->as_array();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], json::Value(private_text(made)));
    EXPECT_EQ(list[1], json::Value(first_private));
    // The server's current private key is the first of the list; the former one remains only for
    // opening older recordings.
    EXPECT_EQ(server->recording().private_key_text(), private_text(made));

    // Turning recording off does not drop the key: the public key of the page's pair is still
    // served.
    const json::Value off = ok(http::verb::put, "/v1/remote/recording", settings_body("off", json::Value(), json::Value()));
    EXPECT_EQ(member_text(json::to_text(off), "mode"), "off");
    EXPECT_EQ(member_text(json::to_text(off), "publicKey"), public_text(made));
}

// A second run with the same kept file is the same organisation: its key, the keys made in the
// page since (newest first for the Viewer), and whether the server holds them.
TEST_F(RecordingRoutesTest, KeptKeysAreTheNextRunsKeys) {
    test::TempDir folder;
    const auto file = folder / "recording-keys";
    // The file does not exist yet, so this call writes it with the key the server already has.
    ASSERT_TRUE(server->recording().keep_keys_in(file));
    const std::string first_private = server->recording().private_key_text();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the private keys are the owner's only";

    {
        // A new server takes its key from the file, so it ends up with the first server's key.
        // Nothing was made in a page so far, hence managed is false. The block ends this server
        // before the file changes.
        auto next = testing::start_devserver(testing::with_hooks());
        ASSERT_TRUE(next->recording().keep_keys_in(file));
        EXPECT_EQ(next->recording().private_key_text(), first_private);
        RemoteApiClient again{next->origin()};
        EXPECT_EQ(*ok_json(again, http::verb::get, "/v1/remote/recording").find("managed"), json::Value(false));
    }

    const auto made = fixed_pair(9);
    // Sent to the first server, which has kept its keys in the file since the call above, so the
    // new pair reaches the file without another call. The server started next finds it there.
    ok(http::verb::put, "/v1/remote/recording", settings_body("always", public_text(made), private_text(made)));
    auto after = testing::start_devserver(testing::with_hooks());
    ASSERT_TRUE(after->recording().keep_keys_in(file));
    RemoteApiClient third{after->origin()};
    const json::Value read = ok_json(third, http::verb::get, "/v1/remote/recording");
    EXPECT_EQ(member_text(json::to_text(read), "publicKey"), public_text(made));
    EXPECT_EQ(*read.find("managed"), json::Value(true));
    // Both keys come back from the file, the page's first and the original second, the same order
    // the running server gives.
    EXPECT_EQ(ok_json(third, http::verb::post, "/v1/remote/recording/keys", R"({"recording":"a.vrec"})"),
              json::Value(json::Object{{"keys", json::Array{private_text(made), first_private}}}));
}

TEST_F(RecordingRoutesTest, AKeptFileThatIsNotKeysIsRefusedAndLeftAsItIs) {
    test::TempDir folder;
    const auto file = folder / "recording-keys";
    const std::string first_public = server->recording().public_key_text();
    // An empty file, an object without members, an empty key list, a key of 3 bytes, a key that is
    // not base64, and a list in place of the object. An existing empty file is refused too and not
    // filled as a missing one would be.
    for (const char* text : {"", "{}", R"({"keys":[],"managed":false})", R"({"keys":["AAAA"],"managed":false})",
                             R"({"keys":["not base64!"],"managed":false})", "[]"}) {
        test::write_text_file(file, text);
        // Mode 0600 is what a kept file must have; with it set, the content is the only thing left
        // to refuse.
        std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        const auto kept = server->recording().keep_keys_in(file);
        ASSERT_FALSE(kept) << text;
        EXPECT_EQ(kept.error().message().rfind("The recording keys in " + file.string(), 0), 0u) << kept.error().chain();
        // The refused file must keep its exact text, since overwriting it could destroy keys that
        // older recordings need.
        EXPECT_EQ(test::read_text_file(file), text);
        EXPECT_EQ(server->recording().public_key_text(), first_public) << text;
    }
}

// The kept file holds the keys every recording is sealed to: only a regular file of the server's
// own account that no other account may use is taken; a link to one, a file of another account
// or one others may read is refused, saying which, and the server keeps its own key.
TEST_F(RecordingRoutesTest, OnlyAKeyFileOfItsOwnAccountAndForItAloneIsTaken) {
    test::TempDir folder;
    // The routes start with a key of their own, so finding this one afterwards shows that the file
    // was read.
    const auto chosen = fixed_pair(21);
    const std::string text = R"({"keys":[")" + private_text(chosen) + R"("],"managed":false})";
    namespace fs = std::filesystem;
    // make receives a regular file of valid keys and returns the path to hand to keep_keys_in,
    // which for the link is not the file itself. Because the content is good in each row, a
    // refusal can only come from the kind of file, its owner or its mode.
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& file)> make;  // from a file of the keys, mode 0600
        const char* refusal;  // none: taken
    } cases[] = {
        {"a link to a file of the server's own",
         [](const fs::path& file) {
             // The refusal has to name the link, the path that was given, and not the file it
             // leads to.
             fs::create_symlink(file, file.string() + "-link");
             return fs::path(file.string() + "-link");
         },
         " are behind a link; give the file itself"},
        {"another account's file",
         [](const fs::path& file) {
             // Giving a file to another account needs root, so the loop passes over this row
             // otherwise.
             EXPECT_EQ(::chown(file.c_str(), 65534, 65534), 0);
             return file;
         },
         " are in a file of another account (uid 65534)"},
        {"a file others may read",
         [](const fs::path& file) {
             // Owner read and write is 0600; group read adds 0040 and others read 0004, which
             // makes the 0644 in the message.
             fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
             return file;
         },
         " are in a file other accounts may use (mode 0644)"},
        {"a file its group may write",
         [](const fs::path& file) {
             // Write access for the group alone is enough for a refusal: 0600 and 0020 make 0620.
             fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
             return file;
         },
         " are in a file other accounts may use (mode 0620)"},
        {"a folder", [](const fs::path& file) {
             fs::remove(file);
             fs::create_directory(file);
             return file;
         },
         " are not in a regular file"},
        {"the server's own file", [](const fs::path& file) { return file; }, nullptr},
    };
    const bool as_root = ::geteuid() == 0;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row is found by its name, so the text here and in the table must stay the same. The
        // string_view compares characters, where two plain char pointers would compare addresses.
        if (std::string_view(c.name) == "another account's file" && !as_root) continue;
        // A new name for each row, so that no link, owner, mode or folder from an earlier row
        // carries over.
        const fs::path file = folder / ("keys-" + std::to_string(n++));
        test::write_text_file(file, text);
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        const fs::path given = c.make(file);
        Accounts accounts;
        // The routes are used directly, without a server or HTTP. They are built from accounts,
        // which is declared first and so outlives them.
        RecordingRoutes routes(accounts);
        const std::string before = routes.private_key_text();
        const auto kept = routes.keep_keys_in(given);
        if (c.refusal == nullptr) {
            ASSERT_TRUE(kept) << kept.error().chain();
            EXPECT_EQ(routes.private_key_text(), private_text(chosen));
            continue;
        }
        ASSERT_FALSE(kept);
        // The message must begin with the given path followed by the row's reason, for example
        // "The recording keys in", the path, then " are not in a regular file". rfind with
        // position 0 matches only at the start.
        EXPECT_EQ(kept.error().message().rfind("The recording keys in " + given.string() + c.refusal, 0), 0u)
            << kept.error().chain();
        EXPECT_EQ(routes.private_key_text(), before);
        // The file must be untouched after a refusal. The folder row replaced it with a directory,
        // so there is no text to compare; in the link row this reads the file behind the link.
        if (fs::is_regular_file(file)) {
            EXPECT_EQ(test::read_text_file(file), text);
        }
    }
    // Placed after the loop so that the other rows have run. GoogleTest still reports the test as
    // failed if one of them failed, and as skipped otherwise.
    if (!as_root) GTEST_SKIP() << "a file of another account needs root to make; the other rows ran";
}

}  // namespace
}  // namespace velmora::devserver
