#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "engine/session/viewer_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/audio/packet.hpp"
#include "engine/json/json.hpp"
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

namespace {

asio::awaitable<Status> send_loop(transport::PacketStream& stream, transport::NoiseChannel& channel,
                                  async::Receiver<Command>& commands) {
    CommandSource source(commands);
    for (;;) {
        auto next = co_await source.next();
        if (!next) co_return Status{};
        auto packet = command_packet(*next);
        if (!packet) co_return std::unexpected(packet.error());
        auto message = channel.encrypt(*packet);
        if (!message) co_return std::unexpected(message.error());
        auto writing = transport::write_packet(stream, *message);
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

asio::awaitable<Status> receive_loop(transport::PacketStream& stream, transport::NoiseChannel& channel,
                                     ViewerLinks& links) {
    VideoAssembler assembler;
    for (;;) {
        auto reading = transport::read_packet(stream);
        auto message = co_await std::move(reading);
        if (!message) {
            if (message.error().message() == transport::kPeerClosed) co_return fail(std::string(kHostDisconnected));
            co_return std::unexpected(message.error());
        }
        auto plain = channel.decrypt(std::move(*message));
        if (!plain) co_return std::unexpected(plain.error());
        const transport::Packet& p = *plain;
        if (p.empty() || p[0] < kVideoPacket || p[0] > kSoundPacket) co_return fail(std::string(kUnsupportedHostMessage));
        switch (p[0]) {
            case kVideoPacket:
            case kScreenVideoPacket: {
                auto pushed = assembler.push(p);
                if (!pushed) co_return std::unexpected(pushed.error());
                if (!*pushed) break;
                AssembledFrame& done = **pushed;
                ReceivedFrame frame{std::move(done.bytes), std::chrono::steady_clock::now(), done.frame_id,
                                    done.screen.has_value(), done.screen.value_or(0)};
                // A full channel drops the frame: the pump is behind, and the next key frame mends it.
                if (links.video.try_send(std::move(frame)) == async::Offer::closed)
                    co_return fail(std::string(kViewerStopped));
                break;
            }
            case kSoundPacket:
                if (links.audio && audio::parse_packet(p))
                    (void)links.audio->try_send(ReceivedSound{p, std::chrono::steady_clock::now()});
                break;
            case kMessagePacket: {
                auto value = json::from_text<json::Value>(
                    std::string_view(reinterpret_cast<const char*>(p.data()) + 1, p.size() - 1));
                if (!value) co_return std::unexpected(value.error().to_error());
                // The direct path's answer is the offer's alone, and this Viewer makes none.
                const json::Value* type = value->find("type");
                if (type != nullptr && type->as_string() != nullptr && *type->as_string() == "direct") break;
                auto forwarding = forward(links.host_messages, std::move(*value));
                auto forwarded = co_await std::move(forwarding);
                if (!forwarded) co_return forwarded;
                break;
            }
            case kFileFramePacket: {
                auto value = parse_host_file_frame(p);
                if (!value) co_return std::unexpected(value.error());
                auto forwarding = forward(links.host_messages, std::move(*value));
                auto forwarded = co_await std::move(forwarding);
                if (!forwarded) co_return forwarded;
                break;
            }
            default: co_return fail(std::string(kUnsupportedHostMessage));
        }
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

asio::awaitable<Status> viewer_loop(transport::PacketStream& stream, transport::NoiseChannel& channel,
                                    ViewerLinks& links, async::CancellationToken cancel) {
    auto sending = send_loop(stream, channel, links.commands);
    auto receiving = receive_loop(stream, channel, links);
    auto cancelled = cancel.wait();
    auto ended = co_await (std::move(sending) || std::move(receiving) || std::move(cancelled));
    if (ended.index() == 0) co_return std::move(std::get<0>(ended));
    if (ended.index() == 1) co_return std::move(std::get<1>(ended));
    co_return Status{};
}

asio::awaitable<Status> run_viewer(std::string server, SecretBytes token, transport::StaticKeyPair key,
                                   security::Grant grant, ViewerLinks links, async::CancellationToken cancel,
                                   transport::Environment env) {
    transport::Headers headers;
    if (!token.empty()) {
        SecretBytes bearer(std::string_view("Bearer "));
        bearer.append(token.span());
        headers.push_back({"authorization", std::move(bearer)});
    }
    auto connecting = transport::connect_relay(std::move(server), grant.session_id, std::move(headers), env);
    auto connect_or_cancel = unless_cancelled(std::move(connecting), cancel);
    auto connected = co_await std::move(connect_or_cancel);
    if (!connected) co_return Status{};
    auto& relay = *connected;
    if (!relay) co_return std::unexpected(relay.error());

    auto shaking = transport::noise_handshake(*relay, true, key, grant.host_key,
                                              transport::session_prologue(grant.session_id), env);
    auto shake_or_cancel = unless_cancelled(std::move(shaking), cancel);
    auto shaken = co_await std::move(shake_or_cancel);
    if (!shaken) co_return Status{};
    auto& channel = *shaken;
    if (!channel) co_return std::unexpected(channel.error());

    json::Value hello = json::Object{{"type", "connected"}, {"sessionId", grant.session_id}};
    auto announcing = forward(links.host_messages, std::move(hello));
    auto announced = co_await std::move(announcing);
    if (!announced) co_return announced;

    auto looping = viewer_loop(*relay, *channel, links, cancel.child());
    co_return co_await std::move(looping);
}

}  // namespace velmora::session
