/*
 * Runs one watcher's connection: it joins the relay, completes the Noise handshake, sends "ready",
 * enters the watcher in the session's lists, and then serves it until the first of three
 * coroutines ends. Session video, messages and sound arrive through bounded queues that
 * write_to_watcher drains into the socket, while forward_replies moves the replies into the
 * message queue. Both work beside watcher_loop, which shares the socket, the cipher and the
 * queues. "ready" has to be written before the writer starts, since both encrypt with the same
 * channel.
 */
#include "engine/session/host/watcher_connection.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <deque>

#include "engine/session/host/announce.hpp"
#include "engine/session/host/first_of.hpp"
#include "engine/session/host_messages.hpp"
#include "engine/session/packets.hpp"
#include "engine/session/session_errors.hpp"
#include "engine/transport/handshake.hpp"
#include "engine/transport/relay.hpp"

namespace velmora::session::host {

namespace {

using namespace asio::experimental::awaitable_operators;

// Noise numbers its messages, so packets must be sent in the order they were encrypted. Only one
// coroutine may therefore write through this at a time.
asio::awaitable<Status> write_packet_to(direct::RelayPort& socket, transport::NoiseChannel& cipher,
                                        const Packet& packet) {
    auto message = cipher.encrypt(packet);
    if (!message) co_return fail(std::move(message.error()));
    // The port borrows the message until the send is done.
    const direct::RelayMessage frame = direct::RelayMessage::binary(std::move(*message));
    auto sending = socket.send(frame);
    Status sent = co_await std::move(sending);
    // A cancelled send leaves as an exception, not as a Status that could be taken for a transport
    // error.
    co_await async::throw_if_cancelled();
    co_return sent;
}

// The reply queue's packets go to the message queue in order.
asio::awaitable<Status> forward_replies(WatcherQueues& queues) {
    // No more replies and a closed message queue both count as success. Returning also ends the
    // connection, as run_watcher_connection stops at the first of its three coroutines.
    for (;;) {
        std::optional<Packet> packet = co_await queues.replies_receiver.receive();
        if (!packet) co_return Status{};
        auto putting = put_message(queues, std::move(*packet));
        Status put = co_await std::move(putting);
        if (!put) co_return Status{};
    }
}

// Takes the watcher's sound out of the listeners when the connection goes.
struct ListenerEntry {
    // Stays null until the sound has been registered, so a watcher without sound removes nothing.
    // Copying is ruled out because a copy would remove the same link a second time.
    AudioListeners* listeners = nullptr;
    LinkId link{};
    ListenerEntry() = default;
    ListenerEntry(const ListenerEntry&) = delete;
    ListenerEntry& operator=(const ListenerEntry&) = delete;
    ~ListenerEntry() {
        if (listeners != nullptr) listeners->remove(link);
    }
};

json::Value screens_notice(const std::vector<desktop::Screen>& screens, std::uint64_t selected) {
    json::Value notice = host_message("screens");
    notice["screens"] = screens_value(screens);
    notice["selected"] = selected;
    return notice;
}

}  // namespace

WatcherQueues::WatcherQueues() {
    std::tie(video, video_receiver) = async::channel<session::VideoItem>(kWatcherVideoQueue);
    std::tie(messages, messages_receiver) = async::channel<Packet>(kWatcherMessageQueue);
    std::tie(sound, sound_receiver) = async::channel<SoundItem>(kWatcherSoundQueue);
    std::tie(replies, replies_receiver) = async::channel<Packet>(kWatcherReplyQueue);
}

// A refused send means that the reading end is gone, which is reported as the watcher's
// disconnection.
asio::awaitable<Status> put_message(WatcherQueues& queues, Packet packet) {
    auto putting = queues.messages.send(std::move(packet));
    if (!co_await std::move(putting)) co_return fail(std::string(kWatcherDisconnected));
    co_return Status{};
}

// Sound goes first; messages and frame packets then take turns by `last`. With both waiting, the
// order is message, frame packet, message, frame packet, so a large frame cannot hold up messages
// and a stream of messages cannot stop the picture. When one side is empty, the other goes on
// without a pause.
asio::awaitable<Status> write_to_watcher(WatcherQueues& queues, direct::RelayPort& socket,
                                         transport::NoiseChannel& cipher, HostSession& s, LinkId link,
                                         const Signal<bool>& sound_on) {
    enum class Last { video, message };
    Last last = Last::video;
    std::uint64_t frames = 0;
    std::deque<Packet> frame_packets;  // of the frame being written

    auto take_message = [&]() -> std::optional<Packet> {
        return queues.messages_receiver.try_receive();
    };
    // A new frame becomes packets; one that cannot be split or logged is dropped.
    auto take_frame = [&]() -> bool {
        // The next frame waits until the current one is fully written, so packets of two frames
        // never mix.
        if (!frame_packets.empty()) return false;
        std::optional<session::VideoItem> item = queues.video_receiver.try_receive();
        if (!item) return false;
        // Numbers start at 1 and belong to this connection. A frame dropped below has used its
        // number, so the sequence can have gaps.
        const std::uint64_t id = ++frames;
        {
            // The lock covers the log entry alone and is gone before the split and before any
            // co_await. True for a dropped frame means that the queue moved on and is worth
            // another look.
            auto video = lock_video_state(s.video);
            if (!video) return true;
            (*video)->log_packet(link, id, false, 0, s.clock->steady_now(), item->frame->size());
        }
        auto packets = video_frame_packets(std::nullopt, id, *item->frame);
        if (!packets) return true;
        for (auto& p : *packets) frame_packets.push_back(std::move(p));
        return true;
    };

    for (;;) {
        if (std::optional<SoundItem> sound = queues.sound_receiver.try_receive()) {
            const auto age = s.clock->steady_now() - sound->captured_at;
            // A packet exactly at the age limit is still sent. Older ones, and those left from
            // before the sound was switched off, are skipped without a write, so a backlog clears
            // quickly.
            if (age > kWatcherSoundAge || !sound_on.get()) continue;
            auto writing = write_packet_to(socket, cipher, sound->packet);
            Status written = co_await std::move(writing);
            if (!written) co_return written;
            continue;
        }
        std::optional<Packet> out;
        bool message = false;
        if (last == Last::video) {
            if ((out = take_message())) {
                message = true;
            } else if (!frame_packets.empty()) {
                out = std::move(frame_packets.front());
                frame_packets.pop_front();
            } else if (take_frame()) {
                // Nothing is written in this pass and `last` is unchanged, so a message that has
                // arrived meanwhile still goes ahead of the new frame.
                continue;
            }
        } else {
            if (!frame_packets.empty()) {
                out = std::move(frame_packets.front());
                frame_packets.pop_front();
            } else if (take_frame()) {
                continue;
            } else if ((out = take_message())) {
                message = true;
            }
        }
        if (out) {
            last = message ? Last::message : Last::video;
            auto writing = write_packet_to(socket, cipher, *out);
            Status written = co_await std::move(writing);
            if (!written) co_return written;
            continue;
        }
        // Reached only when nothing was left to write, so messages queued before the close have
        // gone out.
        if (queues.messages_receiver.finished()) co_return Status{};
        // Whichever queue gets something first; one whose senders are all gone is not watched.
        std::vector<asio::awaitable<void>> waits;
        waits.push_back(queues.messages_receiver.ready());
        if (!queues.video_receiver.finished()) waits.push_back(queues.video_receiver.ready());
        if (!queues.sound_receiver.finished()) waits.push_back(queues.sound_receiver.ready());
        co_await first_of(std::move(waits));
    }
}

json::Value watcher_ready(const WatcherRole& role, std::span<const desktop::Screen> screens, const HostDesktop& desktop) {
    WatcherReady ready;
    ready.screens = screens;
    ready.features = role.watching;
    // Held in a named local so that the text outlives the building of the notice.
    const std::string encoder = desktop.encoder_label();
    ready.encoder = encoder;
    // A watcher who can only view gets no ceiling in its "ready".
    if (role.joined) ready.ceiling = role.ceiling;
    return watcher_ready_notice(ready);
}

// Locals declared here are lent to the three coroutines at the end. That holds because the race
// returns only when all three have finished.
asio::awaitable<Status> run_watcher_connection(const WatcherSetup& setup, HostSession& s) {
    // The watcher's own relay connection and handshake.
    std::optional<transport::RelayConnection> connection;
    {
        auto connecting = transport::connect_relay(s.server, setup.relay_session, s.relay_headers, s.relay_env);
        auto limited = transport::with_timeout(std::move(connecting), s.timeouts.watcher_connect);
        auto connected = co_await std::move(limited);
        // Checked before the result, so a cancelled connect is not reported as an elapsed
        // deadline. Below, the outer layer is empty when time ran out and the inner one carries
        // the connect's own error.
        co_await async::throw_if_cancelled();
        if (!connected) co_return fail(std::string(transport::kDeadlineElapsed));
        if (!*connected) co_return fail(std::move(connected->error()));
        connection.emplace(std::move(**connected));
    }
    std::optional<transport::NoiseChannel> cipher;
    {
        // The prologue comes from this watcher's relay session. Noise mixes it into the handshake
        // hash, so a peer using another session's prologue fails the handshake.
        auto shaking = transport::noise_handshake(*connection, false, *s.host_key, setup.viewer_key,
                                                  transport::session_prologue(setup.relay_session), s.relay_env);
        auto shaken = co_await std::move(shaking);
        co_await async::throw_if_cancelled();
        if (!shaken) co_return fail(std::move(shaken.error()));
        cipher.emplace(std::move(*shaken));
    }

    // A fresh start point, cursor shape and position go out for the newcomer.
    std::vector<desktop::Screen> screens;
    std::uint64_t selected = 0;
    {
        auto video = lock_video_state(s.video);
        if (!video) co_return fail(std::move(video.error()));
        VideoState& v = **video;
        // The newcomer has no earlier frame to decode against and no cursor shapes. The state is
        // shared, so the fresh key frames are asked for on every stream, not for this watcher
        // alone.
        for (StreamState& stream : v.streams) {
            stream.keyframe_needed = true;
            stream.last_cursor.reset();
        }
        v.sent_cursor_shapes.clear();
        // Copied under the lock, as the notices below are built after it is released. `selected`
        // is the first stream's screen, or 0 without streams.
        screens = v.screens;
        if (!v.streams.empty()) selected = v.streams.front().screen;
    }

    // "ready" goes straight onto the socket, ahead of everything queued.
    {
        auto packet = json_packet(watcher_ready(setup.role, screens, *s.desktop));
        if (!packet) co_return fail(std::move(packet.error()));
        auto message = cipher->encrypt(*packet);
        if (!message) co_return fail(std::move(message.error()));
        auto writing = transport::write_packet(*connection, *message);
        Status written = co_await std::move(writing);
        co_await async::throw_if_cancelled();
        if (!written) co_return written;
    }
    // The port takes the connection over; from here on only `socket` may be used.
    std::shared_ptr<direct::RelayPort> socket = direct::relay_port(std::move(*connection));

    WatcherQueues queues;
    {
        // Queued before the watcher is added to the session, so it precedes any message the
        // session sends to this queue.
        auto packet = json_packet(screens_notice(screens, selected));
        if (!packet) co_return fail(std::move(packet.error()));
        auto putting = put_message(queues, std::move(*packet));
        Status put = co_await std::move(putting);
        if (!put) co_return put;
    }
    s.watchers.add(WatcherLink{setup.link, queues.video, queues.messages, {}, true, std::nullopt});
    // Declared after the queues and so destroyed before them: the listener entry is gone before
    // its sound queue is.
    ListenerEntry listener;
    if (setup.role.control.audio) {
        s.listeners.add(AudioListener{setup.link, queues.sound, setup.sound});
        listener.listeners = &s.listeners;
        listener.link = setup.link;
    } else {
        // This watcher is never registered as a listener, so its sound queue has no use.
        queues.sound_receiver.close();
    }
    // leave_session gives this place up again.
    s.participants.join(setup.role.id, setup.role.name, false, false);
    co_await announce_participants(s);

    // A copy narrowed to the watcher's ceiling; the session's own access stays as it is.
    SessionAccess access = s.access;
    access.permissions = setup.role.ceiling;
    RequestContext context{setup.role.id, setup.role.name, access, setup.audit, queues.replies, queues.replies,
                           setup.controlling, true, setup.link};
    auto receiving = watcher_loop(*socket, *cipher, setup, queues, context, s);
    auto writing = write_to_watcher(queues, *socket, *cipher, s, setup.link, *setup.sound);
    auto forwarding = forward_replies(queues);
    auto first = co_await (std::move(receiving) || std::move(writing) || std::move(forwarding));
    // When the session drops the watcher, this throws before a result of the torn-down coroutines
    // can pass for the reason it ended.
    co_await async::throw_if_cancelled();
    switch (first.index()) {
        case 0: co_return std::move(std::get<0>(first));
        case 1: co_return std::move(std::get<1>(first));
        default: co_return std::move(std::get<2>(first));
    }
}

}  // namespace velmora::session::host
