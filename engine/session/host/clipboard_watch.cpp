#include "engine/session/host/clipboard_watch.hpp"

#include <optional>

#include "engine/session/host/main_loop.hpp"
#include "engine/session/host_messages.hpp"

namespace velmora::session::host {

namespace {

struct SequenceAnswer {
    std::uint64_t sequence = 0;
    bool is_private = false;
};

// The PC's clipboard sequence; none for an error or an answer without one.
asio::awaitable<std::optional<SequenceAnswer>> ask_sequence(HostSession& s) {
    auto asking = checked(s.desktop->request(Command{Command::ClipboardSequence{}}, 0));
    Result<json::Value> answer = co_await std::move(asking);
    if (!answer || answer->as_object() == nullptr) co_return std::nullopt;
    const json::Value* sequence = answer->find("sequence");
    const std::optional<std::uint64_t> n = sequence != nullptr ? sequence->as_u64() : std::nullopt;
    if (!n) co_return std::nullopt;
    const json::Value* marked = answer->find("private");
    const bool is_private = marked != nullptr && marked->as_bool() != nullptr && *marked->as_bool();
    co_return SequenceAnswer{*n, is_private};
}

asio::awaitable<bool> paused(HostSession& s) {
    auto locking = s.pause->mutex.lock();
    AsyncMutex::Guard guard = co_await std::move(locking);
    co_return s.pause->value;
}

}  // namespace

asio::awaitable<Status> watch_clipboard_sequence(HostSession& s, PumpTimer& timer) {
    if (!s.capabilities.clipboard_formats) co_return co_await wait_for_end(s);
    // The sequence at the last check; none at the start and after every
    // interruption, so that the first check after one only records it.
    std::optional<std::uint64_t> known;
    for (;;) {
        auto waiting = timer.wait_until(s.clock->steady_now() + kClipboardWatchInterval);
        co_await std::move(waiting);
        co_await async::throw_if_cancelled();
        if (!s.clipboard_watch) {
            known.reset();
            continue;
        }
        auto reading = paused(s);
        if (const bool held = co_await std::move(reading); held) {
            known.reset();
            continue;
        }
        if (!s.controlling->load()) {
            known.reset();
            continue;
        }
        auto asking = ask_sequence(s);
        const std::optional<SequenceAnswer> answer = co_await std::move(asking);
        if (!answer) continue;
        // Exchanged, so that a write landing between two checks is never lost.
        const bool viewer_wrote = s.viewer_wrote_clipboard.exchange(false);
        const bool changed = known && *known != answer->sequence;
        known = answer->sequence;
        if (viewer_wrote || !changed || answer->is_private) continue;
        auto notice = json_packet(clipboard_changed_notice(answer->sequence));
        if (!notice) co_return fail(std::move(notice.error()));
        s.viewer_queue.try_send(std::move(*notice));
    }
}

asio::awaitable<Status> run_clipboard_watch(HostSession& s) {
    auto timer = steady_pump_timer(s.executor, *s.clock);
    auto watching = watch_clipboard_sequence(s, *timer);
    Status done = co_await std::move(watching);
    co_return done;
}

}  // namespace velmora::session::host
