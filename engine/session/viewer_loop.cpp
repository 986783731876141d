#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "engine/session/viewer_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/audio/packet.hpp"
#include "engine/json/json.hpp"
#include "engine/session/features.hpp"
#include "engine/session/packets.hpp"
#include "engine/transport/handshake.hpp"
#include "engine/transport/relay.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

bool is_move(const Command& c) {
    const auto* p = std::get_if<Command::Pointer>(&c.variant());
    return p != nullptr && p->button == 0;
}

}  // namespace

Result<std::vector<std::uint8_t>> command_packet(const Command& command) {
    const auto* write = std::get_if<Command::FileWrite>(&command.variant());
    if (write != nullptr && write->raw_data) {
        Command::FileWrite header = *write;
        header.raw_data.reset();
        auto text = serialize_command(Command(std::move(header)));
        if (!text) return std::unexpected(text.error());
        return file_frame_packet(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()),
                                 *write->raw_data);
    }
    auto text = serialize_command(command);
    if (!text) return std::unexpected(text.error());
    return std::vector<std::uint8_t>(text->begin(), text->end());
}

Result<HostPacket> read_host_packet(const transport::Packet& p, VideoAssembler& assembler,
                                   std::chrono::steady_clock::time_point now) {
    if (p.empty() || p[0] < kVideoPacket || p[0] > kSoundPacket) return fail(std::string(kUnsupportedHostMessage));
    HostPacket out;
    switch (p[0]) {
        case kVideoPacket:
        case kScreenVideoPacket: {
            auto pushed = assembler.push(p);
            if (!pushed) return std::unexpected(pushed.error());
            if (*pushed) {
                AssembledFrame& done = **pushed;
                out.frame.emplace(ReceivedFrame{std::move(done.bytes), now, done.frame_id, done.screen.has_value(),
                                                done.screen.value_or(0)});
            }
            return out;
        }
        case kSoundPacket:
            // A sound packet that does not read is dropped without a word.
            if (audio::parse_packet(p)) out.sound.emplace(ReceivedSound{p, now});
            return out;
        case kMessagePacket: {
            auto value = json::from_text<json::Value>(
                std::string_view(reinterpret_cast<const char*>(p.data()) + 1, p.size() - 1));
            if (!value) return std::unexpected(value.error().to_error());
            out.message = std::move(*value);
            return out;
        }
        default: {  // kind 3, a file frame
            auto value = parse_host_file_frame(p);
            if (!value) return std::unexpected(value.error());
            out.message = std::move(*value);
            out.file_reply = true;
            return out;
        }
    }
}

namespace {

// The next command, or none when the keep-alive is due first (the command then stays queued).
asio::awaitable<std::optional<std::optional<Command>>> next_or_keep_alive(PrioritySource& source,
                                                                          std::chrono::steady_clock::duration wait) {
    asio::steady_timer due(co_await asio::this_coro::executor, wait);
    auto choosing = source.next();
    auto waiting = due.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(choosing) || std::move(waiting));
    if (first.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(first));
}

asio::awaitable<Status> send_loop(direct::PathSink& sink, transport::NoiseChannel& channel,
                                  async::Receiver<Command>& commands, async::Receiver<Command>& priority,
                                  const ViewerPath& path) {
    PrioritySource source(priority, commands);
    auto last_ping = std::chrono::steady_clock::now();
    for (;;) {
        std::optional<Command> next;
        if (path.heard && !sink.switched()) {
            // The ping is due by the clock, not by a pause in the commands: a technician moving the
            // pointer over a still screen sends all the time and hears nothing from the Host.
            const auto since = std::chrono::steady_clock::now() - last_ping;
            if (since >= path.keep_alive) {
                // The relay answers with a pong, which the silence watch hears.
                auto pinging = sink.send(direct::RelayMessage{direct::RelayMessage::Kind::ping, {}, false});
                auto pinged = co_await std::move(pinging);
                if (!pinged) co_return pinged;
                last_ping = std::chrono::steady_clock::now();
                continue;
            }
            auto choosing = next_or_keep_alive(source, path.keep_alive - since);
            auto chosen = co_await std::move(choosing);
            if (!chosen) continue;
            next = std::move(*chosen);
        } else {
            auto choosing = source.next();
            next = co_await std::move(choosing);
        }
        if (!next) co_return Status{};
        auto packet = command_packet(*next);
        if (!packet) co_return std::unexpected(packet.error());
        auto message = channel.encrypt(*packet);
        if (!message) co_return std::unexpected(message.error());
        auto writing = sink.send(direct::RelayMessage::binary(std::move(*message)));
        auto written = co_await std::move(writing);
        if (!written) co_return written;
        // Nothing after an end: what is still queued or held is not sent.
        if (std::holds_alternative<Command::End>(next->variant())) co_return Status{};
    }
}

asio::awaitable<Status> forward(async::Sender<json::Value>& to, json::Value value) {
    const bool taken = co_await to.send(std::move(value));
    if (!taken) co_return fail(std::string(kChannelClosed));
    co_return Status{};
}

// The two one-shot hand-overs from the receive loop to the direct offer, each used once.
struct OfferSignals {
    std::optional<direct::OneShotSender<json::Value>> ready;
    std::optional<direct::OneShotSender<json::Value>> answer;
};

asio::awaitable<Status> receive_loop(direct::PathStream& stream, transport::NoiseChannel& channel,
                                     ViewerLinks& links, OfferSignals& signals, const std::shared_ptr<LinkHeard>& heard) {
    VideoAssembler assembler;
    for (;;) {
        auto reading = stream.next();
        auto message = co_await std::move(reading);
        if (heard) heard->touch();
        if (!message) co_return fail(std::string(kHostDisconnected));
        if (!*message) {
            if (message->error().message() == transport::kPeerClosed) co_return fail(std::string(kHostDisconnected));
            co_return std::unexpected(message->error());
        }
        direct::RelayMessage& received = **message;
        if (received.kind == direct::RelayMessage::Kind::close) co_return fail(std::string(kHostDisconnected));
        if (received.kind != direct::RelayMessage::Kind::binary) continue;
        auto plain = channel.decrypt(std::move(received.payload));
        if (!plain) co_return std::unexpected(plain.error());
        auto read = read_host_packet(*plain, assembler, std::chrono::steady_clock::now());
        if (!read) co_return std::unexpected(read.error());
        if (read->frame) {
            // A full channel drops the frame: the pump is behind, and the next key frame mends it.
            if (links.video.try_send(std::move(*read->frame)) == async::Offer::closed)
                co_return fail(std::string(kViewerStopped));
            continue;
        }
        if (read->sound) {
            if (links.audio) (void)links.audio->try_send(std::move(*read->sound));
            continue;
        }
        if (!read->message) continue;
        json::Value& value = *read->message;
        if (!read->file_reply) {
            const json::Value* type = value.find("type");
            const std::string_view kind =
                type != nullptr && type->as_string() != nullptr ? std::string_view(*type->as_string()) : "";
            // The direct path's answer is the offer's alone; a second one is dropped.
            if (kind == "direct") {
                if (signals.answer) {
                    signals.answer->send(std::move(value));
                    signals.answer.reset();
                }
                continue;
            }
            if (kind == "ready" && signals.ready) {
                signals.ready->send(json::Value(value));
                signals.ready.reset();
            }
        }
        auto forwarding = forward(links.host_messages, std::move(value));
        auto forwarded = co_await std::move(forwarding);
        if (!forwarded) co_return forwarded;
    }
}

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
    co_return co_await std::move(op);
}

// The operation's result, or nothing when `cancel` came first (the operation is then dropped).
template <class T>
asio::awaitable<std::optional<T>> unless_cancelled(asio::awaitable<T> op, const async::CancellationToken& cancel) {
    auto running = as_optional(std::move(op));
    auto waiting = cancel.wait();
    auto first = co_await (std::move(running) || std::move(waiting));
    if (first.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(first));
}

// The handshake's result, or transport::kDeadlineElapsed once `limit` has passed.
asio::awaitable<Result<transport::NoiseChannel>> within(asio::awaitable<Result<transport::NoiseChannel>> op,
                                                        std::chrono::steady_clock::duration limit) {
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    deadline.expires_after(limit);
    auto running = as_optional(std::move(op));
    auto first = co_await (std::move(running) || deadline.async_wait(asio::use_awaitable));
    if (first.index() == 1) co_return fail(std::string(transport::kDeadlineElapsed));
    co_return std::move(*std::get<0>(first));
}

}  // namespace

asio::awaitable<std::optional<Command>> CommandSource::next() {
    std::optional<Command> command;
    if (held_) {
        command = std::move(held_);
        held_.reset();
    } else {
        command = co_await commands_.receive();
        if (!command) co_return std::nullopt;
    }
    if (!is_move(*command)) co_return command;
    while (auto more = commands_.try_receive()) {
        if (is_move(*more)) {
            command = std::move(more);
            continue;
        }
        held_ = std::move(more);
        break;
    }
    co_return command;
}

namespace {

// Never ends on its own: what an activity with nothing more to do waits on.
asio::awaitable<void> park() {
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    for (;;) {
        boost::system::error_code ignored;
        co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        co_await async::throw_if_cancelled();
    }
}

// Ends the loop with kLinkSilent once the relay link has not been heard from for the path's
// silence; parks once the session has moved onto the direct path, or without a watch.
asio::awaitable<Status> watch_silence(const ViewerPath& path) {
    if (!path.heard) {
        co_await park();
        co_return Status{};
    }
    asio::steady_timer tick(co_await asio::this_coro::executor);
    const auto step = std::min<std::chrono::steady_clock::duration>(path.silence / 4, std::chrono::seconds(1));
    for (;;) {
        if (path.sink->switched()) {
            co_await park();
            co_return Status{};
        }
        if (std::chrono::steady_clock::now() - path.heard->last() > path.silence) co_return fail(std::string(kLinkSilent));
        tick.expires_after(step);
        boost::system::error_code ignored;
        co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        co_await async::throw_if_cancelled();
    }
}

// Once the Host is first ready: the direct offer when the grant and the Host allow it, then the
// "transport" notice of its outcome. Tried once; it then parks.
asio::awaitable<void> direct_offer(ViewerPath& path, direct::OneShotReceiver<json::Value> ready,
                                   direct::OneShotReceiver<json::Value> answer, async::Sender<Command> priority,
                                   async::Sender<json::Value>& host_messages) {
    auto waiting = ready.wait(std::chrono::hours(24 * 365));
    auto first = co_await std::move(waiting);
    if (first && path.direct_allowed && path.path_switch && parse_host_features(*first).direct) {
        direct::PathSwitch path_switch = std::move(*path.path_switch);
        path.path_switch.reset();
        auto offering = offer_direct_path(std::move(path_switch), path.server, std::move(priority), std::move(answer),
                                          path.offer);
        auto offered = co_await std::move(offering);
        json::Value notice = offered ? json::Value(json::Object{{"direct", true}, {"transport", *offered},
                                                                {"type", "transport"}})
                                     : json::Value(json::Object{{"direct", false},
                                                                {"reason", offered.error().message()},
                                                                {"type", "transport"}});
        auto telling = host_messages.send(std::move(notice));
        (void)co_await std::move(telling);  // a session that is closing misses the notice
    }
    // The send loop passes over the priority queue once its sender is gone.
    priority.reset();
    co_await park();
}

}  // namespace

PrioritySource::PrioritySource(async::Receiver<Command>& priority, async::Receiver<Command>& commands)
    : priority_(priority), source_(commands) {}

asio::awaitable<std::optional<Command>> PrioritySource::next() {
    for (;;) {
        if (auto first = priority_.try_receive()) co_return first;
        if (priority_.finished()) co_return co_await source_.next();
        auto next = source_.next();
        auto waiting = priority_.ready();
        auto chosen = co_await (std::move(next) || std::move(waiting));
        // A wake for the priority queue leaves the command channel's next command where it was.
        if (chosen.index() == 0) co_return std::move(std::get<0>(chosen));
    }
}

asio::awaitable<Status> viewer_loop(ViewerPath& path, transport::NoiseChannel& channel, ViewerLinks& links,
                                    async::CancellationToken cancel) {
    auto ex = co_await asio::this_coro::executor;
    auto [ready_tx, ready_rx] = direct::one_shot<json::Value>(ex);
    auto [answer_tx, answer_rx] = direct::one_shot<json::Value>(ex);
    OfferSignals signals{std::move(ready_tx), std::move(answer_tx)};
    auto [priority_tx, priority_rx] = async::channel<Command>(kPriorityCommandCapacity);

    if (path.heard) path.heard->touch();
    auto sending = send_loop(*path.sink, channel, links.commands, priority_rx, path);
    auto receiving = receive_loop(*path.stream, channel, links, signals, path.heard);
    auto offering = direct_offer(path, std::move(ready_rx), std::move(answer_rx), std::move(priority_tx),
                                 links.host_messages);
    auto watching = watch_silence(path);
    auto cancelled = cancel.wait();
    auto ended = co_await (std::move(sending) || std::move(receiving) || std::move(offering) || std::move(watching) ||
                           std::move(cancelled));
    if (ended.index() == 0) co_return std::move(std::get<0>(ended));
    if (ended.index() == 1) co_return std::move(std::get<1>(ended));
    if (ended.index() == 3) co_return std::move(std::get<3>(ended));
    co_return Status{};
}

asio::awaitable<Status> run_viewer(std::string server, SecretBytes token, transport::StaticKeyPair key,
                                   security::Grant grant, ViewerLinks links, async::CancellationToken cancel,
                                   transport::Environment env, std::chrono::steady_clock::duration handshake_limit) {
    transport::Headers headers;
    if (!token.empty()) {
        SecretBytes bearer(std::string_view("Bearer "));
        bearer.append(token.span());
        headers.push_back({"authorization", std::move(bearer)});
    }
    auto connecting = transport::connect_relay(server, grant.session_id, std::move(headers), env);
    auto connect_or_cancel = unless_cancelled(std::move(connecting), cancel);
    auto connected = co_await std::move(connect_or_cancel);
    if (!connected) co_return Status{};
    auto& relay = *connected;
    if (!relay) co_return std::unexpected(relay.error());

    auto shaking = transport::noise_handshake(*relay, true, key, grant.host_key,
                                              transport::session_prologue(grant.session_id), env);
    auto timed = within(std::move(shaking), handshake_limit);
    auto shake_or_cancel = unless_cancelled(std::move(timed), cancel);
    auto shaken = co_await std::move(shake_or_cancel);
    if (!shaken) co_return Status{};
    auto& channel = *shaken;
    if (!channel) co_return std::unexpected(channel.error());

    json::Value hello = json::Object{{"type", "connected"}, {"sessionId", grant.session_id}};
    auto announcing = forward(links.host_messages, std::move(hello));
    auto announced = co_await std::move(announcing);
    if (!announced) co_return announced;

    // Every frame the relay sends counts as word from it, its pongs to the keep-alive among them.
    auto heard = std::make_shared<LinkHeard>();
    relay->socket().control_callback(
        [heard](boost::beast::websocket::frame_type, boost::beast::string_view) { heard->touch(); });
    auto made = direct::switchable_path(direct::relay_port(std::move(*relay)), direct::PathSide::Viewer,
                                        co_await asio::this_coro::executor);
    ViewerPath path{made.sink.get(), made.stream.get(), std::move(made.path_switch), std::move(server), grant.direct,
                    OfferOptions{.env = env}, heard};
    auto looping = viewer_loop(path, *channel, links, cancel.child());
    co_return co_await std::move(looping);
}

}  // namespace velmora::session
