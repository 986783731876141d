#pragma once
// A Host session record on an in-memory packet path, with the Viewer's end of
// a real Noise channel, a scriptable desktop and the caller's side of the
// audit sink and the event channel, all on the test's one runtime thread.
// Tests put the Viewer's commands on the path, run one part of the engine to
// its end and look at what reached the desktop, the Viewer and the audit.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/json/json.hpp"
#include "engine/noise/noise_test_support.hpp"
#include "engine/session/host/gate.hpp"
#include "engine/session/host/ready.hpp"
#include "engine/session/host/requests.hpp"
#include "engine/session/host/start.hpp"
#include "engine/session/host_messages.hpp"
#include "engine/session/packets.hpp"
#include "fake_desktop.hpp"
#include "support/async.hpp"

namespace velmora::session::host::test {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The relay as the path sees it: what the Viewer sends waits in a queue, what the Host sends is kept.
class MemoryRelay final : public direct::RelayPort {
public:
    MemoryRelay() {
        std::tie(to_host, from_viewer) = async::channel<Result<direct::RelayMessage>>(1024);
    }
    asio::awaitable<Status> send(const direct::RelayMessage& message) override {
        sent.push_back(message);
        co_return Status{};
    }
    asio::awaitable<std::optional<Result<direct::RelayMessage>>> receive() override {
        co_return co_await from_viewer.receive();
    }
    async::Sender<Result<direct::RelayMessage>> to_host;
    async::Receiver<Result<direct::RelayMessage>> from_viewer;
    std::vector<direct::RelayMessage> sent;
};

enum class AuditAnswer { yes, no, drop, never };

struct Audited {
    std::string name;
    std::string detail;
    friend bool operator==(const Audited&, const Audited&) = default;
};

inline std::string text_of(const Packet& packet) {
    return std::string(packet.begin() + (packet.empty() ? 0 : 1), packet.end());
}

class SessionHarness : public ::testing::Test {
protected:
    SessionHarness() {
        grant.tenant_id = "tenant-1";
        grant.host_id = "host-1";
        grant.session_id = "session-1";
        grant.technician_name = "Ann";
        grant.expires_at = 1'700'000'000 + 3600;
    }

    // The record for a session with these permission bits, as the start builds it, on the
    // scripted desktop or on `pc`.
    void build(std::uint32_t permissions, std::shared_ptr<HostDesktop> pc = nullptr) {
        if (!pc) pc = desktop;
        auto ex = runtime.io().get_executor();
        auto [events_tx, events_rx] = async::channel<json::Value>(32);
        auto [audit_tx, audit_rx] = async::channel<AuditRequest>(16);
        events = std::move(events_rx);
        audits = std::move(audit_rx);
        HostSessionArgs args;
        args.desktop = pc;
        args.server = "https://velmora.test";
        args.tenant_id = grant.tenant_id;
        args.host_id = grant.host_id;
        args.host_secret = SecretBytes(std::string_view("secret"));
        args.grant = &grant;
        args.permissions = permissions;
        args.pause = std::make_shared<PauseState>(ex, false);
        args.events = std::move(events_tx);
        args.audit = std::move(audit_tx);
        args.cancel.emplace(ex);
        cancel.emplace(*args.cancel);
        HostRunOptions options;
        options.clock = &clock;
        options.timeouts.audit_reply = std::chrono::milliseconds(200);
        options.timeouts.annotation_off_audit = std::chrono::milliseconds(100);

        namespace nt = velmora::noise::test;
        auto i = nt::make(nt::xx_config(noise::Role::initiator, nt::new_key_pair()));
        auto r = nt::make(nt::xx_config(noise::Role::responder, nt::new_key_pair()));
        if (!nt::run_handshake(i, r)) throw std::runtime_error("handshake failed");
        viewer.emplace(std::make_unique<Guarded<noise::Transport>>(std::move(*i.split())));
        transport::NoiseChannel host(std::make_unique<Guarded<noise::Transport>>(std::move(*r.split())));

        SessionAccess access{1'700'000'000 + kAccessLifetime, nullptr, permissions, true, false};
        const HostCapabilities caps = session_capabilities(*pc, permissions, false);
        s = make_host_session(ex, args, options, pc->screens(), access, std::make_shared<std::atomic<bool>>(false),
                              caps, std::move(host));
        relay = std::make_shared<MemoryRelay>();
        auto path = direct::switchable_path(relay, direct::PathSide::Host, ex);
        s->sink = std::move(path.sink);
        s->stream = std::move(path.stream);
        s->path_switch.emplace(std::move(path.path_switch));
    }

    // The Viewer sends a command, or any plaintext.
    void send_plain(const Packet& plaintext) {
        auto message = viewer->encrypt(plaintext);
        ASSERT_TRUE(message);
        relay->to_host.try_send(direct::RelayMessage::binary(std::move(*message)));
    }
    void send(const Command& command) {
        auto text = serialize_command(command);
        ASSERT_TRUE(text);
        send_plain(Packet(text->begin(), text->end()));
    }
    void viewer_leaves() { relay->to_host.reset(); }

    // The caller's side of the audit sink; never ends by itself.
    asio::awaitable<Status> answer_audits() {
        for (;;) {
            auto request = co_await audits.receive();
            if (!request) {
                asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
                co_await never.async_wait(transport::use_tuple);
                co_return Status{};
            }
            audited.push_back({request->name, request->detail});
            switch (audit_answer) {
                case AuditAnswer::yes: request->reply.send(true); break;
                case AuditAnswer::no: request->reply.send(false); break;
                case AuditAnswer::drop: break;
                case AuditAnswer::never: unanswered.push_back(std::move(request->reply)); break;
            }
        }
    }

    // Runs `op` with the audit answered until `op` ends.
    Status run(asio::awaitable<Status> op) {
        return runtime.run([&]() -> asio::awaitable<Status> {
            auto answering = answer_audits();
            auto first = co_await (std::move(op) || std::move(answering));
            co_return first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
        }());
    }
    Status run_loop() {
        auto op = primary_receive_loop(*s);
        return run(std::move(op));
    }
    // One request through the dispatcher, as the request worker hands it on.
    Status dispatch(Command command, RequestContext context) {
        return run([&]() -> asio::awaitable<Status> {
            FileAuditMemories memory;
            auto dispatching = dispatch_request(std::move(command), context, *s, memory);
            Status done = co_await std::move(dispatching);
            co_return done;
        }());
    }

    // What ViewerQueue holds now, as JSON texts (kind byte dropped).
    std::vector<std::string> viewer_texts() {
        std::vector<std::string> out;
        while (auto p = s->viewer_queue_receiver.try_receive()) out.push_back(text_of(*p));
        return out;
    }

    testing::Runtime runtime;
    ManualClock clock{std::chrono::system_clock::time_point{std::chrono::seconds(1'700'000'000)}};
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>(runtime.io().get_executor());
    security::Grant grant;
    std::optional<transport::NoiseChannel> viewer;
    std::shared_ptr<MemoryRelay> relay;
    std::optional<CancelToken> cancel;
    async::Receiver<json::Value> events;
    async::Receiver<AuditRequest> audits;
    AuditAnswer audit_answer = AuditAnswer::yes;
    std::vector<Audited> audited;
    std::vector<direct::OneShotSender<bool>> unanswered;
    std::unique_ptr<HostSession> s;
};

}  // namespace velmora::session::host::test
