// The chat and Host installation requests: what the program running the
// session is told, who else in the session reads a chat line, and the
// refusals the dispatcher returns.

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "request_fixture.hpp"

namespace velmora::session::host::test {
namespace {

Command chat(std::string text) { return Command{Command::Chat{std::move(text)}}; }

class ChatRequests : public HostRequests {
protected:
    // Two further watchers: the requester's own link 7 and another, 8.
    void add_watchers() {
        auto [own_tx, own_rx] = async::channel<Packet>(8);
        auto [other_tx, other_rx] = async::channel<Packet>(8);
        s->watchers.add(WatcherLink{LinkId{7}, {}, std::move(own_tx)});
        s->watchers.add(WatcherLink{LinkId{8}, {}, std::move(other_tx)});
        own = std::move(own_rx);
        other = std::move(other_rx);
    }
    static std::vector<std::string> drain(async::Receiver<Packet>& queue) {
        std::vector<std::string> out;
        while (auto p = queue.try_receive()) out.push_back(text_of(*p));
        return out;
    }
    std::vector<std::string> told() {
        std::vector<std::string> out;
        while (auto e = events.try_receive()) out.push_back(json::to_text(*e));
        return out;
    }

    async::Receiver<Packet> own, other;
};

std::string line(std::string_view text) { return R"({"text":")" + std::string(text) + R"(","type":"chat"})"; }

TEST_F(ChatRequests, AWatchersLineReachesEveryoneButHimself) {
    add_watchers();
    ASSERT_TRUE(dispatch(chat("Hello"), watcher(kPermissionView)));
    EXPECT_EQ(told(), std::vector<std::string>{line("Bea: Hello")});
    EXPECT_EQ(viewer_texts(), std::vector<std::string>{line("Bea: Hello")});
    EXPECT_EQ(drain(other), std::vector<std::string>{line("Bea: Hello")});
    EXPECT_TRUE(drain(own).empty());
    EXPECT_TRUE(replies().empty());
    EXPECT_TRUE(audited.empty());
    EXPECT_TRUE(desktop->calls.empty());
}

TEST_F(ChatRequests, ThePrimaryViewersTextReachesThePcPlainAndTheWatchersWithHisName) {
    add_watchers();
    ASSERT_TRUE(dispatch(chat("Hi there"), primary(kPermissionView)));
    EXPECT_EQ(told(), std::vector<std::string>{line("Hi there")});
    EXPECT_EQ(drain(own), std::vector<std::string>{line("Ann: Hi there")});
    EXPECT_EQ(drain(other), std::vector<std::string>{line("Ann: Hi there")});
    EXPECT_TRUE(viewer_texts().empty());  // no echo
}

TEST_F(ChatRequests, TextsOutsideTheChatRulesAreRefusedAndGoNowhere) {
    const std::string smile = "\xF0\x9F\x98\x80";  // four bytes
    std::string smiles;
    for (int i = 0; i < 2000; ++i) smiles += smile;
    struct Case {
        std::string name;
        std::string text;
        bool passes;
    } cases[] = {
        {"2000 characters", std::string(2000, 'x'), true},
        {"8000 bytes", smiles, true},
        {"2001 characters", std::string(2001, 'x'), false},
        {"8001 bytes", smiles + "x", false},
        {"white space", " \t\n\u3000", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild();
        add_watchers();
        const Status done = dispatch(chat(c.text), watcher(kPermissionView));
        EXPECT_EQ(done.has_value(), c.passes);
        if (!c.passes) {
            EXPECT_EQ(done.error().message(), "Message must contain 1\u20132000 characters");
            EXPECT_TRUE(told().empty());
            EXPECT_TRUE(drain(other).empty());
            EXPECT_TRUE(viewer_texts().empty());
        } else {
            EXPECT_EQ(told().size(), 1u);
            EXPECT_EQ(drain(other).size(), 1u);
        }
    }
}

TEST_F(ChatRequests, AClosedEventChannelEndsTheChatBeforeAnyoneReadsIt) {
    add_watchers();
    events.reset();
    const Status done = dispatch(chat("Hello"), watcher(kPermissionView));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "The host event channel is closed");
    EXPECT_TRUE(viewer_texts().empty());
    EXPECT_TRUE(drain(other).empty());
}

TEST_F(ChatRequests, AFullEventChannelHoldsTheChatUntilThereIsRoom) {
    add_watchers();
    for (int i = 0; i < 32; ++i) ASSERT_EQ(s->events.try_send(json::Value(i)), async::Offer::queued);
    bool held = false;  // the chat still waited, and nobody had read it, when the program took an event
    const Status done = run([&]() -> asio::awaitable<Status> {
        RequestContext context = watcher(kPermissionView);
        FileAuditMemories memory;
        auto chatting = dispatch_request(chat("Hello"), context, *s, memory);
        // Named, as the closure must outlive the coroutine that uses its captures.
        auto take = [&]() -> asio::awaitable<void> {
            const auto ex = co_await asio::this_coro::executor;
            for (int turn = 0; turn < 5; ++turn) co_await asio::post(ex, asio::use_awaitable);
            held = events.size() == 32 && other.size() == 0 && viewer_texts().empty();
            auto first = co_await events.receive();
            (void)first;
        };
        auto taking = take();
        auto both = co_await (std::move(chatting) && std::move(taking));
        co_return both;
    }());
    ASSERT_TRUE(done);
    EXPECT_TRUE(held);
    EXPECT_EQ(told().back(), line("Bea: Hello"));
    EXPECT_EQ(drain(other), std::vector<std::string>{line("Bea: Hello")});
}

TEST_F(ChatRequests, ChatRefusalsByTheSessionsState) {
    RequestContext ended = watcher(kPermissionView);
    ended.access.ended = true;
    Status done = dispatch(chat("Hello"), ended);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "Session inactive");

    done = dispatch(chat("Hello"), watcher(0));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "Permission denied");

    // View alone needs no recording: a chat goes while the required recording has not started.
    RequestContext unrecorded = watcher(kPermissionView);
    unrecorded.access.recording_gate = std::make_shared<std::atomic<bool>>(false);
    EXPECT_TRUE(dispatch(chat("Hello"), unrecorded));
    EXPECT_EQ(told(), std::vector<std::string>{line("Bea: Hello")});
}

TEST_F(ChatRequests, InstallHostByPermissionAndTheHostsActions) {
    struct Case {
        std::string name;
        std::uint32_t permissions;
        std::vector<std::string> actions;
        bool recording_missing;
        std::string error;  // empty: asked
    } cases[] = {
        {"offered", kPermissionViewAndInput, {"sas", "installHost"}, false, ""},
        {"view only", kPermissionView, {"installHost"}, false, "Permission denied"},
        {"recording not running", kPermissionViewAndInput, {"installHost"}, true,
         "Your organisation records every session: control starts once the recording has"},
        {"installed", kAllPermissions, {"sas"}, false, "Host is already installed"},
        {"no actions", kAllPermissions, {}, false, "Host is already installed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild();
        desktop->actions = c.actions;
        RequestContext context = primary(c.permissions);
        if (c.recording_missing) context.access.recording_gate = std::make_shared<std::atomic<bool>>(false);
        const Status done = dispatch(Command{Command::InstallHost{}}, context);
        if (c.error.empty()) {
            EXPECT_TRUE(done);
            EXPECT_EQ(told(), std::vector<std::string>{R"({"type":"hostInstallRequested"})"});
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message(), c.error);
            EXPECT_TRUE(told().empty());
        }
        EXPECT_TRUE(viewer_texts().empty());
        EXPECT_TRUE(audited.empty());
        EXPECT_TRUE(desktop->calls.empty());
    }

    desktop->actions = {"installHost"};
    events.reset();
    const Status closed = dispatch(Command{Command::InstallHost{}}, primary(kAllPermissions));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "The host event channel is closed");
}

TEST_F(ChatRequests, AWatcherHearsWhyInstallHostFailedAndThePrimaryViewersSessionEnds) {
    desktop->actions = {};
    ASSERT_TRUE(serve({{Command{Command::InstallHost{}}, watcher(kAllPermissions)}}));
    EXPECT_EQ(replies(), std::vector<std::string>{R"({"message":"Host is already installed","type":"error"})"});

    rebuild();
    desktop->actions = {};
    const Status ended = serve({{Command{Command::InstallHost{}}, s->primary_context}});
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), "Host is already installed");
}

}  // namespace
}  // namespace velmora::session::host::test
