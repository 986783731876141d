#pragma once
// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete
// once these frames are inlined into their callers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Callers name what they pass (commands, tests) before awaiting: g++ 12
// destroys a temporary in an awaited call twice.
//
// A Viewer made of the engine's own parts, for whole sessions against a real
// Host: the relay connection, the Noise initiator pinning the Host's key, the
// command writer, the video assembler and frame header, and libavcodec (H.264)
// or libjpeg-turbo (JPEG) to turn each assembled frame into a picture. It can
// move its session onto the direct path as a Viewer does (go_direct).

#include <turbojpeg.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/direct/path.hpp"
#include "engine/json/json.hpp"
#include "engine/session/command.hpp"
#include "engine/session/direct_path.hpp"
#include "engine/session/packets.hpp"
#include "engine/session/viewer_loop.hpp"
#include "engine/transport/async.hpp"
#include "engine/transport/handshake.hpp"
#include "engine/transport/relay.hpp"
#include "engine/video/frame_header.hpp"
#include "tests/engine/encoder/decode.hpp"

namespace velmora::testing {

namespace asio = boost::asio;
using Rgb = std::array<std::uint8_t, 3>;

// One decoded frame: RGB from JPEG, or the decoder's NV12, read as RGB a
// pixel at a time (converting whole frames would slow the Viewer down).
struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;   // 3 bytes a pixel, or empty
    std::vector<std::uint8_t> nv12;  // or this
    std::optional<std::uint8_t> screen;

    Rgb at(int x, int y) const {
        if (nv12.empty()) {
            const std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
            return {p[0], p[1], p[2]};
        }
        // BT.601 limited range, as the encoder converts.
        const double Y = 1.164 * (nv12[static_cast<std::size_t>(y) * width + x] - 16);
        const std::size_t c = static_cast<std::size_t>(width) * height + static_cast<std::size_t>(y / 2) * width + (x & ~1);
        const double U = nv12[c] - 128.0, V = nv12[c + 1] - 128.0;
        auto clamp = [](double v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
        return {clamp(Y + 1.596 * V), clamp(Y - 0.392 * U - 0.813 * V), clamp(Y + 2.017 * U)};
    }
};

// Whether two colours differ by at most `tolerance` in each channel (lossy video).
inline bool near(Rgb a, Rgb b, int tolerance = 40) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(int(a[i]) - int(b[i])) > tolerance) return false;
    return true;
}

// What one packet from the Host was.
struct Received {
    enum class Kind { message, frame, other } kind = Kind::other;
    std::string text;                // a message: its JSON text
    std::optional<Picture> picture;  // a finished frame that decoded to a picture
    std::size_t wire_bytes = 0;      // the encrypted message's size
};

class TestViewer {
public:
    // Joins the session on the relay and completes the handshake as the initiator, pinning `host_key`.
    static asio::awaitable<Result<std::unique_ptr<TestViewer>>> join(std::string origin, std::string session,
                                                                     transport::Headers headers,
                                                                     transport::StaticKeyPair keys,
                                                                     std::string host_key,
                                                                     transport::Environment env) {
        auto connecting = transport::connect_relay(origin, session, std::move(headers), env);
        auto connected = co_await std::move(connecting);
        if (!connected) co_return std::unexpected(connected.error());
        auto viewer = std::unique_ptr<TestViewer>(new TestViewer(std::move(*connected)));
        auto shaking = transport::noise_handshake(*viewer->relay_, true, keys, host_key,
                                                  transport::session_prologue(session), env);
        auto channel = co_await std::move(shaking);
        if (!channel) co_return std::unexpected(channel.error());
        viewer->channel_ = std::make_shared<transport::NoiseChannel>(std::move(*channel));
        co_return viewer;
    }

    // A file write with raw data goes as a file frame, as the Viewer sends it.
    asio::awaitable<Status> send(const session::Command& command) {
        auto packet = session::command_packet(command);
        if (!packet) co_return std::unexpected(packet.error());
        auto sending = send_bytes(*packet);
        co_return co_await std::move(sending);
    }
    asio::awaitable<Status> send_text(const std::string& text) {
        auto sending = send_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        co_return co_await std::move(sending);
    }
    asio::awaitable<Status> send_bytes(std::span<const std::uint8_t> packet) {
        auto message = channel_->encrypt(packet);
        if (!message) co_return std::unexpected(message.error());
        if (path_) {
            auto sending = path_->sink->send(direct::RelayMessage::binary(std::move(*message)));
            co_return co_await std::move(sending);
        }
        auto writing = transport::write_packet(*relay_, *message);
        co_return co_await std::move(writing);
    }

    // Moves the session onto its switchable path as a Viewer does, and offers
    // the Host the direct path on it: from now on a receive loop of the
    // Viewer's own reads the path (handing the Host's "direct" reply to the
    // offer) while the offer runs. The path's label, or why the session stays
    // on the relay; either way the session goes on.
    asio::awaitable<Result<std::string>> go_direct(std::string server, session::OfferOptions options) {
        auto ex = co_await asio::this_coro::executor;
        if (!path_) {
            auto made = direct::switchable_path(direct::relay_port(std::move(*relay_)), direct::PathSide::Viewer, ex);
            relay_.reset();
            path_ = std::make_shared<Path>(ex, std::move(made), channel_);
            asio::co_spawn(ex, read_path(path_), asio::detached);
        }
        if (!path_->path_switch) co_return fail(std::string("the path was offered once already"));
        auto [reply_tx, reply_rx] = direct::one_shot<json::Value>(ex);
        path_->reply.emplace(std::move(reply_tx));
        auto [commands, queued] = async::channel<session::Command>(4);
        direct::PathSwitch path_switch = std::move(*path_->path_switch);
        path_->path_switch.reset();
        std::optional<Result<std::string>> offered;
        auto offer = [&]() -> asio::awaitable<void> {
            auto offering = session::offer_direct_path(std::move(path_switch), std::move(server), std::move(commands),
                                                       std::move(reply_rx), options);
            offered.emplace(co_await std::move(offering));
        };
        // The session loop's part: the offer's `direct` command goes out as any command does.
        auto pump = [&]() -> asio::awaitable<void> {
            asio::steady_timer tick(co_await asio::this_coro::executor);
            while (!offered) {
                if (auto command = queued.try_receive()) {
                    auto sending = send(*command);
                    auto sent = co_await std::move(sending);
                    if (!sent) co_return;
                    continue;
                }
                tick.expires_after(std::chrono::milliseconds(1));
                co_await tick.async_wait(transport::use_tuple);
            }
        };
        using namespace asio::experimental::awaitable_operators;
        auto offering = offer();
        auto pumping = pump();
        co_await (std::move(offering) && std::move(pumping));
        co_return std::move(*offered);
    }
    // Whether each direction of the session's path has moved onto the direct path.
    bool sends_directly() const { return path_ && path_->sink->switched(); }
    bool receives_directly() const { return path_ && path_->stream->switched(); }

    // The next packet of the Host; frames are assembled and decoded on the way.
    asio::awaitable<Result<Received>> receive() {
        Received r;
        std::optional<Result<transport::Packet>> plain;
        if (path_) {
            auto taking = path_->incoming.receive();
            auto taken = co_await std::move(taking);
            if (!taken) co_return fail(std::string("the session's path ended"));
            plain.emplace(std::move(taken->first));
            r.wire_bytes = taken->second;
        } else {
            auto reading = transport::read_packet(*relay_);
            auto message = co_await std::move(reading);
            if (!message) co_return std::unexpected(message.error());
            r.wire_bytes = message->size();
            plain.emplace(channel_->decrypt(std::move(*message)));
        }
        wire_bytes += r.wire_bytes;
        if (!*plain) co_return std::unexpected(plain->error());
        if ((*plain)->empty()) co_return r;
        const std::uint8_t kind = (**plain)[0];
        if (kind == session::kMessagePacket) {
            r.kind = Received::Kind::message;
            r.text.assign((*plain)->begin() + 1, (*plain)->end());
            messages.push_back(r.text);
        } else if (kind == session::kFileFramePacket) {
            // A file answer with its chunk beside it reads as the answer with the chunk in "data".
            auto answer = session::parse_host_file_frame(**plain);
            if (!answer) co_return std::unexpected(answer.error());
            r.kind = Received::Kind::message;
            r.text = json::to_text(*answer);
            messages.push_back(r.text);
        } else if (kind == session::kVideoPacket || kind == session::kScreenVideoPacket) {
            auto pushed = assembler_.push(**plain);
            if (!pushed) co_return std::unexpected(pushed.error());
            if (*pushed) {
                r.kind = Received::Kind::frame;
                ++frames;
                r.picture = decode((*pushed)->bytes, (*pushed)->screen);
                if (r.picture) r.picture->screen = (*pushed)->screen;
            }
        }
        co_return r;
    }

    // Reads until a message of `type` arrives, within `limit`. A wait that runs
    // out cancels the read in flight, which ends the WebSocket: the Viewer is
    // done with after a timed-out wait.
    asio::awaitable<Result<json::Value>> message(std::string_view type,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto next = co_await next_before(deadline);
            if (!next) co_return std::unexpected(next.error());
            if (next->kind != Received::Kind::message) continue;
            auto value = json::from_text<json::Value>(next->text);
            if (!value) co_return fail("The Host sent a message that is not JSON: " + next->text);
            const json::Value* t = value->find("type");
            if (t != nullptr && t->as_string() && *t->as_string() == type) co_return std::move(*value);
        }
    }

    // Reads until a decoded picture satisfies `wanted`, within `limit`.
    asio::awaitable<Result<Picture>> picture(const std::function<bool(const Picture&)>& wanted,
                                             std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto next = co_await next_before(deadline);
            if (!next) co_return std::unexpected(next.error());
            if (next->picture && wanted(*next->picture)) co_return std::move(*next->picture);
        }
    }

    // Cuts the connection as a killed process would: no WebSocket Close, no TLS close.
    void drop() {
        if (!relay_) return;
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(relay_->socket()).socket().close(ignored);
    }

    std::vector<std::string> messages;  // every message of the Host, in order
    std::uint64_t frames = 0;           // frames assembled
    std::uint64_t wire_bytes = 0;       // encrypted bytes received

    ~TestViewer() {
        // Its receive loop stops at the next packet; the path goes with the runtime.
        if (path_) path_->incoming.close_receiver();
    }

private:
    // The session on its switchable path, shared with the receive loop.
    struct Path {
        Path(const asio::any_io_executor& ex, direct::SwitchablePath made, std::shared_ptr<transport::NoiseChannel> c)
            : sink(std::move(made.sink)),
              stream(std::move(made.stream)),
              path_switch(std::move(made.path_switch)),
              channel(std::move(c)),
              incoming(ex, 64) {}
        std::unique_ptr<direct::PathSink> sink;
        std::unique_ptr<direct::PathStream> stream;
        std::optional<direct::PathSwitch> path_switch;
        std::shared_ptr<transport::NoiseChannel> channel;
        // Each packet of the Host's in plain text (or why none), with its size on the wire.
        direct::LocalChannel<std::pair<Result<transport::Packet>, std::size_t>> incoming;
        std::optional<direct::OneShotSender<json::Value>> reply;  // for the Host's "direct" message
    };

    // The Viewer's receive loop on the path: the Host's "direct" message goes to
    // the offer and never further; the end of the path, or an error, ends it.
    static asio::awaitable<void> read_path(std::shared_ptr<Path> path) {
        for (;;) {
            auto next = co_await path->stream->next();
            if (!next) break;
            if (!*next) {
                std::pair<Result<transport::Packet>, std::size_t> failed{std::unexpected(next->error()), 0};
                co_await path->incoming.send(std::move(failed));
                break;
            }
            direct::RelayMessage& message = **next;
            if (message.kind == direct::RelayMessage::Kind::close) break;
            if (message.kind != direct::RelayMessage::Kind::binary) continue;
            const std::size_t size = message.payload.size();
            auto plain = path->channel->decrypt(std::move(message.payload));
            if (plain && path->reply && is_direct_reply(*plain)) {
                if (auto value = json::from_text<json::Value>(
                        std::string_view(reinterpret_cast<const char*>(plain->data()) + 1, plain->size() - 1)))
                    path->reply->send(std::move(*value));
                path->reply.reset();
                continue;
            }
            const bool failed = !plain;
            std::pair<Result<transport::Packet>, std::size_t> item{std::move(plain), size};
            const bool taken = co_await path->incoming.send(std::move(item));
            if (!taken || failed) break;
        }
        path->incoming.close_sender();
    }
    static bool is_direct_reply(const transport::Packet& plain) {
        if (plain.empty() || plain[0] != session::kMessagePacket) return false;
        auto value = json::from_text<json::Value>(
            std::string_view(reinterpret_cast<const char*>(plain.data()) + 1, plain.size() - 1));
        if (!value) return false;
        const json::Value* type = value->find("type");
        return type != nullptr && type->as_string() != nullptr && *type->as_string() == "direct";
    }

    explicit TestViewer(transport::RelayConnection relay)
        : relay_(std::make_unique<transport::RelayConnection>(std::move(relay))) {}

    asio::awaitable<Result<Received>> next_before(std::chrono::steady_clock::time_point deadline) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) co_return fail(std::string("timed out"));
        auto reading = transport::with_timeout(receive(), left);
        auto next = co_await std::move(reading);
        if (!next) co_return fail(std::string("timed out"));
        co_return std::move(*next);
    }

    std::optional<Picture> decode(const std::vector<std::uint8_t>& frame, std::optional<std::uint8_t> screen) {
        switch (video::classify_frame(frame)) {
            case video::FrameKind::h264: {
                H264Decoder* d = decoder(screen, video::is_keyframe(frame));
                if (d == nullptr) return std::nullopt;
                auto pictures = d->decode(std::span(frame).subspan(video::kFrameHeaderSize));
                if (pictures.empty()) return std::nullopt;
                Picture p;
                p.width = pictures.back().width;
                p.height = pictures.back().height;
                p.nv12 = std::move(pictures.back().nv12);
                return p;
            }
            case video::FrameKind::jpeg: return decode_jpeg(frame);
            default: return std::nullopt;
        }
    }
    static std::optional<Picture> decode_jpeg(const std::vector<std::uint8_t>& frame) {
        tjhandle tj = tjInitDecompress();
        int w = 0, h = 0, sub = 0, space = 0;
        std::optional<Picture> out;
        if (tjDecompressHeader3(tj, frame.data(), frame.size(), &w, &h, &sub, &space) == 0) {
            Picture p;
            p.width = w;
            p.height = h;
            p.rgb.resize(static_cast<std::size_t>(w) * h * 3);
            if (tjDecompress2(tj, frame.data(), frame.size(), p.rgb.data(), w, 0, h, TJPF_RGB, 0) == 0)
                out = std::move(p);
        }
        tjDestroy(tj);
        return out;
    }

    // Each screen's stream is a stream of its own, with its own decoder, which
    // begins at a keyframe (none yet: no decoder).
    H264Decoder* decoder(std::optional<std::uint8_t> screen, bool keyframe) {
        if (!screen) return &h264_;
        auto& d = screen_decoders_[*screen];
        if (!d && keyframe) d = std::make_unique<H264Decoder>();
        return d.get();
    }

    std::unique_ptr<transport::RelayConnection> relay_;  // until the session moves onto its path
    std::shared_ptr<transport::NoiseChannel> channel_;
    std::shared_ptr<Path> path_;
    session::VideoAssembler assembler_;
    H264Decoder h264_;
    std::map<std::uint8_t, std::unique_ptr<H264Decoder>> screen_decoders_;
};

}  // namespace velmora::testing
