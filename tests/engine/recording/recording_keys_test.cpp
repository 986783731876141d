/*
 * Checks how accepted recording keys are stored, read back and compared with the key now
 * presented, and how server answers become recording settings. The fixture tests share one path
 * under a temporary folder: pins become text, the text is saved and read again, and the stored
 * fingerprint is weighed against a new one. The other tests call functions on fixed input and need
 * no files. Keys come from the fixed pair of the test helpers, so their fingerprints are the same
 * in each run.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "engine/core/base64.hpp"
#include "engine/core/hex.hpp"
#include "engine/recording/format.hpp"
#include "engine/recording/keys.hpp"
#include "recording_writer.hpp"

namespace velmora::recording {
namespace {

// GoogleTest builds a new fixture for each test, so none sees a file another one saved. `path` is
// initialised from `dir` and must stay declared after it.
class AcceptedKeys : public ::testing::Test {
protected:
    test::TempDir dir;
    std::filesystem::path path = dir / "Velmora" / "recording-keys.json";
};

TEST_F(AcceptedKeys, GoldenText) {
    EXPECT_EQ(accepted_keys_text(Pins{}), "{\n  \"keys\": {}\n}");
    Pins one;
    one.keys["https://a.example|t1"] = "AAAA BBBB";
    EXPECT_EQ(accepted_keys_text(one), "{\n  \"keys\": {\n    \"https://a.example|t1\": \"AAAA BBBB\"\n  }\n}");
    Pins two;
    // The larger key is inserted first, yet `a|` leads the text: entries are written in key order.
    // Quotes inside a key are escaped.
    two.keys["z|\"q\""] = "2";
    two.keys["a|"] = "1";
    EXPECT_EQ(accepted_keys_text(two), "{\n  \"keys\": {\n    \"a|\": \"1\",\n    \"z|\\\"q\\\"\": \"2\"\n  }\n}");
}

TEST_F(AcceptedKeys, SaveCreatesTheFolderAndReadsBack) {
    // A file that does not exist reads as no accepted keys and not as an error, unlike an existing
    // file that holds only `{}`.
    EXPECT_EQ(read_accepted_keys(path), Pins{});
    Pins pins;
    pins.keys["https://a.example|t1"] = key_fingerprint(test::recording_public_key());
    ASSERT_TRUE(save_accepted_keys(path, pins));
    EXPECT_EQ(read_accepted_keys(path), pins);
    EXPECT_FALSE(std::filesystem::exists(dir / "Velmora" / "recording-keys.pending"));
    // A pending file left behind by an interrupted save is overwritten.
    test::write_text_file(dir / "Velmora" / "recording-keys.pending", "left over");
    ASSERT_TRUE(save_accepted_keys(path, Pins{}));
    EXPECT_EQ(test::read_text_file(path), "{\n  \"keys\": {}\n}");
}

TEST_F(AcceptedKeys, ReadingTable) {
    std::filesystem::create_directories(path.parent_path());
    const std::string unreadable = "The recording keys you accepted (" + path.string() + ") could not be read";
    const std::string padded_head = "{\"keys\":{\"a|\":\"F\"}}";
    // The head is 19 characters, so padded(65536) appends 65517 spaces, which JSON ignores. A size
    // below 19 would wrap the unsigned subtraction.
    const auto padded = [&](std::size_t size) { return padded_head + std::string(size - padded_head.size(), ' '); };
    struct Case {
        std::string text;
        std::optional<std::string> error;
        std::size_t keys = 0;
    };
    // A file of 65536 bytes is still read; one more space is refused for its size alone. A
    // one-element array stands for the record by position, so its map gives 2 keys. Unknown
    // members are ignored, but a repeated `keys`, a value that is not a string or text after the
    // end makes the whole file unreadable.
    const std::vector<Case> cases{
        {padded(65536), std::nullopt, 1},
        {padded(65537), "The recording keys you accepted are too large to read"},
        {"[]", unreadable},
        {"not json", unreadable},
        {"{}", unreadable},
        {R"({"keys":{},"keys":{}})", unreadable},
        {R"({"keys":{"a":5}})", unreadable},
        {R"({"keys":{"a":"b"}} x)", unreadable},
        {R"([{"a":"b","c":"d"}])", std::nullopt, 2},
        {R"({"other":1,"keys":{"a":"b"}})", std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        test::write_text_file(path, c.text);
        auto pins = read_accepted_keys(path);
        if (c.error) {
            ASSERT_FALSE(pins);
            EXPECT_EQ(pins.error().message(), *c.error);
        } else {
            ASSERT_TRUE(pins) << pins.error().chain();
            EXPECT_EQ(pins->keys.size(), c.keys);
        }
    }
}

TEST_F(AcceptedKeys, CheckAgainstTheStoredFingerprint) {
    const std::string old_print = key_fingerprint(test::recording_public_key(1));
    const std::string new_print = key_fingerprint(test::recording_public_key(2));
    RecordingSettings settings;
    settings.key_id = "https://s|t";
    Pins pins;
    // Without a stored fingerprint the key is reported as not accepted and no file appears;
    // storing it takes a separate save.
    EXPECT_TRUE(std::holds_alternative<NotAccepted>(*check_accepted_key(path, pins, settings, new_print)));
    EXPECT_FALSE(std::filesystem::exists(path));

    pins.keys[settings.key_id] = old_print;
    ASSERT_TRUE(save_accepted_keys(path, pins));
    EXPECT_TRUE(std::holds_alternative<Accepted>(*check_accepted_key(path, pins, settings, old_print)));
    // Another fingerprint under the same key id gives Changed, which carries the old one. The file
    // must still hold the old one afterwards.
    auto changed = check_accepted_key(path, pins, settings, new_print);
    ASSERT_TRUE(std::holds_alternative<Changed>(*changed));
    EXPECT_EQ(std::get<Changed>(*changed).accepted, old_print);
    EXPECT_EQ(read_accepted_keys(path)->keys.at(settings.key_id), old_print);

    // A managed organisation's new key takes the old one's place without a question.
    settings.managed = true;
    EXPECT_TRUE(std::holds_alternative<Accepted>(*check_accepted_key(path, pins, settings, new_print)));
    EXPECT_EQ(read_accepted_keys(path)->keys.at(settings.key_id), new_print);
}

TEST(RecordingKeyFingerprint, FormAndChangedMessage) {
    const std::string print = key_fingerprint(test::recording_public_key());
    // Eight groups of four digits with seven spaces between them: 8 * 4 + 7 = 39.
    ASSERT_EQ(print.size(), 39u);
    const auto digest = crypto::sha256(test::recording_public_key());
    std::string expected;
    // The fingerprint shows the first 16 bytes of the key's SHA-256, two to a group; the other 16
    // bytes do not appear in it.
    for (std::size_t i = 0; i < 16; i += 2) {
        if (i > 0) expected += ' ';
        expected += hex::encode(std::span(digest.data() + i, 2));
    }
    for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(print, expected);
    for (std::size_t i = 4; i < 39; i += 5) EXPECT_EQ(print[i], ' ');
    for (char c : print) EXPECT_TRUE(c == ' ' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    EXPECT_EQ(key_changed_message("OLD", "NEW"),
              "Your organisation's recording key has changed (it was OLD, it is now NEW). Nothing is recorded until "
              "you accept the new key under Recordings; check it with your administrator first");
}

// The same keys and fingerprints as the page's own table (recording.test.ts): what the settings
// page shows an administrator must be what a technician's Viewer shows.
TEST(RecordingKeyFingerprint, FixedVectorsThePageSharesWithTheViewer) {
    struct Row {
        std::string key_base64, fingerprint;
    };
    const Row rows[] = {
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "630D CD29 66C4 3366 9112 5448 BBB2 5B4F"},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "6668 7AAD F862 BD77 6C8F C18B 8E9F 8E20"},
        {"//////////////////////////////////////////8=", "AF96 1376 0F72 635F BDB4 4A5A 0A63 C39F"},
    };
    for (const Row& row : rows) {
        const auto key = parse_recording_key(row.key_base64);
        ASSERT_TRUE(key) << row.key_base64;
        EXPECT_EQ(key_fingerprint(*key), row.fingerprint) << row.key_base64;
    }
}

// Text that is not JSON becomes a default value, so a table row can stand for an answer that could
// not be read.
json::Value parse(std::string_view text) {
    auto v = json::from_text<json::Value>(text);
    return v ? std::move(*v) : json::Value();
}

TEST(RecordingSettingsAnswers, Table) {
    const std::string key = base64::encode(test::recording_public_key());
    struct Case {
        std::string recording, me, server;
        std::string mode;
        bool has_key;
        std::string key_id;
        bool managed;
    };
    const std::vector<Case> cases{
        {R"({"mode":"always","publicKey":")" + key + R"(","managed":true})", R"({"tenantId":"t1"})",
         "https://s.example//", "always", true, "https://s.example|t1", true},
        {R"({"mode":"ask","publicKey":")" + key + R"(","managed":"true"})", R"({"name":"x"})", "https://s.example",
         "ask", true, "https://s.example|", false},
        {R"({"mode":5,"publicKey":"short"})", R"({"tenantId":7})", "", "off", false, "|", false},
        {"[]", "nonsense", "u/", "off", false, "u|", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recording);
        const RecordingSettings s = settings_from_answers(parse(c.recording), parse(c.me), c.server);
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_EQ(s.public_key.has_value(), c.has_key);
        EXPECT_EQ(s.key_id, c.key_id);
        EXPECT_EQ(s.managed, c.managed);
    }
}

TEST(RecordingPrivateKeysAnswer, TakesTheStringsOfTheKeysList) {
    // The number is skipped without losing the strings around it; a `keys` that is no list, or an
    // answer that is no object, gives an empty result.
    EXPECT_EQ(private_keys_from_answer(parse(R"({"keys":["a",5,"b"]})")), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(private_keys_from_answer(parse(R"({"keys":"a"})")).empty());
    EXPECT_TRUE(private_keys_from_answer(parse("{}")).empty());
    EXPECT_TRUE(private_keys_from_answer(parse("[\"a\"]")).empty());
}

}  // namespace
}  // namespace velmora::recording
