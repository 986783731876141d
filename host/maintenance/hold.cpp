#include "host/maintenance/hold.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/relocation/services.hpp"
#include "host/update/version.hpp"

namespace velmora::maintenance {

asio::awaitable<void> timer_pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<Result<std::string>> take_update_hold(const state::HostStorage& storage, const update::Health& host,
                                                      const Pause& pause) {
    auto nonce = relocation::unix_nanos_text(storage.services.time());
    if (!nonce) co_return fail(std::move(nonce.error()));
    if (auto written = state::write_update_hold(storage.services, storage.dir, *nonce, false); !written)
        co_return fail(std::move(written.error()));
    auto give_up = [&](Error error) -> Result<std::string> {
        if (auto removed = state::remove_state_file(storage, state::kUpdateHoldFile); !removed)
            return fail(std::move(removed.error()));
        return fail(std::move(error));
    };
    for (int read = 1; read <= kHoldReads; ++read) {
        auto health = state::read_update_health(storage);
        if (!health) co_return give_up(std::move(health.error()));
        if (*health && (*health)->hold == *nonce && (*health)->version == host.version && (*health)->pid == host.pid)
            co_return std::move(*nonce);
        if (read < kHoldReads) co_await pause(std::chrono::seconds(1));
    }
    co_return give_up(Error(std::string(kHoldNotAcknowledged)));
}

Result<update::Ledger> read_ledger(const state::HostStorage& storage) {
    auto ledger = state::read_update_ledger(storage);
    if (!ledger) return fail(std::move(ledger.error()));
    return ledger->value_or(update::Ledger{});
}

Result<update::Ledger> ledger_after_close(update::Ledger ledger, const update::Transaction& closed) {
    using update::TransactionPhase;
    const std::string& version = closed.manifest.version;
    const bool committed = closed.phase == TransactionPhase::Committed;
    const bool locked = !committed && closed.retry_after_unlock;
    if (!locked) {
        if (ledger.high_water.empty()) {
            // A first mark must be a version too, or every later close would fail on it.
            if (auto parsed = update::SemanticVersion::parse(version); !parsed) return fail(std::move(parsed.error()));
            ledger.high_water = version;
        } else {
            // The transaction's version first, so a bad version in it is the error named.
            auto order = update::compare_version_texts(version, ledger.high_water);
            if (!order) return fail(std::move(order.error()));
            if (*order > 0) ledger.high_water = version;
        }
    }
    if (locked) {
        ledger.message = std::string(kDeferredPrefix) + version;
    } else {
        ledger.message = std::string(committed ? "Committed" : "RolledBack") + ": " + version;
    }
    if (committed) ledger.deferred.reset();
    return ledger;
}

}  // namespace velmora::maintenance
