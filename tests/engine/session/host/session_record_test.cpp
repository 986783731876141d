// The state a session starts with, and the participants announcement that
// everybody gets after each change: watchers and the primary Viewer are only
// offered it, the Host's own front end gets it always.

#include "engine/session/host/announce.hpp"
#include "session_harness.hpp"

namespace velmora::session::host::test {
namespace {

class HostSessionRecord : public SessionHarness {};

TEST_F(HostSessionRecord, ThePrimaryViewerIsListedControllingWithACleanShortName) {
    // The tab is removed, not replaced, and the result is cut to 80 characters: "AnnExample "
    // takes 11, which leaves 69 of the 100 x's. The name must be set before build(), which reads
    // the grant.
    grant.technician_name = "Ann\tExample " + std::string(100, 'x');
    build(3);
    const std::string clean = ("AnnExample " + std::string(100, 'x')).substr(0, 80);
    EXPECT_EQ(s->primary_name, clean);
    EXPECT_EQ(s->participants.list(), (std::vector<Participant>{{"session-1", clean, true, true}}));
    EXPECT_TRUE(s->controlling->load());
    EXPECT_EQ(s->primary_context.name, clean);
    EXPECT_FALSE(s->primary_context.from_watcher);
    // A grant without a recording requirement never holds control back for it.
    EXPECT_EQ(s->access.recording_gate, nullptr);
    EXPECT_TRUE(s->access.check(3, clock));
}

TEST_F(HostSessionRecord, AnAnnouncementReachesEveryoneAndAFullWatcherMissesItButStaysListed) {
    build(3);
    auto [full_tx, full_rx] = async::channel<Packet>(1);
    // Fills the only place in this watcher's queue, so the announcement finds no room there.
    full_tx.try_send(Packet{2});
    auto [open_tx, open_rx] = async::channel<Packet>(8);
    s->watchers.add(WatcherLink{LinkId{1}, {}, full_tx, {}, false, std::nullopt});
    s->watchers.add(WatcherLink{LinkId{2}, {}, open_tx, {}, false, std::nullopt});
    // Watcher links and participants are separate lists: two links are added but only "watcher-2"
    // joins, so the text names one watcher.
    s->participants.join("watcher-2", "Bob", false, false);
    run([&]() -> asio::awaitable<Status> {
        co_await announce_participants(*s);
        co_return Status{};
    }());
    const std::string text =
        R"({"participants":[{"controlling":true,"id":"session-1","name":"Ann","primary":true},)"
        R"({"controlling":false,"id":"watcher-2","name":"Bob","primary":false}],"type":"participants"})";
    EXPECT_EQ(viewer_texts(), std::vector<std::string>{text});
    ASSERT_EQ(open_rx.size(), 1u);
    EXPECT_EQ(text_of(*open_rx.try_receive()), text);
    // Still the one packet put in above: the announcement was dropped for this watcher, neither
    // waited for nor replacing what was queued.
    EXPECT_EQ(full_rx.size(), 1u);
    EXPECT_EQ(s->watchers.count(), 2u);
    auto event = events.try_receive();
    ASSERT_TRUE(event);
    EXPECT_EQ(json::to_text(*event), text);
}

TEST_F(HostSessionRecord, WhenTheSessionGoesAWaitingSenderSeesItsQueueClosed) {
    build(3);
    // Fills the queue to its limit, so that the send below has to wait instead of finishing at
    // once.
    for (std::size_t i = 0; i < kViewerQueue; ++i) s->viewer_queue.try_send(Packet{2});
    // A sender of its own, because `s` and the sender inside it are gone before the wait ends.
    async::Sender<Packet> writer = s->viewer_queue;
    const bool sent = runtime.run([&]() -> asio::awaitable<bool> {
        auto sending = writer.send(Packet{2});
        auto drop = [&]() -> asio::awaitable<bool> {
            s.reset();
            co_return true;
        };
        auto dropping = drop();
        auto both = co_await (std::move(sending) && std::move(dropping));
        // The first result is the send's: false means it was woken by the closed queue and its
        // packet was not taken.
        co_return std::get<0>(both);
    }());
    EXPECT_FALSE(sent);
}

}  // namespace
}  // namespace velmora::session::host::test
