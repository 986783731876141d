/*
 * Moves a running session from the relay to a direct link, one direction at a time. PathSwitch
 * hands the opened link to PathSink and PathStream through one-shot channels. The sink sends an
 * empty binary marker on the relay before its first direct packet; the stream, on reading the
 * peer's marker, starts two background readers and from then on merges their channels. On the Host
 * the send half takes a detour through the stream, so its sink can't switch before the Viewer's
 * marker has arrived.
 */
#include "engine/direct/path.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/beast/websocket/error.hpp>

#include "engine/transport/websocket_packets.hpp"

namespace velmora::direct {
namespace {

namespace websocket = boost::beast::websocket;
using transport::use_tuple;

constexpr std::size_t kRelayItemsAhead = 16;

class WebSocketPort final : public RelayPort {
public:
    explicit WebSocketPort(transport::RelayConnection connection) : connection_(std::move(connection)) {}

    asio::awaitable<Status> send(const RelayMessage& m) override {
        auto& ws = connection_.socket();
        boost::system::error_code ec;
        switch (m.kind) {
            case RelayMessage::Kind::binary:
            case RelayMessage::Kind::text: {
                // The message type is a setting of the stream that lasts beyond one write. It is
                // put back to binary below before the error is looked at, so a failed text write
                // doesn't leave it changed.
                ws.binary(m.kind == RelayMessage::Kind::binary);
                auto [e, n] = co_await ws.async_write(asio::buffer(m.payload), use_tuple);
                ws.binary(true);
                ec = e;
                break;
            }
            case RelayMessage::Kind::ping:
            case RelayMessage::Kind::pong: {
                websocket::ping_data data;
                // A control frame has room for 125 bytes, so a longer payload is cut to fit.
                data.assign(reinterpret_cast<const char*>(m.payload.data()), std::min(m.payload.size(), data.max_size()));
                auto [e] = m.kind == RelayMessage::Kind::ping ? co_await ws.async_ping(data, use_tuple)
                                                              : co_await ws.async_pong(data, use_tuple);
                ec = e;
                break;
            }
            case RelayMessage::Kind::close: {
                auto [e] = co_await ws.async_close(websocket::close_code::normal, use_tuple);
                ec = e;
                break;
            }
        }
        if (ec) co_return std::unexpected(transport::packet_error(ec));
        co_return Status{};
    }

    asio::awaitable<std::optional<Result<RelayMessage>>> receive() override {
        auto& ws = connection_.socket();
        // async_read appends to the buffer; without this the previous message would stand in front
        // of the new one.
        buffer_.clear();
        auto [ec, n] = co_await ws.async_read(buffer_, use_tuple);
        // A close handshake by the peer is a message of its own, with close_frame set. A
        // connection that just ends gives no message, and other failures give an error.
        if (ec == websocket::error::closed) co_return Result<RelayMessage>(RelayMessage{RelayMessage::Kind::close, {}, true});
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset)
            co_return std::nullopt;
        if (ec) co_return Result<RelayMessage>(std::unexpected(transport::packet_error(ec)));
        const auto data = buffer_.cdata();
        const auto* bytes = static_cast<const std::uint8_t*>(data.data());
        RelayMessage m{ws.got_binary() ? RelayMessage::Kind::binary : RelayMessage::Kind::text,
                       Packet(bytes, bytes + data.size()), false};
        co_return Result<RelayMessage>(std::move(m));
    }

private:
    transport::RelayConnection connection_;
    boost::beast::flat_buffer buffer_;
};

// The receiving side takes any empty binary message before the switch for this marker, so callers
// must not send an empty packet as data.
const RelayMessage kMarker = RelayMessage::binary({});

bool is_marker(const RelayMessage& m) { return m.kind == RelayMessage::Kind::binary && m.payload.empty(); }

// The end of the relay is sent on as an empty entry before the loop stops, so next_direct() sees
// it after the messages that came before it.
asio::awaitable<void> pump_relay(std::shared_ptr<RelayPort> relay,
                                 std::shared_ptr<LocalChannel<std::optional<Result<RelayMessage>>>> items) {
    for (;;) {
        auto item = co_await relay->receive();
        const bool ended = !item;
        if (!co_await items->send(std::move(item)) || ended) break;
    }
    items->close_sender();
}

}  // namespace

std::shared_ptr<RelayPort> relay_port(transport::RelayConnection connection) {
    return std::make_shared<WebSocketPort>(std::move(connection));
}

// ---- sending

PathSink::PathSink(std::shared_ptr<RelayPort> relay, std::optional<OneShotReceiver<SendHalf>> link,
                   PathOptions options)
    : relay_(std::move(relay)), link_(std::move(link)), options_(options),
      last_keep_alive_(options_.clock->steady_now()) {}

// The switch is tried at the start of a send, so an idle sink stays on the relay even when its
// link has arrived. If the first message after that is a text or control message, the marker still
// goes out, and the message follows it on the relay.
asio::awaitable<Status> PathSink::send(RelayMessage message) {
    if (failed_) co_return fail(std::string(kPathFailed));
    Status result = Status{};
    if (!direct_ && link_) {
        if (auto half = link_->try_take()) {
            link_.reset();
            // The marker has to follow the last packet sent on the relay and precede the first
            // direct one; the peer relies on this order to join the two streams without a gap. So
            // direct_ is set only once the marker is out.
            if (auto s = co_await relay_->send(kMarker); !s) {
                failed_ = true;
                co_return s;  // the arrived half is released here
            }
            direct_ = std::move(*half);
            last_keep_alive_ = options_.clock->steady_now();
        } else if (link_->sender_gone()) {
            // No link can come any more, so the sink stays on the relay and stops asking.
            link_.reset();
        }
    }
    if (!direct_ || message.kind != RelayMessage::Kind::binary) {
        result = co_await relay_->send(message);
    } else {
        result = co_await write_direct_packet(*direct_, std::move(message.payload));
        const auto now = options_.clock->steady_now();
        // Pings go out only along with a successful direct send, not from a timer. With 15 seconds
        // and the last ping at 100, a packet at 114 brings none and one at 115 does.
        if (result && !relay_lost_ && now - last_keep_alive_ >= options_.keep_alive) {
            last_keep_alive_ = now;
            // The packet has gone out directly: a relay that no longer takes
            // its keep-alive does not fail it, nor end a healthy direct path.
            if (!co_await relay_->send(RelayMessage{RelayMessage::Kind::ping, {}, false})) relay_lost_ = true;
        }
    }
    // A failure is final: a lost packet would leave a gap that later sends can't repair.
    if (!result) failed_ = true;
    co_return result;
}

// ---- receiving

PathStream::PathStream(std::shared_ptr<RelayPort> relay, OneShotReceiver<StreamLink> link,
                       std::optional<OneShotSender<SendHalf>> sink_link, asio::any_io_executor executor,
                       PathOptions options)
    : relay_(std::move(relay)), link_(std::move(link)), sink_link_(std::move(sink_link)), executor_(executor),
      options_(options), readable_(std::make_shared<Readable>(executor)) {}

// Closing the receivers ends each reader at its next attempt to deliver; the cancellation below
// reaches one that is still waiting for input.
PathStream::~PathStream() {
    if (packets_) packets_->close_receiver();
    if (relay_items_) relay_items_->close_receiver();
    // A reader waiting for its next message would otherwise keep its
    // connection open until the peer sent or closed, and the peer may be
    // waiting for this side to close.
    for (auto& task : tasks_) task->emit(asio::cancellation_type::all);
}

void PathStream::spawn(asio::awaitable<void> task) {
    auto cancel = std::make_shared<asio::cancellation_signal>();
    tasks_.push_back(cancel);
    // The signal lives as long as the task whose slot it fills.
    asio::co_spawn(executor_, std::move(task),
                   asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
}

asio::awaitable<std::optional<Error>> PathStream::switch_to(StreamLink link) {
    // On the Host this is what lets the sink switch. On the Viewer the sink got its half from
    // hand_over() and there is nothing to pass on.
    if (link.send && sink_link_) sink_link_->send(std::move(*link.send));
    sink_link_.reset();
    link.send.reset();
    // Both channels share readable_, so next_direct() can wait for either of them with a single
    // wait.
    packets_ = std::make_shared<DirectPacketChannel>(executor_, kDirectChannelEntries, readable_);
    spawn(read_direct_packets(std::move(link.receive), packets_));
    relay_items_ = std::make_shared<LocalChannel<std::optional<Result<RelayMessage>>>>(executor_, kRelayItemsAhead,
                                                                                        readable_);
    // From here the pump is the relay's only reader. next() no longer calls receive() itself,
    // which keeps to one receive at a time.
    spawn(pump_relay(relay_, relay_items_));
    co_return std::nullopt;
}

asio::awaitable<std::optional<Result<RelayMessage>>> PathStream::next() {
    while (!packets_) {
        auto item = co_await relay_->receive();
        if (!item) co_return std::nullopt;
        // The error check comes first because is_marker() needs a message to look at.
        if (!*item || !is_marker(**item)) co_return item;
        // The link is used up by the first marker. Another one gets here only if the wait for the
        // link failed before.
        if (!link_) co_return Result<RelayMessage>(fail(std::string(kUnexpectedMarker)));
        OneShotReceiver<StreamLink> receiver = std::move(*link_);
        link_.reset();
        // The peer may have switched before this side finished opening its link, so the marker
        // alone is no error until link_wait has passed.
        auto link = co_await receiver.wait(options_.link_wait);
        if (!link) {
            // Dropping the sender tells a waiting sink that no half will come, and it remains on
            // the relay.
            sink_link_.reset();
            co_return Result<RelayMessage>(fail(std::string(kDirectNotOpen)));
        }
        co_await switch_to(std::move(*link));
    }
    co_return co_await next_direct();
}

asio::awaitable<std::optional<Result<RelayMessage>>> PathStream::next_direct() {
    for (;;) {
        bool dropped = false;
        // Both sources are looked at on every turn, each first in turn.
        for (int turn = 0; turn < 2 && !dropped; ++turn) {
            // With prefer_relay_ false, turn 0 looks at the direct packets and turn 1 at the
            // relay; with true it is the other way round. Handing out an entry flips the
            // preference, so a busy source can't starve the other.
            const bool relay_turn = (turn == 0) == prefer_relay_;
            if (relay_turn && !relay_ended_) {
                if (auto item = relay_items_->try_receive()) {
                    if (!*item) {
                        relay_ended_ = true;
                        prefer_relay_ = !prefer_relay_;
                        // After the switch the end of the relay is reported once, as a close
                        // without a close frame. Direct packets can still be read by further
                        // calls.
                        co_return Result<RelayMessage>(RelayMessage{RelayMessage::Kind::close, {}, false});
                    }
                    Result<RelayMessage>& r = **item;
                    if (!r) {
                        prefer_relay_ = !prefer_relay_;
                        co_return std::move(r);
                    }
                    switch (r->kind) {
                        case RelayMessage::Kind::ping:
                        case RelayMessage::Kind::pong:
                            dropped = true;  // look again before waiting: more may be there
                            // This continues the for loop, whose condition then fails on
                            // `dropped`; the outer loop starts over without waiting.
                            continue;
                        case RelayMessage::Kind::close:
                            relay_ended_ = true;
                            prefer_relay_ = !prefer_relay_;
                            co_return std::move(r);
                        // The marker was the last data the peer may send on the relay, so text or
                        // binary here, even a second marker, is an error.
                        default:
                            prefer_relay_ = !prefer_relay_;
                            co_return Result<RelayMessage>(fail(std::string(kRelayDataAfterSwitch)));
                    }
                }
                if (relay_items_->finished()) relay_ended_ = true;
            } else if (!relay_turn) {
                if (auto entry = packets_->try_receive()) {
                    prefer_relay_ = !prefer_relay_;
                    // The reader's error arrives as its last entry; calls after that find the
                    // channel finished and get kDirectPathClosed.
                    if (!*entry) co_return Result<RelayMessage>(std::unexpected(std::move(entry->error())));
                    co_return Result<RelayMessage>(RelayMessage::binary(std::move(**entry)));
                }
                if (packets_->finished()) co_return Result<RelayMessage>(fail(std::string(kDirectPathClosed)));
            }
        }
        // Reached without a drop only when neither source had an entry to hand out.
        if (!dropped) co_await readable_->wait();
    }
}

// ---- switch

void PathSwitch::hand_over(DirectLink link) && {
    // The Viewer's sink gets its half at once and so switches first. The Host's half goes to the
    // stream, which keeps it back until the Viewer's marker.
    if (side_ == PathSide::Viewer) {
        if (sink_link_) sink_link_->send(std::move(link.send));
        stream_link_.send(StreamLink{std::move(link.receive), std::nullopt});
    } else {
        stream_link_.send(StreamLink{std::move(link.receive), std::move(link.send)});
    }
    sink_link_.reset();
}

SwitchablePath switchable_path(std::shared_ptr<RelayPort> relay, PathSide side, asio::any_io_executor executor,
                               PathOptions options) {
    auto [sink_tx, sink_rx] = one_shot<SendHalf>(executor);
    auto [stream_tx, stream_rx] = one_shot<StreamLink>(executor);
    std::optional<OneShotSender<SendHalf>> switch_sink;
    std::optional<OneShotSender<SendHalf>> stream_sink;
    // The sender of the sink's one-shot goes to just one owner, the switch on the Viewer or the
    // stream on the Host, and this choice sets which side moves first.
    if (side == PathSide::Viewer)
        switch_sink.emplace(std::move(sink_tx));
    else
        stream_sink.emplace(std::move(sink_tx));
    auto sink = std::make_unique<PathSink>(relay, std::optional<OneShotReceiver<SendHalf>>(std::move(sink_rx)), options);
    auto stream = std::make_unique<PathStream>(relay, std::move(stream_rx), std::move(stream_sink), executor, options);
    return SwitchablePath{std::move(sink), std::move(stream),
                          PathSwitch(side, std::move(switch_sink), std::move(stream_tx))};
}

}  // namespace velmora::direct
