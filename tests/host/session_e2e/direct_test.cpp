// A whole session that moves off the relay, in a private network (the direct
// path refuses loopback addresses, so the server goes by its certificate's
// name): it starts on the relay, the Viewer offers the direct path and the
// Host accepts it, and then video, input and the session's end all go over
// the direct path while the relay carries none of the session's packets.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/transport/async.hpp"
// The fixture brings the X headers, whose macros would break what follows them.
#include "e2e_fixture.hpp"
#include "support/netns.hpp"

namespace velmora::e2e::test {
namespace {

class DirectSessionE2E : public SessionE2E {
protected:
    // The server in this thread's network (the test's thread is elsewhere), under its name.
    void start_server() {
        server_ = testing::start_devserver(testing::with_hooks());
        origin_ = testing::named_origin(*server_);
        env_.relay_cache = &cache_;
        env_.resolver = testing::named_resolver(*server_);
    }
    void start_direct_host(const std::string& session) {
        auto grant = testing::signed_grant(*server_, session, viewer_keys_.public_key, host_keys_.public_key,
                                           kViewAndControl, true);
        ASSERT_TRUE(grant) << grant.error().chain();
        host_ = std::make_unique<testing::HostOnThread>(
            testing::HostOnThread::Setup{origin_, display_, dir_.path() / "input-desktop", *grant, kViewAndControl,
                                         host_keys_, testing::named_resolver(*server_)});
        session_ = session;
    }
    asio::awaitable<Result<std::unique_ptr<TestViewer>>> join_named() {
        auto joining = TestViewer::join(origin_, session_, testing::viewer_headers(), viewer_keys_,
                                        host_keys_.public_key, env_);
        co_return co_await std::move(joining);
    }
    asio::awaitable<Result<std::string>> go_direct(TestViewer& v) {
        session::OfferOptions options;
        options.env = env_;
        auto offering = v.go_direct(origin_, options);
        co_return co_await std::move(offering);
    }
    // Moves the pointer to (x, y) of the client window; the events it saw.
    static asio::awaitable<std::vector<testing::ClientWindow::Event>> point(TestViewer& v,
                                                                             testing::ClientWindow& window, int x,
                                                                             int y) {
        auto moving = send(v, Command::Pointer{to_input(x, kWidth), to_input(y, kHeight), 0, false});
        auto moved = co_await std::move(moving);
        if (!moved) co_return std::vector<testing::ClientWindow::Event>{};
        auto arriving = arrived(window, 1);
        co_return co_await std::move(arriving);
    }
    // The window's next `count` events, waited for on the X connection while the runtime runs on:
    // the Viewer's path and its sends need it until the Host has the move. The bound only keeps a
    // lost move from hanging the test.
    static asio::awaitable<std::vector<testing::ClientWindow::Event>> arrived(testing::ClientWindow& window,
                                                                               std::size_t count) {
        using namespace asio::experimental::awaitable_operators;
        const auto ex = co_await asio::this_coro::executor;
        asio::posix::stream_descriptor x(ex, window.connection());
        struct Lent {
            asio::posix::stream_descriptor& x;
            ~Lent() { (void)x.release(); }  // the window's connection stays the window's
        } lent{x};
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::vector<testing::ClientWindow::Event> got;
        while (got.size() < count && std::chrono::steady_clock::now() < bound) {
            if (auto e = window.next_arrived()) {
                got.push_back(*e);
                continue;
            }
            asio::steady_timer limit(ex, bound);
            co_await (x.async_wait(asio::posix::stream_descriptor::wait_read, transport::use_tuple) ||
                      limit.async_wait(transport::use_tuple));
        }
        co_return got;
    }

    std::string origin_;
    transport::Environment env_;
};

bool lists(const json::Value& ready, std::string_view feature) {
    const json::Value* features = ready.find("features");
    if (features == nullptr || features->as_array() == nullptr) return false;
    for (const auto& f : *features->as_array())
        if (f.as_string() != nullptr && *f.as_string() == feature) return true;
    return false;
}

TEST_F(DirectSessionE2E, VideoInputAndTheEndGoOverTheDirectPathOnceTheSessionHasMoved) {
    testing::ClientWindow window(display_, 320, 240);
    testing::Painter painter(display_);
    ASSERT_TRUE(painter.ok());
    painter.open_window(400, 300, 120, 100);
    painter.window_rectangle(0, 0, 120, 100, 0xFF0000);
    auto session = [&] {
        start_server();
        before_ = holdings();
        start_direct_host("e2e-direct");
        struct Seen {
            std::string error;
            bool direct_feature = false;
            Result<std::string> offer = fail("not offered");
            bool sends_directly = false, receives_directly = false;
            std::vector<testing::ClientWindow::Event> first_move, second_move;
            std::optional<std::uint64_t> relayed_after_switch, relayed_later;
        } seen;
        runtime_->run([&]() -> asio::awaitable<bool> {
            auto joined = co_await join_named();
            if (!joined) {
                seen.error = "join: " + joined.error().chain();
                co_return false;
            }
            TestViewer& v = **joined;
            auto ready = co_await v.message("ready");
            if (!ready) {
                seen.error = "ready: " + ready.error().chain();
                co_return false;
            }
            seen.direct_feature = lists(*ready, "direct");
            auto asking = send(v, Command::VideoFormat{true});
            auto asked = co_await std::move(asking);
            if (!asked) {
                seen.error = "video: " + asked.error().chain();
                co_return false;
            }
            auto red = co_await shows(v, 450, 350, kRed);
            if (!red) {
                seen.error = "the relay's picture: " + red.error().message();
                co_return false;
            }

            auto offering = go_direct(v);
            seen.offer = co_await std::move(offering);
            // The Viewer's next packet follows its switch marker onto the direct path; the
            // Host's sending side follows once it has read that marker.
            auto first = point(v, window, 100, 50);
            seen.first_move = co_await std::move(first);
            painter.window_rectangle(0, 0, 120, 100, 0x00FF00);
            auto green = co_await shows(v, 450, 350, kGreen);
            if (!green) {
                seen.error = "the picture after the switch: " + green.error().message();
                co_return false;
            }
            seen.sends_directly = v.sends_directly();
            seen.receives_directly = v.receives_directly();
            seen.relayed_after_switch = server_->relayed_messages(session_);

            painter.window_rectangle(0, 0, 120, 100, 0xFF0000);
            auto red_again = co_await shows(v, 450, 350, kRed);
            if (!red_again) seen.error = "a later picture: " + red_again.error().message();
            auto second = point(v, window, 200, 120);
            seen.second_move = co_await std::move(second);
            seen.relayed_later = server_->relayed_messages(session_);
            co_await end_session(v);
            co_return true;
        }());
        const Status ended = host_end();
        ASSERT_EQ(seen.error, "");
        EXPECT_TRUE(seen.direct_feature);
        ASSERT_TRUE(seen.offer) << seen.offer.error().chain();
        EXPECT_EQ(*seen.offer, direct::kSameNetworkLabel);
        EXPECT_TRUE(seen.sends_directly);
        EXPECT_TRUE(seen.receives_directly);
        for (const auto* move : {&seen.first_move, &seen.second_move}) ASSERT_EQ(move->size(), 1u);
        EXPECT_EQ(seen.first_move[0].type, MotionNotify);
        EXPECT_EQ(std::pair(seen.first_move[0].x, seen.first_move[0].y), std::pair(100, 50));
        EXPECT_EQ(std::pair(seen.second_move[0].x, seen.second_move[0].y), std::pair(200, 120));
        // Pictures and a pointer move later, the relay has carried no further packet of the session.
        ASSERT_TRUE(seen.relayed_after_switch && seen.relayed_later);
        EXPECT_GT(*seen.relayed_after_switch, 0u);
        EXPECT_EQ(*seen.relayed_later, *seen.relayed_after_switch);
        EXPECT_TRUE(ended) << ended.error().chain();
        const auto audits = host_->audits();
        EXPECT_NE(std::find(audits.begin(), audits.end(),
                            "session.direct: The session moved off the relay onto a direct path: " +
                                std::string(direct::kSameNetworkLabel)),
                  audits.end())
            << ::testing::PrintToString(audits);
        host_.reset();
        expect_nothing_held();
    };
    VELMORA_IN_PRIVATE_NETWORK(session);
}

}  // namespace
}  // namespace velmora::e2e::test
