#pragma once
// The Maintenance service's side of the update hold and the ledger: the hold
// it takes and waits for the Host to acknowledge in its health record, and the
// ledger's memory of closed transactions (the high-water mark of versions
// tried, the last outcome, an update waiting for locked files).

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "host/state/update_records.hpp"

namespace velmora::maintenance {

namespace asio = boost::asio;

inline constexpr int kHoldReads = 30;
inline constexpr std::string_view kHoldNotAcknowledged =
    "Update deferred until support sessions and enrollment prompts finish";
inline constexpr std::string_view kDeferredPrefix = "Deferred until locked files close: ";

// A wait of the given length; tests give one that moves their clock.
using Pause = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;
// The runtime's timer.
asio::awaitable<void> timer_pause(std::chrono::milliseconds duration);

// Writes a new hold and waits, reading the health record up to 30 times a second
// apart, until the Host `host` (the record read when the cycle began: same version
// and pid) echoes its nonce. Returns the nonce; on a failure the hold file is gone.
asio::awaitable<Result<std::string>> take_update_hold(const state::HostStorage& storage, const update::Health& host,
                                                      const Pause& pause = timer_pause);

// The ledger; the empty one when there is no file.
Result<update::Ledger> read_ledger(const state::HostStorage& storage);
// The ledger after closing `closed` (phase Committed or RolledBack): the high-water mark
// raised (not for a rollback over locked files), the outcome message, a commit clearing
// the deferral. A version that does not parse is the error.
Result<update::Ledger> ledger_after_close(update::Ledger ledger, const update::Transaction& closed);

}  // namespace velmora::maintenance
