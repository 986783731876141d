// The chat window and the chat commands: which window may reach which conversation, where a new
// chat window goes, and the commands against the real hub on scripted windows.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "desktop/chat/chat_window.hpp"
#include "desktop/commands/call_and_wait.hpp"
#include "desktop/commands/chat_commands.hpp"
#include "support/process.hpp"
#include "tests/desktop/windows/scripted_windows.hpp"

namespace velmora::desktop {
namespace {

const std::string kA = "0123456789abcdef0123456789abcdef";
const std::string kB = "fedcba9876543210fedcba9876543210";
const std::string kUpper = "0123456789ABCDEF0123456789ABCDEF";

TEST(ConversationWindow, OnlyTheSessionsOwnWindowsReachItsConversation) {
    struct Case {
        std::string window, id;
        bool allowed;
    };
    const Case cases[] = {
        {"main", kA, true},
        {"main", kB, true},
        {"chat-" + kA, kA, true},
        {"chat-" + kB, kA, false},
        {"session-" + kA, kA, true},
        {"session-" + kA, kB, false},
        {"session-" + kA + "-screen-3", kA, true},
        {"session-" + kB + "-screen-3", kA, false},
        {"main", kA.substr(1), false},         // 31 digits
        {"main", kA + "0", false},             // 33 digits
        {"chat-" + kA.substr(1), kA.substr(1), false},
        {"main", "0123456789abcdef0123456789abcdeg", false},
        {"chat-" + kUpper, kUpper, true},
        {"chat-" + kA, kUpper, false},          // the label matches byte for byte
        {"chat-", kA, false},
        {"Main", kA, false},
    };
    for (const Case& c : cases) {
        const Status s = chat::check_conversation_window(c.window, c.id);
        EXPECT_EQ(s.has_value(), c.allowed) << c.window << " for " << c.id;
        if (!s) {
            EXPECT_EQ(s.error().message(), "Conversation belongs to a different window");
        }
    }
}

TEST(ChatWindowPlacement, SixteenPixelsInFromTheWorkAreasBottomRightCorner) {
    struct Case {
        ScreenRect work;
        int w, h;
        Position expected;
    };
    const Case cases[] = {
        {{0, 0, 1920, 1040}, 356, 479, {1548, 545}},
        {{1920, 40, 1280, 984}, 356, 479, {2828, 529}},
        {{0, 0, 371, 1040}, 356, 479, {0, 545}},     // narrower than the window and its margin
        {{0, 0, 372, 1040}, 356, 479, {0, 545}},     // exactly the window and its margin
        {{10, 20, 300, 200}, 356, 479, {10, 20}},
        {{-1280, -200, 1280, 1024}, 340, 440, {-356, 368}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chat::chat_window_position(c.work, c.w, c.h), c.expected)
            << c.work.x << "," << c.work.y << " " << c.work.width << "x" << c.work.height;
    }
}

class ChatWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        windows_.monitor_list = {MonitorInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1}};
        windows_.new_outer = std::pair{356, 479};
    }
    scripted::ScriptedWindows windows_;
};

TEST_F(ChatWindowTest, ANewChatWindowIsBuiltPlacedAndShownWithoutTheFocusWhenNotAsked) {
    ASSERT_TRUE(chat::open_chat_window(windows_, kUpper, false));
    const std::string label = "chat-" + kUpper;
    const scripted::ScriptedWindow* w = windows_.find(label);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->query, "chat=" + kUpper);
    EXPECT_EQ(w->title, "Velmora — Support chat");
    EXPECT_EQ(w->size, (popout::LogicalSize{340, 440}));
    EXPECT_EQ(w->min_size, (popout::LogicalSize{280, 300}));
    EXPECT_FALSE(w->focus_at_creation);
    EXPECT_EQ(windows_.done_to(label), (std::vector<std::string>{"position 1548,545", "show"}));
    EXPECT_TRUE(windows_.focused.empty());
}

TEST_F(ChatWindowTest, AWindowNotFramedYetIsPlacedForItsSizeAndAgainOnceFramed) {
    // A window manager frames the window as it maps it: until then GTK says 1 × 1, or the size
    // asked without the decorations (as openbox's first answer was).
    for (const auto& before : {std::pair{1, 1}, std::pair{340, 440}}) {
        scripted::ScriptedWindows windows;
        windows.monitor_list = {MonitorInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1}};
        windows.new_outer = before;
        ASSERT_TRUE(chat::open_chat_window(windows, kA, false));
        const std::string label = "chat-" + kA;
        EXPECT_EQ(windows.done_to(label), (std::vector<std::string>{"position 1564,584", "show"}));
        ASSERT_EQ(windows.waits.size(), 1u);
        EXPECT_EQ(windows.waits[0].first, chat::kFrameRecheck);
        // Not framed yet at the next look: nothing moves, and it is looked at again.
        windows.run_waits();
        ASSERT_EQ(windows.waits.size(), 1u);
        // Framed with its decorations: its corner again, and no further look.
        windows.find(label)->outer = std::pair{356, 479};
        windows.run_waits();
        EXPECT_EQ(windows.done_to(label), (std::vector<std::string>{"position 1564,584", "show", "position 1548,545"}))
            << before.first << "x" << before.second;
        EXPECT_TRUE(windows.waits.empty());
    }
}

TEST_F(ChatWindowTest, WithoutAWindowManagerTheLooksEndAndTheWindowStays) {
    windows_.new_outer = std::pair{340, 440};
    ASSERT_TRUE(chat::open_chat_window(windows_, kA, false));
    const std::string label = "chat-" + kA;
    int looks = 0;
    for (; !windows_.waits.empty(); ++looks) windows_.run_waits();
    EXPECT_EQ(looks, chat::kFrameRechecks);
    EXPECT_EQ(windows_.done_to(label), (std::vector<std::string>{"position 1564,584", "show"}));
}

TEST_F(ChatWindowTest, AnOpenChatWindowIsOnlyShownOrFocusedAgain) {
    ASSERT_TRUE(chat::open_chat_window(windows_, kA, true));
    const std::string label = "chat-" + kA;
    EXPECT_TRUE(windows_.find(label)->focus_at_creation);
    EXPECT_EQ(windows_.focused, (std::vector<std::string>{label}));
    windows_.find(label)->position = Position{5, 6};
    ASSERT_TRUE(chat::open_chat_window(windows_, kA, false));
    ASSERT_TRUE(chat::open_chat_window(windows_, kA, true));
    EXPECT_EQ(windows_.open, (std::vector<std::string>{label}));
    EXPECT_EQ(windows_.done_to(label), (std::vector<std::string>{"position 1548,545", "show", "show", "show"}));
    EXPECT_EQ(windows_.find(label)->position, (Position{5, 6}));
    EXPECT_EQ(windows_.focused, (std::vector<std::string>{label, label}));
}

TEST_F(ChatWindowTest, AWindowWithoutAMonitorOrASizeStaysWhereTheWindowSystemPutIt) {
    windows_.new_outer.reset();
    ASSERT_TRUE(chat::open_chat_window(windows_, kA, false));
    windows_.monitor_list.clear();
    windows_.new_outer = std::pair{356, 479};
    ASSERT_TRUE(chat::open_chat_window(windows_, kB, false));
    EXPECT_EQ(windows_.done_to("chat-" + kA), (std::vector<std::string>{"show"}));
    EXPECT_EQ(windows_.done_to("chat-" + kB), (std::vector<std::string>{"show"}));
}

TEST_F(ChatWindowTest, ABadIdOrAWindowThatCannotBeBuiltFails) {
    for (const std::string& id : {kA.substr(1), kA + "0", std::string()}) {
        auto opened = chat::open_chat_window(windows_, id, true);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), "Invalid session");
    }
    windows_.open_fails = "Failed to create window";
    auto opened = chat::open_chat_window(windows_, kA, true);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "Failed to create window");
    EXPECT_TRUE(windows_.open.empty());
}

class ChatCommandsTest : public ChatWindowTest {
protected:
    void SetUp() override {
        ChatWindowTest::SetUp();
        windows_.add("main");
        services_.hub = std::make_shared<velmora::chat::Hub>();
        install_chat_commands(dispatcher_, services_, windows_);
    }
    void TearDown() override { pool_.join(); }

    Reply call(std::string command, json::Value args, std::string window = "main") {
        return test::call_and_wait(dispatcher_, std::move(command), std::move(args), std::move(window));
    }
    static std::string error_of(const Reply& r) { return r.kind == Reply::Kind::error ? r.error : "(no error)"; }

    boost::asio::thread_pool pool_{1};
    chat::ChatServices services_;
    Dispatcher dispatcher_{[this](std::function<void()> f) { boost::asio::post(pool_, std::move(f)); }};
};

TEST_F(ChatCommandsTest, OpenChatComesFromAWindowOfTheSessionAndNeedsItsConversation) {
    auto outgoing = services_.hub->open(kA, "Client");
    EXPECT_EQ(error_of(call("open_chat", json::Object{{"id", kA}}, "session-" + kB)), "Open chat from the support window");
    EXPECT_EQ(error_of(call("open_chat", json::Object{{"id", kB}})), "This support conversation is no longer available");
    EXPECT_FALSE(windows_.has_window("chat-" + kB));

    // Focus is taken unless the call says otherwise.
    Reply opened = call("open_chat", json::Object{{"id", kA}, {"focus", nullptr}}, "session-" + kA);
    ASSERT_EQ(opened.kind, Reply::Kind::json) << opened.error;
    EXPECT_EQ(opened.value, json::Value(nullptr));
    EXPECT_EQ(windows_.focused, (std::vector<std::string>{"chat-" + kA}));
    ASSERT_EQ(call("open_chat", json::Object{{"id", kA}, {"focus", false}}).kind, Reply::Kind::json);
    EXPECT_EQ(windows_.focused.size(), 1u);
    EXPECT_EQ(windows_.open, (std::vector<std::string>{"main", "chat-" + kA}));
}

TEST_F(ChatCommandsTest, TheChatWindowReadsAndWritesItsOwnConversationOnly) {
    auto outgoing = services_.hub->open(kA, "Client");
    ASSERT_TRUE(services_.hub->receive(kA, "Hello?"));
    EXPECT_EQ(error_of(call("chat_send", json::Object{{"id", kA}, {"text", "hi"}}, "chat-" + kB)),
              "Conversation belongs to a different window");
    EXPECT_EQ(error_of(call("chat_snapshot", json::Object{{"id", kA}}, "chat-" + kB)),
              "Conversation belongs to a different window");
    for (const std::string& window : {std::string("main"), "chat-" + kA.substr(1)}) {
        EXPECT_EQ(error_of(call("chat_snapshot", json::Object{{"id", kA.substr(1)}}, window)),
                  "Conversation belongs to a different window");
    }
    ASSERT_EQ(call("chat_send", json::Object{{"id", kA}, {"text", "On my way"}}, "chat-" + kA).kind, Reply::Kind::json);
    EXPECT_EQ(outgoing.try_receive(), std::optional<std::string>("On my way"));
    Reply snapshot = call("chat_snapshot", json::Object{{"id", kA}}, "chat-" + kA);
    ASSERT_EQ(snapshot.kind, Reply::Kind::json) << snapshot.error;
    EXPECT_EQ(json::to_text(snapshot.value),
              R"({"active":true,"messages":[{"local":false,"sequence":1,"text":"Hello?"},)"
              R"({"local":true,"sequence":2,"text":"On my way"}],"peer":"Client","sessionId":")" + kA + R"("})");
}

TEST_F(ChatCommandsTest, AMessageHoldsOneTo2000CharactersIn8000BytesAtMost) {
    auto outgoing = services_.hub->open(kA, "Client");
    std::string emoji4;  // 2000 characters of four bytes: 8000 bytes
    for (int i = 0; i < 2000; ++i) emoji4 += "\xF0\x9F\x98\x80";
    struct Case {
        std::string text;
        bool sent;
    };
    const Case cases[] = {
        {std::string(2000, 'a'), true},
        {std::string(2001, 'a'), false},
        {emoji4, true},
        {emoji4 + "a", false},  // 8001 bytes
        {"   \t\n ", false},
        {"", false},
    };
    std::size_t sent = 0;
    for (const Case& c : cases) {
        Reply r = call("chat_send", json::Object{{"id", kA}, {"text", c.text}});
        if (c.sent) {
            EXPECT_EQ(r.kind, Reply::Kind::json) << c.text.size() << ": " << r.error;
            ++sent;
        } else {
            EXPECT_EQ(error_of(r), "Message must contain 1–2000 characters") << c.text.size();
        }
    }
    // A refused text is recorded nowhere.
    EXPECT_EQ(services_.hub->snapshot(kA)->messages.size(), sent);
}

TEST_F(ChatCommandsTest, AnEndedConversationStaysReadableAndTakesNoMore) {
    auto outgoing = services_.hub->open(kA, "Client");
    ASSERT_TRUE(services_.hub->receive(kA, "Thanks"));
    services_.hub->close(kA);
    Reply snapshot = call("chat_snapshot", json::Object{{"id", kA}});
    ASSERT_EQ(snapshot.kind, Reply::Kind::json) << snapshot.error;
    EXPECT_EQ(*snapshot.value.find("active"), json::Value(false));
    EXPECT_EQ(snapshot.value.find("messages")->as_array()->size(), 1u);
    EXPECT_EQ(error_of(call("chat_send", json::Object{{"id", kA}, {"text", "bye"}})), "Session ended");
}

TEST_F(ChatCommandsTest, TheInstalledHostsConversationsAreAskedOfItsStatusPipe) {
    services_.mode = runtime::LaunchMode::installed_host;
    ::velmora::test::TempDir pipes;
    services_.status_pipe = [folder = pipes.path()] {
        status::ClientSetup setup;
        setup.folder = folder;
        return setup;
    };
    auto outgoing = services_.hub->open(kA, "Client");
    // No Host serves the pipe here: its client's text, and the hub of this process is not asked.
    const std::string missing = error_of(call("chat_snapshot", json::Object{{"id", kA}}));
    EXPECT_NE(missing.find("VelmoraHostStatus"), std::string::npos) << missing;
    EXPECT_EQ(error_of(call("chat_send", json::Object{{"id", kA}, {"text", "hi"}})), missing);
    // The window check still comes first.
    EXPECT_EQ(error_of(call("chat_send", json::Object{{"id", kA}, {"text", "hi"}}, "chat-" + kB)),
              "Conversation belongs to a different window");
    EXPECT_EQ(error_of(call("open_chat", json::Object{{"id", kA}})), missing);
    EXPECT_FALSE(windows_.has_window("chat-" + kA));
    EXPECT_FALSE(outgoing.try_receive());
}

TEST_F(ChatCommandsTest, ThePCsTextOpensTheChatWindowWithoutTheFocus) {
    auto show = chat::chat_window_opener(windows_);
    show(kA);
    show(kA);
    EXPECT_EQ(windows_.open, (std::vector<std::string>{"main", "chat-" + kA}));
    EXPECT_FALSE(windows_.find("chat-" + kA)->focus_at_creation);
    EXPECT_TRUE(windows_.focused.empty());
}

}  // namespace
}  // namespace velmora::desktop
