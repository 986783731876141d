#pragma once
// The session relay: joins the Viewer end and the Host end of one session id
// and forwards their binary messages unchanged, in order, both ways. What an
// end sends before the other arrives waits for it (up to a bounded amount;
// beyond that the sender is slowed, not dropped). When one end closes or
// fails, the other is sent a Close once everything for it has been delivered.
// An end the relay has not heard from for 5 s is pinged; one silent for 15 s
// is taken for lost and cut, and the other end told as of any end that went:
// a link lost on one side is a drop for both, not a wait without end.
// Runs on the server's single thread; nothing here is locked.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/transport/relay.hpp"
#include "tools/devserver/accounts.hpp"

namespace velmora::devserver {

namespace asio = boost::asio;
using RelaySocket = transport::RelaySocket;

// An end not heard from for `ping_after` is pinged, and again as long as it stays silent; one
// not heard from for `silence` is cut.
inline constexpr std::chrono::seconds kRelayPingAfter{5};
inline constexpr std::chrono::seconds kRelaySilence{15};

class RelayHub {
    struct Session;

public:
    // One end of a session, held from the credential check until the end is served.
    class Ticket {
    public:
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket();

    private:
        friend class RelayHub;
        Ticket(RelayHub& hub, std::shared_ptr<Session> session, Side side);
        RelayHub* hub_;
        std::shared_ptr<Session> session_;
        Side side_;
    };

    // Takes `side` of the session; nothing when that end is already connected.
    std::optional<Ticket> reserve(const std::string& session, Side side, asio::any_io_executor executor);
    // Relays between this end and the other until this end is finished.
    asio::awaitable<void> serve(Ticket ticket, RelaySocket& socket);

    // Test hook: cuts one end's connection without a Close, as a lost network would; an end
    // still opening is cut as soon as it is served.
    bool drop(std::string_view session, Side side);
    // The session is relayed no more, without losing what is under way: the Viewer's end, which
    // closes itself after the session's end, is cut if it is still there 2 s later, and the
    // Host's end gets what the Viewer sent until then (its end of the session among it) and then
    // a Close. A Host's end that no Viewer came to is cut.
    void end(std::string_view session);
    std::size_t session_count() const { return sessions_.size(); }
    // Binary messages relayed in `session`, both ways; none for a session not present.
    std::optional<std::uint64_t> relayed(std::string_view session) const;
    // Forgets every session (the server is stopping).
    void clear() { sessions_.clear(); }

private:
    void release(const std::shared_ptr<Session>& session, Side side);
    void forget_if_unused(const std::shared_ptr<Session>& session);
    void forget(const std::shared_ptr<Session>& session);
    asio::awaitable<void> read_end(std::shared_ptr<Session> session, Side side, RelaySocket& socket);
    asio::awaitable<void> write_end(std::shared_ptr<Session> session, Side side, RelaySocket& socket);
    asio::awaitable<void> watch_end(std::shared_ptr<Session> session, Side side, RelaySocket& socket);

    std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;
};

}  // namespace velmora::devserver
