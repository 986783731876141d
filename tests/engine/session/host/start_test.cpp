// A Host session started over the development server's relay against a test
// Viewer made of the engine's own parts: the Noise initiator pinning the
// Host's key, the command writer and the packet reader. The caller's side
// answers the start acknowledgement and the audit sink as the desktop
// program does. Every way the start can end is checked, and a session that
// starts sends "ready", obeys input through the gate and ends cleanly.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/json/json.hpp"
#include "engine/session/host/start.hpp"
#include "engine/transport/handshake.hpp"
#include "engine/transport/relay.hpp"
#include "engine/transport/relay_origin.hpp"
#include "engine/transport/static_keys.hpp"
#include "fake_desktop.hpp"
#include "support/async.hpp"
#include "support/devserver.hpp"

namespace velmora::session::host::test {
namespace {

using namespace asio::experimental::awaitable_operators;

using transport::test::new_keys;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(transport::use_tuple);
}

enum class Ack { answer, never, drop, cancel };

// What the Viewer saw.
struct ViewerLog {
    std::optional<std::string> error;  // where its own steps failed
    std::vector<std::string> texts;    // the Host's JSON messages, in order
    bool got_anything = false;
};

class HostSessionStart : public ::testing::Test {
protected:
    HostSessionStart() {
        grant.tenant_id = std::string(testing::kTenantId);
        grant.host_id = std::string(testing::kHostId);
        grant.session_id = "start-session-1";
        grant.technician_name = "Ann Example";
        grant.viewer_key = viewer_keys.public_key;
        grant.expires_at = now + 3600;
        auto [ack_tx, ack_rx] = direct::one_shot<StartAck>(ex());
        ack.emplace(std::move(ack_tx));
        ack_receiver.emplace(std::move(ack_rx));
        auto [events_tx, events_rx] = async::channel<json::Value>(32);
        events_sender = std::move(events_tx);
        events = std::move(events_rx);
        auto [audit_tx, audit_rx] = async::channel<AuditRequest>(16);
        audit_sender = std::move(audit_tx);
        audits = std::move(audit_rx);
        cancel.emplace(ex());
        options.clock = &clock;
        options.env.relay_cache = &cache;  // an address server is its own relay
        options.timeouts.start_ack = std::chrono::milliseconds(300);
    }

    asio::any_io_executor ex() { return runtime.io().get_executor(); }
    transport::Environment env() {
        transport::Environment e;
        e.relay_cache = &cache;
        return e;
    }

    HostSessionArgs args(std::uint32_t permissions) {
        HostSessionArgs a;
        a.desktop = desktop;
        a.server = server->origin();
        a.tenant_id = grant.tenant_id;
        a.host_id = grant.host_id;
        a.host_secret = SecretBytes(testing::kHostSecret);
        a.host_key = std::make_shared<const transport::StaticKeyPair>(host_keys);
        a.grant = &grant;
        a.permissions = permissions;
        a.pause = std::make_shared<PauseState>(ex(), false);
        a.events = std::move(events_sender);
        a.audit = std::move(audit_sender);
        a.cancel = cancel;
        a.start_ack = std::move(*ack_receiver);
        return a;
    }

    // The caller: acknowledges the start once "active" arrives, answers every audit.
    asio::awaitable<void> caller() {
        auto answering = answer_audits();
        auto eventing = handle_events();
        co_await (std::move(answering) && std::move(eventing));
    }
    asio::awaitable<void> handle_events() {
        for (;;) {
            auto event = co_await events.receive();
            if (!event) co_return;
            event_texts.push_back(json::to_text(*event));
            const json::Value* type = event->find("type");
            if (type == nullptr || *type->as_string() != "active") continue;
            switch (ack_mode) {
                case Ack::answer: ack->send(StartAck{}); break;
                case Ack::never: break;
                case Ack::drop: ack.reset(); break;
                case Ack::cancel: cancel->cancel(); break;
            }
        }
    }
    asio::awaitable<void> answer_audits() {
        for (;;) {
            auto request = co_await audits.receive();
            if (!request) co_return;
            audited.push_back(request->name + ": " + request->detail);
            request->reply.send(true);
        }
    }

    // The Viewer: joins, shakes hands, reads "ready", sends `commands` one by
    // one (after each, reads `answers[i]` messages of the Host), then reads
    // until the Host goes, or leaves at once unless it stays.
    asio::awaitable<void> viewer(std::vector<std::string> commands, std::vector<std::size_t> answers,
                                 std::chrono::milliseconds before_handshake = {}, bool stay = true) {
        std::string origin = server->origin(), session = grant.session_id;
        transport::Headers headers = testing::viewer_headers();
        transport::Environment environment = env();
        auto connecting = transport::connect_relay(origin, session, std::move(headers), environment);
        auto connected = co_await std::move(connecting);
        if (!connected) {
            log.error = connected.error().message();
            co_return;
        }
        if (before_handshake.count() > 0) {
            co_await sleep_for(before_handshake);
            if (on_viewer_pause) on_viewer_pause();
        }
        auto shaking = transport::noise_handshake(*connected, true, viewer_keys, host_keys.public_key,
                                                  transport::session_prologue(grant.session_id), environment);
        auto channel = co_await std::move(shaking);
        if (!channel) {
            log.error = channel.error().message();
            co_return;
        }
        auto read_one = [&]() -> asio::awaitable<bool> {
            auto message = co_await transport::read_packet(*connected);
            if (!message) co_return false;
            auto plain = channel->decrypt(std::move(*message));
            if (!plain) co_return false;
            log.got_anything = true;
            log.texts.emplace_back(plain->begin() + 1, plain->end());
            co_return true;
        };
        bool reading = co_await read_one();
        if (!reading) co_return;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const std::string& text = commands[i];
            auto message = channel->encrypt(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            if (!message) co_return;
            auto written = co_await transport::write_packet(*connected, *message);
            if (!written) co_return;
            for (std::size_t n = 0; n < answers[i]; ++n) {
                reading = co_await read_one();
                if (!reading) co_return;
            }
        }
        while (reading && stay) reading = co_await read_one();
    }

    // A Viewer that joins and waits for the Host's first message, which should never come.
    asio::awaitable<void> silent_viewer(std::chrono::milliseconds then_cancel, bool cancels = true) {
        std::string origin = server->origin(), session = grant.session_id;
        transport::Headers headers = testing::viewer_headers();
        transport::Environment environment = env();
        auto connecting = transport::connect_relay(origin, session, std::move(headers), environment);
        auto connected = co_await std::move(connecting);
        if (!connected) co_return;
        co_await sleep_for(then_cancel);
        if (cancels) cancel->cancel();
        auto reading = transport::read_packet(*connected);
        auto next = co_await transport::with_timeout(std::move(reading), std::chrono::milliseconds(500));
        log.got_anything = next.has_value() && next->has_value();
    }

    Status run_host(HostSessionArgs a) {
        return runtime.run([&]() -> asio::awaitable<Status> {
            auto running = run_host_session(std::move(a), options);
            auto calling = caller();
            auto r = co_await (std::move(running) && std::move(calling));
            co_return r;
        }());
    }
    Status run_with_viewer(HostSessionArgs a, asio::awaitable<void> viewer_side) {
        return runtime.run([&]() -> asio::awaitable<Status> {
            auto running = run_host_session(std::move(a), options);
            auto calling = caller();
            auto r = co_await (std::move(running) && std::move(calling) && std::move(viewer_side));
            co_return r;
        }());
    }

    testing::Runtime runtime;
    std::unique_ptr<devserver::DevServer> server = testing::start_devserver();
    transport::RelayOriginCache cache;
    transport::StaticKeyPair viewer_keys = new_keys(), host_keys = new_keys();
    const std::uint64_t now = 1'800'000'000;
    ManualClock clock{std::chrono::system_clock::time_point{std::chrono::seconds(now)}};
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>(runtime.io().get_executor());
    security::Grant grant;
    HostRunOptions options;
    std::optional<direct::OneShotSender<StartAck>> ack;
    std::optional<direct::OneShotReceiver<StartAck>> ack_receiver;
    async::Sender<json::Value> events_sender;
    async::Receiver<json::Value> events;
    AuditSink audit_sender;
    async::Receiver<AuditRequest> audits;
    std::optional<CancelToken> cancel;
    Ack ack_mode = Ack::answer;
    std::vector<std::string> event_texts, audited;
    ViewerLog log;
    std::function<void()> on_viewer_pause;
};

TEST_F(HostSessionStart, ASessionSendsReadyObeysInputThroughTheGateAndEndsCleanly) {
    const std::vector<std::string> commands = {
        R"({"type":"key","code":65,"down":true})",
        R"({"type":"control","on":false})",
        R"({"type":"key","code":66,"down":true})",
        R"({"type":"end"})",
    };
    const Status ended = run_with_viewer(args(3), viewer(commands, {0, 2, 0, 0}));
    ASSERT_TRUE(ended) << ended.error().chain();
    ASSERT_FALSE(log.error) << *log.error;
    ASSERT_EQ(log.texts.size(), 3u);
    EXPECT_EQ(log.texts[0],
              R"({"controlling":true,"encoder":"DXGI or GDI / H.264 or JPEG","features":["video2","cursor","keyScan",)"
              R"("text","hwheel","xbutton","tools","screens2","recording","clipboardFiles","control","recordingProgress",)"
              R"("annotate","resolution","layoutAck","clipboardFolders","clipboardFormats"],"fileBrowser":true,)"
              R"("fileTransfer":{"binary":true,"binaryChunk":57344,"chunk":43008,"discard":true,"poll":true,"version":2,)"
              R"("window":16},"hostActions":["installHost"],"permissions":3,"screens":[{"height":1080,"name":"Screen 1",)"
              R"("width":1920,"x":0,"y":0}],"tools":["printTestPage","flushDns","clearTemp","deviceManager","services",)"
              R"("eventViewer","taskManager","programsAndFeatures","printers","systemInformation","networkConnections",)"
              R"("commandPrompt","powerShell"],"transport":"TLS relay + Noise","type":"ready",)"
              R"("videoCodecs":["jpeg","h264"]})");
    EXPECT_EQ(log.texts[1], R"({"controlling":false,"permissions":1,"type":"controlState"})");
    EXPECT_EQ(log.texts[2],
              R"({"participants":[{"controlling":false,"id":"start-session-1","name":"Ann Example","primary":true}],)"
              R"("type":"participants"})");
    // The key while controlling reached the PC; the one after control was given up did not.
    // The release of the held key came between them.
    ASSERT_EQ(desktop->calls.size(), 2u);
    EXPECT_EQ(std::get<Command::Key>(desktop->calls[0].command), (Command::Key{65, true, 0, false}));
    EXPECT_EQ(std::get<Command::Key>(desktop->calls[1].command), (Command::Key{65, false, 0, false}));
    EXPECT_EQ(desktop->release_calls, 1);
    EXPECT_EQ(event_texts.front(), R"({"sessionId":"start-session-1","type":"active"})");
    EXPECT_EQ(audited, std::vector<std::string>{"session.control_released: Ann Example is view only"});
    EXPECT_EQ(server->stats().relay_openings, 2u);
}

TEST_F(HostSessionStart, AReleaseErrorIsTheResultOfASessionThatEndedWell) {
    desktop->release_result = fail(std::string("Input worker stopped"));
    Status ended = run_with_viewer(args(3), viewer({R"({"type":"end"})"}, {0}));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), "Input worker stopped");
}

TEST_F(HostSessionStart, AViewerThatLeavesEndsTheSessionWithItsLossEvenWhenTheReleaseFails) {
    desktop->release_result = fail(std::string("Input worker stopped"));
    const Status ended = run_with_viewer(args(3), viewer({}, {}, {}, false));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), "Viewer disconnected");
    EXPECT_EQ(desktop->release_calls, 1);
}

TEST_F(HostSessionStart, AGrantThatExpiresThisSecondIsRefusedBeforeAnythingIsAsked) {
    grant.expires_at = now;
    const Status ended = run_host(args(3));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), kExpiredWaitingForConsent);
    EXPECT_TRUE(desktop->queried.empty());
    EXPECT_EQ(server->stats().relay_openings, 0u);
    EXPECT_TRUE(event_texts.empty());
}

TEST_F(HostSessionStart, ADesktopWithoutScreensFailsBeforeTheRelaySeesTheHost) {
    desktop->screen_list.clear();
    const Status ended = run_host(args(3));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), kNoDisplays);
    EXPECT_EQ(server->stats().relay_openings, 0u);
}

TEST_F(HostSessionStart, AGrantThatExpiresDuringTheHandshakeIsRefusedAfterIt) {
    grant.expires_at = now + 1;
    on_viewer_pause = [&] { clock.advance(std::chrono::seconds(1)); };
    const Status ended = run_with_viewer(args(3), viewer({}, {}, std::chrono::milliseconds(200)));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), kExpiredDuringHandshake);
    EXPECT_TRUE(event_texts.empty());
    EXPECT_FALSE(log.got_anything);
}

TEST_F(HostSessionStart, AViewerWithAnotherKeyNeverReachesReady) {
    grant.viewer_key = new_keys().public_key;
    const Status ended = run_with_viewer(args(3), viewer({}, {}));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), transport::kViewerKeyMismatch);
    EXPECT_FALSE(log.got_anything);
    EXPECT_TRUE(event_texts.empty());
}

TEST_F(HostSessionStart, AnAcknowledgementThatNeverComesEndsTheStartAfterActive) {
    ack_mode = Ack::never;
    const Status ended = run_with_viewer(args(3), viewer({}, {}));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), transport::kDeadlineElapsed);
    EXPECT_EQ(event_texts, std::vector<std::string>{R"({"sessionId":"start-session-1","type":"active"})"});
    EXPECT_FALSE(log.got_anything);
}

TEST_F(HostSessionStart, ADroppedAcknowledgementEndsTheStart) {
    ack_mode = Ack::drop;
    const Status ended = run_with_viewer(args(3), viewer({}, {}));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), kStartAckDropped);
    EXPECT_FALSE(log.got_anything);
}

TEST_F(HostSessionStart, CancellingWhileTheAcknowledgementIsAwaitedEndsWithSuccessAndNothingSent) {
    ack_mode = Ack::cancel;
    const Status ended = run_with_viewer(args(3), viewer({}, {}));
    EXPECT_TRUE(ended) << ended.error().chain();
    EXPECT_FALSE(log.got_anything);
    EXPECT_EQ(desktop->release_calls, 0);
}

TEST_F(HostSessionStart, CancellingDuringTheHandshakeEndsWithSuccessAndNothingSent) {
    const Status ended = run_with_viewer(args(3), silent_viewer(std::chrono::milliseconds(200)));
    EXPECT_TRUE(ended) << ended.error().chain();
    EXPECT_FALSE(log.got_anything);
    EXPECT_TRUE(event_texts.empty());
}

TEST_F(HostSessionStart, AHandshakeThatDoesNotFinishInTimeFails) {
    options.timeouts.handshake = std::chrono::milliseconds(100);
    const Status ended = run_with_viewer(args(3), silent_viewer(std::chrono::milliseconds(300), false));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), transport::kDeadlineElapsed);
    EXPECT_TRUE(event_texts.empty());
}

TEST_F(HostSessionStart, CancellingWhileConnectingEndsWithSuccess) {
    cancel->cancel();
    const Status ended = run_host(args(3));
    EXPECT_TRUE(ended) << ended.error().chain();
    EXPECT_TRUE(event_texts.empty());
}

}  // namespace
}  // namespace velmora::session::host::test
