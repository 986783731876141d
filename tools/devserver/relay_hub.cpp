#include "tools/devserver/relay_hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <tuple>

namespace velmora::devserver {
namespace {

using transport::Packet;
using transport::use_tuple;

using Clock = std::chrono::steady_clock;

// How long a Viewer whose session ended is given to close its link before it is cut.
constexpr std::chrono::seconds kEndGrace{2};
// How often each end's silence is looked at.
constexpr std::chrono::seconds kWatchStep{1};

// Bytes that may wait for one end before the end sending them is slowed down.
constexpr std::size_t kMailboxLimit = std::size_t{1} << 20;

// What goes out to one end next: a message, or a ping of the relay's own.
struct Outgoing {
    Packet message;
    bool ping = false;
};

// The messages on their way to one end. One task puts (the other end's
// reader), one task takes (this end's writer); timers serve as their signals.
// A ping asked for goes out before what waits, so that it is not held up behind it.
class Mailbox {
public:
    explicit Mailbox(const asio::any_io_executor& executor) : ready_(executor), space_(executor) {}

    // Waits while the box is full; false once nobody takes from it any more.
    asio::awaitable<bool> put(Packet message) {
        while (!abandoned_ && bytes_ >= kMailboxLimit) co_await wait(space_);
        if (abandoned_ || ended_) co_return false;
        bytes_ += message.size();
        queue_.push_back(std::move(message));
        ready_.cancel();
        co_return true;
    }
    // No more messages will come; what is in the box is still taken.
    void end() {
        ended_ = true;
        ready_.cancel();
    }
    // The receiving end is gone: drop what waits, refuse what comes.
    void abandon() {
        abandoned_ = true;
        queue_.clear();
        bytes_ = 0;
        ready_.cancel();
        space_.cancel();
    }
    // A ping for the receiving end, unless one is already waiting to go.
    void ask_ping() {
        ping_ = true;
        ready_.cancel();
    }
    // The next thing to send; nothing once ended and empty, or abandoned.
    asio::awaitable<std::optional<Outgoing>> take() {
        while (!abandoned_ && !ended_ && queue_.empty() && !ping_) co_await wait(ready_);
        if (abandoned_) co_return std::nullopt;
        if (std::exchange(ping_, false) && !(ended_ && queue_.empty())) co_return Outgoing{{}, true};
        if (queue_.empty()) co_return std::nullopt;
        Packet message = std::move(queue_.front());
        queue_.pop_front();
        bytes_ -= message.size();
        space_.cancel();
        co_return Outgoing{std::move(message)};
    }

private:
    static asio::awaitable<void> wait(asio::steady_timer& signal) {
        signal.expires_at(asio::steady_timer::time_point::max());
        co_await signal.async_wait(use_tuple);
    }

    std::deque<Packet> queue_;
    std::size_t bytes_ = 0;
    bool ended_ = false;
    bool abandoned_ = false;
    bool ping_ = false;
    asio::steady_timer ready_;
    asio::steady_timer space_;
};

Side other(Side side) { return side == Side::viewer ? Side::host : Side::viewer; }

void cut(RelaySocket& socket) {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(socket).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    boost::beast::get_lowest_layer(socket).socket().close(ignored);
}

}  // namespace

struct RelayHub::Session {
    enum class State : std::uint8_t { absent, reserved, running, done };
    struct End {
        explicit End(const asio::any_io_executor& executor) : inbox(executor), watch(executor) {}
        State state = State::absent;
        RelaySocket* socket = nullptr;  // while running
        bool cut_when_served = false;   // dropped while it was still opening
        Mailbox inbox;
        // While running: when a frame of its own last came (a message, a ping, a pong or a Close),
        // and when it was last pinged.
        Clock::time_point heard{}, pinged{};
        bool held = false;       // its reader waits for room at the other end: it is not listened to
        bool read_done = false;  // its reader has finished
        asio::steady_timer watch;
    };

    Session(std::string session_id, const asio::any_io_executor& executor)
        : id(std::move(session_id)), ends{End(executor), End(executor)}, executor(executor) {}

    End& end(Side side) { return ends[static_cast<std::size_t>(side)]; }
    bool unused() const {
        return std::all_of(ends.begin(), ends.end(),
                           [](const End& e) { return e.state == State::absent || e.state == State::done; });
    }

    std::string id;
    std::array<End, 2> ends;
    asio::any_io_executor executor;
    std::uint64_t relayed = 0;  // binary messages handed to either end
};

RelayHub::Ticket::Ticket(RelayHub& hub, std::shared_ptr<Session> session, Side side)
    : hub_(&hub), session_(std::move(session)), side_(side) {}

RelayHub::Ticket::Ticket(Ticket&& other) noexcept
    : hub_(other.hub_), session_(std::move(other.session_)), side_(other.side_) {}

RelayHub::Ticket::~Ticket() {
    if (session_) hub_->release(session_, side_);
}

std::optional<RelayHub::Ticket> RelayHub::reserve(const std::string& session, Side side,
                                                  asio::any_io_executor executor) {
    auto it = sessions_.find(session);
    if (it != sessions_.end()) {
        const auto state = it->second->end(side).state;
        if (state == Session::State::reserved || state == Session::State::running) return std::nullopt;
        // This end already had its turn in that session: start a new one.
        if (state == Session::State::done) sessions_.erase(it), it = sessions_.end();
    }
    if (it == sessions_.end()) it = sessions_.emplace(session, std::make_shared<Session>(session, executor)).first;
    it->second->end(side).state = Session::State::reserved;
    it->second->end(side).cut_when_served = false;
    return Ticket(*this, it->second, side);
}

void RelayHub::release(const std::shared_ptr<Session>& session, Side side) {
    session->end(side).state = Session::State::absent;
    forget_if_unused(session);
}

void RelayHub::forget_if_unused(const std::shared_ptr<Session>& session) {
    if (session->unused()) forget(session);
}

void RelayHub::forget(const std::shared_ptr<Session>& session) {
    // A later session may already have taken the id.
    auto it = sessions_.find(session->id);
    if (it != sessions_.end() && it->second == session) sessions_.erase(it);
}

asio::awaitable<void> RelayHub::serve(Ticket ticket, RelaySocket& socket) {
    using namespace asio::experimental::awaitable_operators;
    std::shared_ptr<Session> session = std::move(ticket.session_);
    const Side side = ticket.side_;
    Session::End& me = session->end(side);
    me.state = Session::State::running;
    me.socket = &socket;
    me.heard = me.pinged = Clock::now();
    me.held = me.read_done = false;
    // Pings and pongs are read with the messages: they are word from the end too.
    socket.control_callback([&me](boost::beast::websocket::frame_type, boost::beast::string_view) { me.heard = Clock::now(); });
    if (std::exchange(me.cut_when_served, false)) cut(socket);
    co_await (read_end(session, side, socket) && write_end(session, side, socket) && watch_end(session, side, socket));
    socket.control_callback();
    me.state = Session::State::done;
    me.socket = nullptr;
    forget_if_unused(session);
}

asio::awaitable<void> RelayHub::read_end(std::shared_ptr<Session> session, Side side, RelaySocket& socket) {
    Session::End& me = session->end(side);
    Session::End& peer = session->end(other(side));
    boost::beast::flat_buffer buffer;
    bool peer_gone = false;
    for (;;) {
        auto [ec, size] = co_await socket.async_read(buffer, use_tuple);
        me.heard = Clock::now();
        // Text is never relayed: an end that sends it is ended.
        if (ec || !socket.got_binary()) break;
        const auto data = buffer.cdata();
        const auto* bytes = static_cast<const std::uint8_t*>(data.data());
        Packet message(bytes, bytes + data.size());
        buffer.consume(buffer.size());
        // Once the other end is gone, keep reading until this end has closed too.
        if (!peer_gone) {
            // While this waits for room nothing is read from the end, whose silence is then ours.
            me.held = true;
            peer_gone = !co_await peer.inbox.put(std::move(message));
            me.held = false;
            me.heard = Clock::now();
        }
        if (!peer_gone) ++session->relayed;
    }
    me.read_done = true;
    me.watch.cancel();
    peer.inbox.end();
    me.inbox.abandon();
    // Nobody came for what this end sent; a later arrival starts a new session.
    if (peer.state == Session::State::absent) forget(session);
}

asio::awaitable<void> RelayHub::write_end(std::shared_ptr<Session> session, Side side, RelaySocket& socket) {
    Session::End& me = session->end(side);
    while (auto next = co_await me.inbox.take()) {
        boost::system::error_code ec;
        if (next->ping) {
            std::tie(ec) = co_await socket.async_ping({}, use_tuple);
        } else {
            socket.binary(true);
            std::tie(ec, std::ignore) = co_await socket.async_write(asio::buffer(next->message), use_tuple);
        }
        if (ec) {
            // The reader of this end then ends too, which tells the other end.
            cut(socket);
            me.inbox.abandon();
            co_return;
        }
    }
    co_await socket.async_close(boost::beast::websocket::close_code::normal, use_tuple);
}

asio::awaitable<void> RelayHub::watch_end(std::shared_ptr<Session> session, Side side, RelaySocket& socket) {
    Session::End& me = session->end(side);
    while (!me.read_done) {
        me.watch.expires_after(kWatchStep);
        co_await me.watch.async_wait(use_tuple);
        if (me.read_done || me.held) continue;
        const auto now = Clock::now();
        if (now - me.heard >= kRelaySilence) {
            // Lost, as far as anyone can tell: its reader ends on the cut and the other end is
            // told as of an end that went.
            cut(socket);
            continue;
        }
        if (now - me.heard >= kRelayPingAfter && now - me.pinged >= kRelayPingAfter) {
            me.pinged = now;
            me.inbox.ask_ping();
        }
    }
}

std::optional<std::uint64_t> RelayHub::relayed(std::string_view session) const {
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return std::nullopt;
    return it->second->relayed;
}

bool RelayHub::drop(std::string_view session, Side side) {
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return false;
    Session::End& end = it->second->end(side);
    if (end.state == Session::State::reserved) {
        end.cut_when_served = true;
        return true;
    }
    if (end.state != Session::State::running || end.socket == nullptr) return false;
    cut(*end.socket);
    return true;
}

void RelayHub::end(std::string_view session) {
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    std::shared_ptr<Session> s = it->second;
    Session::End& viewer = s->end(Side::viewer);
    switch (viewer.state) {
        case Session::State::absent:
            (void)drop(session, Side::host);  // no Viewer came
            break;
        case Session::State::reserved:
            viewer.cut_when_served = true;  // it has sent nothing yet
            break;
        case Session::State::running: {
            // A Viewer that ends its session closes its link itself, after its end: what it sent
            // until then reaches the Host, which then gets its Close through the mailbox. (A Close
            // from here would make the WebSocket drop what the Viewer sent before reading it.) A
            // Viewer whose link is still there after the grace is cut.
            asio::co_spawn(
                s->executor,
                [](std::shared_ptr<Session> s) -> asio::awaitable<void> {
                    asio::steady_timer grace(s->executor, kEndGrace);
                    co_await grace.async_wait(use_tuple);
                    Session::End& v = s->end(Side::viewer);
                    if (v.state == Session::State::running && v.socket != nullptr) cut(*v.socket);
                }(s),
                asio::detached);
            break;
        }
        case Session::State::done:
            break;  // the Host is being given what the Viewer sent, then a Close
    }
}

}  // namespace velmora::devserver
