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
    asio::awaitable<Status> send(const direct::RelayMessage& message) override;
    asio::awaitable<std::optional<Result<direct::RelayMessage>>> receive() override;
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
    void build(std::uint32_t permissions, std::shared_ptr<HostDesktop> pc = nullptr);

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
    asio::awaitable<Status> answer_audits();

    // Runs `op` with the audit answered until `op` ends.
    Status run(asio::awaitable<Status> op);
    Status run_loop();
    // One request through the dispatcher, as the request worker hands it on.
    Status dispatch(Command command, RequestContext context);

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
