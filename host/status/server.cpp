/*
 * Listens on the status socket, serves each connection in its own coroutine and restarts the
 * serving when it ends unexpectedly. In serve_socket one loop owns the counters: accepts and
 * finished clients come back to it as events, and it replaces a used listener, waits before a
 * retry or sees the stop. An admitted client holds a slot for its login session and passes through
 * timed steps: first byte, request, reply, acknowledgement. On a stop the loop cancels the
 * clients, closes the acceptor and collects the outstanding events before it returns.
 * serve_embedded runs the same server inside another process, and supervise repeats a serving
 * function with growing delays.
 */
#include "host/status/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <variant>

#include "engine/core/channel.hpp"
#include "engine/transport/async.hpp"
#include "platform/os/known_folders.hpp"
#include "platform/os/pipe_folder.hpp"

namespace velmora::status {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Steady = std::chrono::steady_clock;
using stream = asio::local::stream_protocol;

// Doubles from one second and stops at 60: 0 or 1 failures give 1 s, 2 give 2 s, 3 give 4 s, 6
// give 32 s, and 7 or more give 64 cut to 60. Limiting the exponent to 6 also keeps the shift in
// range.
std::chrono::seconds retry_delay(std::uint32_t failures) {
    const std::uint32_t exponent = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 6);
    return std::chrono::seconds(std::min<std::uint32_t>(1u << exponent, 60));
}

std::uint32_t SlotTable::count(std::uint32_t session) const {
    std::lock_guard lock(mutex_);
    // Looks up with find, because operator[] would add an entry for a session that has no clients.
    auto it = counts_.find(session);
    return it == counts_.end() ? 0 : it->second;
}

// Counts and takes the slot under one lock, so two callers can't both get the last one. Session 0
// is a key like the others, so peers in no login session share one allowance.
std::optional<ClientSlot> acquire_client_slot(const std::shared_ptr<SlotTable>& table, std::uint32_t session) {
    std::lock_guard lock(table->mutex_);
    std::uint32_t& count = table->counts_[session];
    if (count >= kSlotsPerSession) return std::nullopt;
    ++count;
    return ClientSlot(table, session);
}

void ClientSlot::release_client_slot() {
    // A slot that holds no table has nothing to give back, so a repeated release does not lower
    // the count twice.
    if (!table_) return;
    std::lock_guard lock(table_->mutex_);
    auto it = table_->counts_.find(session_);
    // The entry goes away with its last client, so sessions that come and go do not pile up in the
    // table.
    if (it != table_->counts_.end() && --it->second == 0) table_->counts_.erase(it);
    table_.reset();
}

namespace {

// Returns in the same way when the time is up and when the wait is cancelled; callers tell the
// cases apart by which side of their || finished.
asio::awaitable<void> pause_for(Steady::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    co_await timer.async_wait(transport::use_tuple);
}

}  // namespace

// Takes its arguments by value because it runs detached from the loop that spawned it. In each
// wait || cancels the sides that lost, and index() names the one that finished first.
asio::awaitable<void> serve_client(Socket socket, ClientSlot slot, StatusContext context,
                                   async::CancellationToken service, async::CancellationToken abort,
                                   StatusTimes times) {
    (void)slot;  // held until the connection ends
    // 1: a request must start within 500 ms.
    auto first = co_await (socket.async_wait(stream::socket::wait_read, transport::use_tuple) ||
                           pause_for(times.wait(kFirstByteLimit)) || abort.wait());
    // Index 0 is the socket; the inner get<0> is its error code. A timeout, an abort or a socket
    // error closes the connection without a reply.
    if (first.index() != 0 || std::get<0>(std::get<0>(first))) co_return;

    // 2, 3: identified, read and carried out within 3 s, or abandoned where it stands.
    json::Value reply;
    auto handled = co_await (handle_request(socket, context) || pause_for(times.wait(kHandleLimit)) || abort.wait());
    // An abort ends without a reply, while a timeout at index 1 still tells the client with an
    // error reply.
    if (handled.index() == 2) co_return;
    if (handled.index() == 1) {
        reply = error_reply(kTimedOut);
    } else {
        Result<json::Value>& r = std::get<0>(handled);
        reply = r ? std::move(*r) : error_reply(r.error().message());
    }

    // 4: one packet within 2 s; a reply that cannot be sent is dropped without a word.
    if (std::optional<std::string> text = encode_reply(std::move(reply))) {
        // A view into `text`, which therefore has to live until the write below is over.
        const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
        auto written =
            co_await (ipc::write_packet(socket, body, kPacketLimit) || pause_for(times.wait(kReplyLimit)) || abort.wait());
        if (written.index() == 2) co_return;
    }

    // 5: the acknowledgement, its value unseen.
    std::uint8_t ack = 0;
    (void)co_await (socket.async_read_some(asio::buffer(&ack, 1), transport::use_tuple) ||
                    pause_for(times.wait(kAcknowledgeLimit)) || service.wait() || abort.wait());
}

namespace {

// The result of one accept, failed ones included; `ec` says which.
struct Accepted {
    boost::system::error_code ec;
    Socket socket;
};
struct ClientEnded {};
using Event = std::variant<Accepted, ClientEnded>;

// Accepts one connection and posts one event, also on an error, so the loop can count this
// listener out whatever happened.
asio::awaitable<void> listen_once(stream::acceptor& acceptor, async::Sender<Event> events) {
    auto [ec, socket] = co_await acceptor.async_accept(transport::use_tuple);
    events.try_send(Accepted{ec, std::move(socket)});
}

// The bind is the first instance: a live server keeps its name; a socket nobody answers on is
// left from a dead one and is taken over.
Result<ino_t> bind_first_instance(stream::acceptor& acceptor, const std::filesystem::path& path) {
    if (Status made = os::make_pipe_folder(path.parent_path()); !made)
        return fail(Error::platform("Could not create the status pipe's folder", made.error().code().value_or(EIO)));
    const stream::endpoint endpoint(path.string());
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    // The name exists already. A connection attempt tells a live server from a leftover socket: if
    // it succeeds, the name is kept and this start fails.
    if (ec == asio::error::address_in_use) {
        stream::socket probe(acceptor.get_executor());
        boost::system::error_code probe_ec;
        probe.connect(endpoint, probe_ec);
        if (!probe_ec) return fail("Another process already serves " + path.string());
        struct stat st{};
        // Checked before the unlink, so an ordinary file or a link under this name is reported and
        // not removed.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
            return fail("Another file holds the status pipe's name " + path.string());
        ::unlink(path.c_str());
        ec.clear();
        acceptor.bind(endpoint, ec);
    }
    // Covers a failed open, a failed first bind and a failed bind after the takeover alike.
    if (ec) return fail(Error::platform("Could not create the status pipe " + path.string(), ec.value()));
    // Any account may connect, as any signed-in person may open the pipe.
    if (::chmod(path.c_str(), 0666) != 0) return fail(Error::platform("Could not open the status pipe to users", errno));
    acceptor.listen(static_cast<int>(kMaxInstances), ec);
    if (ec) return fail(Error::platform("Could not listen on the status pipe", ec.value()));
    // The inode number identifies the socket made here; serve_socket compares it before removing
    // the name at the end.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return fail(Error::platform("Could not examine the status pipe", errno));
    return st.st_ino;
}

}  // namespace

asio::awaitable<Status> serve_socket(ServerSetup setup, StatusContext context, async::CancellationToken cancel) {
    auto ex = co_await asio::this_coro::executor;
    const StatusTimes& times = setup.times;
    stream::acceptor acceptor(ex);
    auto bound = bind_first_instance(acceptor, setup.socket);
    if (!bound) co_return std::unexpected(std::move(bound.error()));
    if (setup.on_serving) setup.on_serving();
    const async::CancellationToken abort = cancel.child();
    auto event_channel = async::channel<Event>(kMaxInstances * 2);
    async::Sender<Event>& events = event_channel.first;
    async::Receiver<Event>& receiver = event_channel.second;
    auto slots = std::make_shared<SlotTable>();
    std::size_t listening = 0;
    std::size_t clients = 0;
    // One less than kListening because the first listener starts directly below. From then on
    // listening + owed stays equal to kListening throughout the serving loop: a start moves one
    // from owed to listening, and an accept moves it back.
    std::size_t owed = kListening - 1;
    std::uint32_t failures = 0;
    Steady::time_point next = times.clock->steady_now();
    const auto start_listening = [&] {
        asio::co_spawn(ex, listen_once(acceptor, events), asio::detached);
        ++listening;
    };
    start_listening();

    // Returning early drops the accepted socket and so closes the connection. This happens on a
    // failed accept, an unidentified session, too many clients or a full session allowance.
    const auto admit = [&](Accepted accepted) {
        if (accepted.ec) return;
        auto session = context.peers->client_session(accepted.socket.native_handle());
        if (!session || clients >= kMaxClients) return;
        auto slot = acquire_client_slot(slots, *session);
        if (!slot) return;
        // Counted before the spawn. The completion handler posts ClientEnded after a normal end
        // and after an exception alike, so each client counted here is counted out once.
        ++clients;
        asio::co_spawn(ex,
                       serve_client(std::move(accepted.socket), std::move(*slot), context, cancel, abort, times),
                       [ended = events](std::exception_ptr) mutable { ended.try_send(ClientEnded{}); });
    };
    const auto take = [&](Event event) {
        if (auto* a = std::get_if<Accepted>(&event)) {
            --listening;
            ++owed;
            admit(std::move(*a));
        } else {
            --clients;
        }
    };

    for (;;) {
        // A wait that is over at once must not keep the stop from being seen.
        if (cancel.is_cancelled()) break;
        // Starts listeners until none is owed or one fails. After a failure `next` lies ahead,
        // which keeps the loop out of here until the delay has passed.
        while (owed > 0 && times.clock->steady_now() >= next) {
            Status made = setup.make_instance ? setup.make_instance()
                          : listening + clients < kMaxInstances
                              ? Status{}
                              : fail(Error::platform("All pipe instances are busy.", 231));
            if (made) {
                start_listening();
                --owed;
                failures = 0;
                continue;
            }
            ++failures;
            // The third failure in a row, for example, puts the next try 4 seconds ahead; a
            // success sets the count back to 0.
            next = times.clock->steady_now() + retry_delay(failures);
            // Reports failures 1, 60, 120 and so on, so a lasting fault does not fill the log.
            if ((failures == 1 || failures % 60 == 0) && setup.log != nullptr)
                (void)audit::report_event(*setup.log, "Host status pipe: another instance could not be created (" +
                                                          made.error().chain() + "); trying again");
            break;
        }
        std::optional<Event> event;
        // A timer is needed only while a listener is owed. If it wins, `event` stays empty and the
        // loop goes round to try again. A moment already past gives a zero wait, not a negative
        // one.
        if (owed > 0) {
            const Steady::duration left = std::max(next - times.clock->steady_now(), Steady::duration::zero());
            auto woke = co_await (cancel.wait() || receiver.receive() || pause_for(times.wait(left)));
            if (woke.index() == 0) break;
            if (woke.index() == 1) event = std::move(std::get<1>(woke));
        } else {
            auto woke = co_await (cancel.wait() || receiver.receive());
            if (woke.index() == 0) break;
            event = std::move(std::get<1>(woke));
        }
        if (event) take(std::move(*event));
    }

    // Stop: every client is cut off and every instance closed before the loop ends.
    abort.cancel();
    boost::system::error_code ec;
    acceptor.close(ec);
    // listen_once refers to the acceptor in this frame, so the frame has to stay until the
    // listeners have reported. Connections accepted in the meantime are not admitted; they close
    // with their event.
    while (listening > 0 || clients > 0) {
        std::optional<Event> event = co_await receiver.receive();
        if (!event) break;
        if (std::holds_alternative<Accepted>(*event))
            --listening;
        else
            --clients;
    }
    struct stat st{};
    // Removes the name only if it still belongs to the socket bound at the start, so a socket that
    // another server has since put there stays.
    if (::lstat(setup.socket.c_str(), &st) == 0 && st.st_ino == *bound) ::unlink(setup.socket.c_str());
    co_return Status{};
}

namespace {
std::atomic<bool> g_embedded_pipe{false};
std::atomic<bool> g_embedded_served{false};
}  // namespace

// True as soon as a query succeeds for one of the known install names; a query that fails counts
// as not installed.
bool installed_host_service_exists(platform::ServiceManager& services) {
    for (const os::InstallNames& names : os::kAllNames)
        if (services.query_config(names.host_service)) return true;
    return false;
}

bool embedded_status_pipe() { return g_embedded_pipe.load(); }
bool embedded_status_served() { return g_embedded_served.load(); }

asio::awaitable<void> serve_embedded(StatusContext context, async::CancellationToken cancel, audit::EventLog& log,
                                     bool installed_service, std::filesystem::path folder) {
    // Set before serving starts, so embedded_status_pipe() tells which name was chosen even if the
    // bind then fails.
    g_embedded_pipe.exchange(installed_service);
    ServerSetup setup;
    // With an installed service the embedded server takes its own name and leaves the usual one to
    // the service; without it, it serves under the usual name.
    setup.socket = status_socket(folder, installed_service ? kEmbeddedStatusPipe : kHostStatusPipe);
    setup.log = &log;
    // Runs once the socket is bound and listening, so the flag stays false when the start fails;
    // it is cleared again when serving ends.
    setup.on_serving = [] { g_embedded_served.exchange(true); };
    Status ended = co_await serve_socket(std::move(setup), std::move(context), cancel);
    g_embedded_served.exchange(false);
    if (!ended) (void)audit::report_event(log, std::string(kEmbeddedPipeStopped) + ended.error().message());
}

asio::awaitable<void> supervise(ServeRun serve, audit::EventLog& log, async::CancellationToken cancel,
                                StatusTimes times) {
    auto ex = co_await asio::this_coro::executor;
    std::uint32_t failures = 0;
    for (;;) {
        const Steady::time_point started = times.clock->steady_now();
        std::string reason;
        try {
            // Waiting on the spawned coroutine brings its exception into this try block, so a
            // throw and an error result both end as a reason for the log.
            Status ended = co_await asio::co_spawn(ex, serve(), asio::use_awaitable);
            reason = ended ? std::string("it stopped") : ended.error().chain();
        } catch (const std::exception& e) {
            // Only the text is kept here, since the language does not allow a co_await inside a
            // catch block; the delay follows after it.
            reason = e.what();
        }
        // A stop that was asked for ends here without a log entry. Without one, even a serving
        // that ended without an error is started again.
        if (cancel.is_cancelled()) co_return;
        const Steady::duration ran = times.clock->steady_now() - started;
        // A run of 600 seconds or more counts as a fresh start: after it the delay is 1 s again,
        // while a third short run in a row waits 4 s.
        failures = ran >= std::chrono::seconds(600) ? 1 : failures + 1;
        if (failures == 1 || failures % 60 == 0)
            (void)audit::report_event(log, "Host status pipe: " + reason + "; serving it again");
        auto woke = co_await (cancel.wait() || pause_for(times.wait(retry_delay(failures))));
        if (woke.index() == 0 || cancel.is_cancelled()) co_return;
    }
}

}  // namespace velmora::status
