#pragma once
// A watcher's own switch for the PC's sound. Sound is never shared before the
// sharing is on record, and it stops at once when switched off, whatever then
// happens to the record.

#include <memory>
#include <string_view>

#include "engine/session/host/session_record.hpp"
#include "engine/session/signal.hpp"

namespace velmora::session::host {

// Moves the watcher's switch to `on` and keeps the session's count of
// listening watchers and its sound demand. "Session inactive" or "Permission
// denied" by `access` change nothing; an unchanged position records nothing.
// A failed audit leaves the switch off in both directions.
asio::awaitable<Status> set_audio(std::string_view name, Signal<bool>& sound_switch, const SessionAccess& access,
                                  AuditSink& audit_sink, HostSession& s, bool on);

}  // namespace velmora::session::host
