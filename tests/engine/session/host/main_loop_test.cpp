// The main loop: the first branch to finish ends the session, and a branch
// that loses the race does nothing more, whatever it was waiting for (the
// desktop, an audit, room in a queue). The local chat of the person at the PC
// reaches the Viewer and the watchers; a text that breaks the chat rules is
// dropped and the session goes on.

#include <boost/asio/steady_timer.hpp>

#include "engine/session/host/main_loop.hpp"
#include "session_harness.hpp"

namespace velmora::session::host::test {
namespace {

asio::awaitable<void> tick() {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await t.async_wait(transport::use_tuple);
}

class HostSessionMainLoop : public SessionHarness {
protected:
    // Stop, the receive loop without a writer (ViewerQueue keeps what is put in it), local chat.
    MainLoopBranches branches() {
        MainLoopBranches b = default_branches();
        b[BranchIndex::primary_viewer] = [](HostSession& session) { return primary_receive_loop(session); };
        b[BranchIndex::requests] = {};  // requests stay queued, for the tests to see
        return b;
    }
    // A branch that cancels the session once `ready` holds.
    Branch cancel_when(std::function<bool()> ready) {
        return [this, ready](HostSession& session) -> asio::awaitable<Status> {
            while (!ready()) co_await tick();
            cancel->cancel();
            co_return co_await wait_for_end(session);
        };
    }
    Status run_session(const MainLoopBranches& b) {
        auto op = run_main_loop(*s, b);
        return run(std::move(op));
    }
    std::vector<Packet> watcher_messages;
};

TEST_F(HostSessionMainLoop, AStopWhileTheDesktopInjectsEndsWithSuccessAndNothingAfterIt) {
    build(3);
    *s->privacy_owner.lock() = "session-1";
    desktop->hold = true;
    desktop->answers_when_dropped = true;
    // Were the injection to finish, this answer would make the session audit and notify.
    desktop->answer = [](const Command&, std::uint64_t) -> Result<json::Value> {
        json::Value v(json::Object{});
        v["privacyEnded"] = true;
        return v;
    };
    send(Command{Command::Key{65, true, 0, false}});
    MainLoopBranches b = branches();
    b[BranchIndex::clipboard_watch] = cancel_when([&] { return desktop->waiting == 1; });
    const Status ended = run_session(b);
    EXPECT_TRUE(ended) << ended.error().chain();
    EXPECT_EQ(desktop->calls.size(), 1u);
    EXPECT_TRUE(audited.empty());
    EXPECT_TRUE(viewer_texts().empty());
    EXPECT_TRUE(s->privacy_owner.lock()->has_value());
}

TEST_F(HostSessionMainLoop, AStopWhileTakingControlWaitsForItsAuditChangesNothing) {
    build(3);
    s->controlling->store(false);
    audit_answer = AuditAnswer::never;
    send(Command{Command::Control{true}});
    MainLoopBranches b = branches();
    b[BranchIndex::clipboard_watch] = cancel_when([&] { return !audited.empty(); });
    const Status ended = run_session(b);
    EXPECT_TRUE(ended) << ended.error().chain();
    // A late answer changes nothing either.
    for (auto& reply : unanswered) reply.send(true);
    runtime.io().poll();
    EXPECT_FALSE(s->controlling->load());
    EXPECT_EQ(audited.size(), 1u);
    EXPECT_TRUE(viewer_texts().empty());
}

TEST_F(HostSessionMainLoop, AStopWhileABusyReplyWaitsForRoomSendsNothing) {
    build(3);
    for (std::size_t i = 0; i < kViewerQueue; ++i) s->viewer_queue.try_send(Packet{2, '{', '}'});
    for (std::size_t i = 0; i <= kRequestQueue; ++i) send(Command{Command::ClipboardRead{}});
    MainLoopBranches b = branches();
    b[BranchIndex::clipboard_watch] = cancel_when([&] { return relay->from_viewer.size() == 0; });
    const Status ended = run_session(b);
    EXPECT_TRUE(ended) << ended.error().chain();
    EXPECT_EQ(s->viewer_queue_receiver.size(), kViewerQueue);
    EXPECT_EQ(s->requests_receiver.size(), kRequestQueue);
}

TEST_F(HostSessionMainLoop, LocalChatWithinTheRulesReachesEveryoneAndTheRestIsDropped) {
    auto [chat_tx, chat_rx] = async::channel<std::string>(16);
    build(1);
    s->local_chat.emplace(std::move(chat_rx));
    auto [messages_tx, messages_rx] = async::channel<Packet>(32);
    s->watchers.add(WatcherLink{LinkId{7}, {}, messages_tx, {}, false, std::nullopt});

    std::string longest;
    for (int i = 0; i < 2000; ++i) longest += "\xC3\xA9";   // 2000 characters, 4000 bytes
    std::string widest;
    for (int i = 0; i < 2000; ++i) widest += "\xF0\x9F\x98\x80";  // 2000 characters, 8000 bytes
    const std::vector<std::string> texts = {"Hello", longest + "a", widest, std::string(8001, 'a'), " \t ", longest};
    for (const std::string& t : texts) chat_tx.try_send(t);
    chat_tx.reset();  // the hub closes: the branch goes idle, the session goes on

    MainLoopBranches b = branches();
    b[BranchIndex::clipboard_watch] = cancel_when([&] { return s->local_chat == std::nullopt; });
    const Status ended = run_session(b);
    EXPECT_TRUE(ended) << ended.error().chain();
    const std::vector<std::string> expected = {
        R"({"text":"Hello","type":"chat"})",
        R"({"text":")" + widest + R"(","type":"chat"})",
        R"({"text":")" + longest + R"(","type":"chat"})",
    };
    EXPECT_EQ(viewer_texts(), expected);
    std::vector<std::string> watched;
    while (auto p = messages_rx.try_receive()) watched.push_back(text_of(*p));
    EXPECT_EQ(watched, expected);
}

TEST_F(HostSessionMainLoop, LocalChatAfterTheSessionExpiredEndsIt) {
    auto [chat_tx, chat_rx] = async::channel<std::string>(16);
    build(1);
    s->local_chat.emplace(std::move(chat_rx));
    clock.advance(std::chrono::seconds(kAccessLifetime));
    chat_tx.try_send("Hello");
    const Status ended = run_session(branches());
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), "Session inactive");
    EXPECT_TRUE(viewer_texts().empty());
}

TEST_F(HostSessionMainLoop, TheFirstBranchToFinishGivesTheResult) {
    build(1);
    MainLoopBranches b = branches();
    b[BranchIndex::recording_start] = [](HostSession&) -> asio::awaitable<Status> {
        co_return fail(std::string("No recording started"));
    };
    const Status ended = run_session(b);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), "No recording started");
}

TEST_F(HostSessionMainLoop, RepliesWaitForThePrimaryViewerAndAreOnlyOfferedToAWatcher) {
    build(1);
    auto [watcher_tx, watcher_rx] = async::channel<Packet>(1);
    watcher_tx.try_send(Packet{2});
    RequestContext watcher = s->primary_context;
    watcher.from_watcher = true;
    watcher.reply = watcher_tx;
    const Status r = runtime.run([&]() -> asio::awaitable<Status> {
        Packet lost{2, '{', '}'};
        auto offered = co_await send_to_viewer(watcher, lost);
        if (!offered) co_return offered;
        s->viewer_queue_receiver.reset();
        Packet reply{2, '{', '}'};
        co_return co_await send_to_viewer(s->primary_context, reply);
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Viewer disconnected");
    EXPECT_EQ(watcher_rx.size(), 1u);
}

}  // namespace
}  // namespace velmora::session::host::test
