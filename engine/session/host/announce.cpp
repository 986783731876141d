#include "engine/session/host/announce.hpp"

#include "engine/session/host_messages.hpp"

namespace velmora::session::host {

asio::awaitable<void> announce_participants(HostSession& s) {
    json::Value message = participants_message(s.participants);
    if (auto packet = json_packet(message)) {
        s.watchers.broadcast(*packet);
        s.viewer_queue.try_send(std::move(*packet));
    }
    // A closed sink drops the value.
    auto sending = s.events.send(std::move(message));
    const bool sent = co_await std::move(sending);
    (void)sent;
}

}  // namespace velmora::session::host
