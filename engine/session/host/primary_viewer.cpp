#include "engine/session/host/primary_viewer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/session/host/gate.hpp"
#include "engine/session/session_errors.hpp"

namespace velmora::session::host {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<Status> write_to_viewer(HostSession& s) {
    for (;;) {
        std::optional<Packet> packet = co_await s.viewer_queue_receiver.receive();
        if (!packet) co_return fail(viewer_disconnected_error());
        auto message = s.cipher->encrypt(*packet);
        if (!message) co_return fail(std::move(message.error()));
        auto sending = s.sink->send(direct::RelayMessage::binary(std::move(*message)));
        auto sent = co_await std::move(sending);
        co_await stop_point();
        if (!sent) co_return sent;
    }
}

asio::awaitable<Status> run_primary_viewer(HostSession& s) {
    auto receiving = primary_receive_loop(s);
    auto writing = write_to_viewer(s);
    auto first = co_await (std::move(receiving) || std::move(writing));
    co_await stop_point();
    co_return first.index() == 0 ? std::move(std::get<0>(first)) : std::move(std::get<1>(first));
}

}  // namespace velmora::session::host
