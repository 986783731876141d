// The commands about this PC's clipboard, over the in-memory clipboard.

#include "desktop/commands/clipboard_commands.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/clipboard/clipboard.hpp"
#include "engine/json/value.hpp"

namespace velmora::desktop {
namespace {

// Valid for ASCII input only: each character becomes its own byte and a zero, and two more zero
// bytes end the text. "pw" gives 'p' 0 'w' 0 0 0, six bytes.
clipboard::Bytes utf16_storage(std::string_view ascii) {
    clipboard::Bytes out;
    for (char c : ascii) out.insert(out.end(), {static_cast<std::uint8_t>(c), 0});
    out.insert(out.end(), {0, 0});
    return out;
}

class ClipboardCommands : public ::testing::Test {
protected:
    void SetUp() override {
        services.runtime = &rt;
        // The tests assign services.clipboard again after the install and expect the commands to
        // follow, so the commands must read the provider at each call.
        services.clipboard = [this]() -> Result<clipboard::ClipboardBackend*> { return &board; };
        install_clipboard_commands(dispatcher, services);
    }
    // Runs after each test, so a command that leaves the clipboard open on some path, refusals
    // included, fails here.
    void TearDown() override { EXPECT_FALSE(board.is_open()); }

    Reply call(std::string command, std::string_view payload = "{}") {
        // The callback writes to this local by reference. That holds because the dispatcher below
        // runs its work inline, so the answer is in place before invoke_handler returns; the
        // answered() check guards that. The payload is dereferenced unchecked and has to be valid
        // JSON.
        Reply out = Reply::fail("not answered");
        auto ch = std::make_shared<AnswerChannel>([&out](Reply r) { out = std::move(r); });
        EXPECT_TRUE(dispatcher.invoke_handler(Call{std::move(command), "main", *json::read<json::Value>(payload), ch}));
        EXPECT_TRUE(ch->answered());
        return out;
    }
    json::Value formats() {
        const Reply r = call("local_clipboard_formats");
        EXPECT_EQ(r.kind, Reply::Kind::json) << r.error;
        return r.value;
    }

    runtime::Runtime rt;
    ShellServices services;
    Dispatcher dispatcher{[](std::function<void()> f) { f(); }};
    clipboard::MemoryClipboard board;
};

TEST_F(ClipboardCommands, TextGoesInAndComesOutWithTheSequenceAfterTheWrite) {
    EXPECT_EQ(call("local_clipboard_text").value, json::Value(""));
    const Reply written = call("set_local_clipboard_text", R"({"text":"hello"})");
    ASSERT_EQ(written.kind, Reply::Kind::json) << written.error;
    // The reply carries the number read after the write, which lets a caller tell its own change
    // from a later one.
    EXPECT_EQ(written.value, json::Value(board.sequence_number()));
    EXPECT_EQ(call("local_clipboard_text").value, json::Value("hello"));

    // Refused before the clipboard is touched, or by the clipboard's own rule.
    const std::uint32_t before = board.sequence_number();
    EXPECT_EQ(call("set_local_clipboard_text", "{}").error,
              "invalid args `text` for command `set_local_clipboard_text`: command set_local_clipboard_text missing required key text");
    // One character over the limit: the formats test below counts 32,768 bytes of text as plain
    // and 32,769 as not.
    EXPECT_EQ(call("set_local_clipboard_text", R"({"text":")" + std::string(32'769, 'a') + "\"}").error,
              "Invalid clipboard text");
    // The raw string leaves the escape to the JSON reader, so a real NUL character reaches the
    // command inside the text.
    EXPECT_EQ(call("set_local_clipboard_text", R"({"text":"a\u0000b"})").error, "Invalid clipboard text");
    EXPECT_EQ(board.sequence_number(), before);
    EXPECT_EQ(call("local_clipboard_text").value, json::Value("hello"));

    board.held_by_other = true;
    EXPECT_EQ(call("local_clipboard_text").kind, Reply::Kind::error);
}

TEST_F(ClipboardCommands, FormatsSayWhetherTheClipboardIsPlainOrEmpty) {
    struct Case {
        const char* name;
        std::size_t text;  // bytes of text, 0 for none
        bool rtf;
        bool plain, empty;
    };
    // Plain means no formatting and text within the limit. An empty clipboard therefore counts as
    // plain too, and formatting alone is neither plain nor empty.
    const Case cases[] = {
        {"nothing", 0, false, true, true},
        {"32768 bytes of text", 32'768, false, true, false},
        {"32769 bytes of text", 32'769, false, false, false},
        {"text and formatting", 5, true, false, false},
        {"formatting alone", 0, true, false, false},
    };
    for (const Case& c : cases) {
        // Without the clear, the text or formatting of the row before would still be there and
        // change both answers.
        board.clear();
        if (c.text > 0) board.put(clipboard::kCfUnicodeText, utf16_storage(std::string(c.text, 'x')));
        if (c.rtf) board.put_named(clipboard::kRtfFormat, {'{', '\\', 'r', 't', 'f', '1', '}', 0});
        const json::Value v = formats();
        EXPECT_EQ(*v.find("plain"), json::Value(c.plain)) << c.name;
        EXPECT_EQ(*v.find("empty"), json::Value(c.empty)) << c.name;
        EXPECT_EQ(*v.find("private"), json::Value(false)) << c.name;
        EXPECT_EQ(*v.find("sequence"), json::Value(board.sequence_number())) << c.name;
        EXPECT_TRUE(v.find("kinds")->is_string()) << c.name;
    }
    board.clear();
    board.put(clipboard::kCfUnicodeText, utf16_storage("pw"));
    board.put_named(clipboard::kExcludeFromMonitoring, {0});
    const json::Value v = formats();
    EXPECT_EQ(*v.find("private"), json::Value(true));
    // The description gives the length, 2 for "pw", and not the characters, even for content
    // marked private.
    EXPECT_EQ(*v.find("kinds"), json::Value("text (2 characters)"));

    board.held_by_other = true;
    EXPECT_EQ(call("local_clipboard_formats").kind, Reply::Kind::error);
}

TEST_F(ClipboardCommands, WithoutAClipboardTheCommandsSaySo) {
    // An unset provider gives the command's fixed text, while a provider that fails has its own
    // text passed on unchanged.
    services.clipboard = nullptr;
    EXPECT_EQ(call("local_clipboard_text").error, "This computer's clipboard is not available");
    services.clipboard = []() -> Result<clipboard::ClipboardBackend*> { return fail("Cannot open display"); };
    EXPECT_EQ(call("local_clipboard_formats").error, "Cannot open display");
}

}  // namespace
}  // namespace velmora::desktop
