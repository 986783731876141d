/*
 * Drives the inventory loop as a coroutine: `report_task` owns the refresh deadline and the last
 * attempt, and `pass` works on both by reference while it goes through refresh, collection,
 * fingerprint and upload. Blocking work runs on named threads, which answer by two routes: a
 * record comes through a one-slot channel, the update status through the lock in `ReportShared`.
 * That state is held by shared pointer because a thread can outlive the pass that started it. Its
 * two atomic flags are claimed before a spawn and cleared by the thread's body, or by the spawning
 * side when the spawn fails.
 */
#include "host/inventory/report_task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>

#include "engine/core/channel.hpp"
#include "engine/core/thread.hpp"
#include "engine/json/value.hpp"
#include "host/inventory/collect.hpp"
#include "host/inventory/updates.hpp"

namespace velmora::inventory {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Instant = std::chrono::steady_clock::time_point;

// The last upload attempt, accepted or not, so a refused record is not posted again on the next
// pass unless its fingerprint changes.
struct LastAttempt {
    Instant ended;
    std::string fingerprint;
};

asio::awaitable<void> timer_sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Copies the status under the lock. Without a sound lock the record carries the default status,
// "pending", and the pass goes on.
UpdateStatus snapshot(ReportShared& shared) {
    auto lock = shared.updates.lock_sound();
    if (!lock) return UpdateStatus{};
    return **lock;
}

// The deadline moves only once the flag is won: while an older refresh still runs it stays in the
// past, and the next pass tries again. The thread gets its own copies of `shared` and `check`,
// since `parts` may be gone before it ends.
void start_refresh(const ReportParts& parts, Instant now, Instant& next_refresh) {
    if (now < next_refresh) return;
    bool expected = false;
    if (!parts.shared->refresh_running.compare_exchange_strong(expected, true)) return;
    next_refresh = now + kRefreshInterval;
    auto shared = parts.shared;
    auto check = parts.check_updates;
    if (!spawn_named_thread(std::string(kRefreshThread), [shared, check] { refresh_updates(check, *shared); }))
        shared->refresh_running = false;
}

// The record of this pass, or the error that fails it.
asio::awaitable<Result<InventoryReport>> collect_record(const ReportParts& parts) {
    // A collection that has not ended keeps its thread; a second one is not started beside it.
    bool expected = false;
    if (!parts.shared->collection_running.compare_exchange_strong(expected, true))
        co_return fail(std::string(kCollectionTimedOut));
    // No structured binding: g++ 12 destroys one twice in a coroutine frame.
    auto ends = async::channel<InventoryReport>(1);
    async::Sender<InventoryReport> sender = std::move(ends.first);
    async::Receiver<InventoryReport> receiver = std::move(ends.second);
    CollectionContext context{parts.collect, snapshot(*parts.shared), parts.shared};
    // The thread owns the only sender, so its end closes the channel and wakes the receiver even
    // when no record was sent.
    Status started = spawn_named_thread(std::string(kCollectionThread),
                                        [context = std::move(context), sender = std::move(sender)]() mutable {
                                            collect_on_thread(std::move(context), std::move(sender));
                                        });
    if (!started) {
        // No thread runs that could clear the flag; left set, it would fail every later pass as
        // timed out.
        parts.shared->collection_running = false;
        co_return std::unexpected(std::move(started.error()));
    }
    // Named, not temporaries of the co_await: g++ 12 mishandles those in coroutine frames.
    auto record_wait = receiver.receive();
    auto limit = parts.sleep(kCollectionLimit);
    // Index 0 is the channel, index 1 the limit. Losing the race does not stop the thread: its
    // flag stays set until the collection ends, and passes until then fail at once.
    auto first = co_await (std::move(record_wait) || std::move(limit));
    if (first.index() == 1) co_return fail(std::string(kCollectionTimedOut));
    auto record = std::get<0>(std::move(first));
    if (!record) co_return fail(std::string(kNoRecord));
    co_return std::move(*record);
}

asio::awaitable<Status> pass(const ReportParts& parts, Instant& next_refresh, std::optional<LastAttempt>& last) {
    start_refresh(parts, parts.clock->steady_now(), next_refresh);
    auto record = co_await collect_record(parts);
    if (!record) co_return std::unexpected(std::move(record.error()));
    // Whatever the collector put here is discarded; only `parts.identity` may fill these two.
    record->identity_protection.reset();
    record->key_rotated_at.reset();
    if (parts.identity) {
        if (auto fields = parts.identity()) {
            record->identity_protection = std::move(fields->protection);
            record->key_rotated_at = fields->key_rotated_at;
        }
    }
    std::string print = fingerprint(*record);
    const Instant now = parts.clock->steady_now();
    // With passes about 120 s apart, an unchanged record is skipped at 840 s and sent again at
    // about 960 s, the first pass at or beyond 900 s.
    const bool due = !last || now - last->ended >= kResendAfter || print != last->fingerprint;
    if (!due) co_return Status{};
    auto posting = parts.post(upload_object(*record));
    Status posted = co_await std::move(posting);
    // Stored before the outcome is looked at, with the clock read again, so the 900 s count from
    // the end of the post.
    last = LastAttempt{parts.clock->steady_now(), std::move(print)};
    if (!posted) co_return fail(std::string(kNotAccepted), std::move(posted.error()));
    co_return Status{};
}

}  // namespace

void collect_on_thread(CollectionContext context, async::Sender<InventoryReport> reply) {
    std::optional<InventoryReport> record;
    try {
        record = context.collect(context.updates);
    } catch (const std::exception&) {
        // Ends without a record.
    }
    // Over before its record is handed on, so that the pass that takes it may start the next.
    if (context.shared) context.shared->collection_running = false;
    // Refused once the pass has given up on it: the late record is dropped.
    if (record) (void)reply.try_send(std::move(*record));
}

// The check runs before the lock is taken, so a slow one never blocks `snapshot`. The flag is
// cleared last, so no new refresh starts before this result is stored.
void refresh_updates(const std::function<UpdateStatus()>& check, ReportShared& shared) {
    UpdateStatus result = check ? check() : windows_updates();
    if (auto lock = shared.updates.lock_sound()) **lock = std::move(result);
    shared.refresh_running = false;
}

// `parts` is taken by value and lives in this coroutine's frame, which keeps the references held
// by `pass` and `collect_record` valid across their waits.
asio::awaitable<void> report_task(ReportParts parts, async::CancellationToken stop) {
    if (!parts.collect) parts.collect = [](const UpdateStatus& u) { return collect(u); };
    if (!parts.check_updates) parts.check_updates = [] { return windows_updates(); };
    if (!parts.sleep) parts.sleep = timer_sleep;
    // Already due, so the first pass starts a refresh; its own record may still say "pending".
    Instant next_refresh = parts.clock->steady_now();
    std::optional<LastAttempt> last;
    for (;;) {
        Status outcome = co_await pass(parts, next_refresh, last);
        if (parts.on_pass) parts.on_pass(outcome);
        auto stopped = stop.wait();
        auto pause = parts.sleep(kPassPause);
        co_await (std::move(stopped) || std::move(pause));
        if (stop.is_cancelled()) co_return;
    }
}

}  // namespace velmora::inventory
