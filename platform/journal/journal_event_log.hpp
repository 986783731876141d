#pragma once
// Audit events in the systemd journal: identifier "Velmora", priority information, the event
// id in a field of its own, one journal entry per event.
//
// The entry goes to journald's native socket as one datagram, written here rather than through
// sd_journal_send(), which reports success when no journal is listening: an audit event that did
// not reach the journal must fail, because the caller posts it to the server only after this
// write succeeded.

#include <string>
#include <string_view>

#include "engine/audit/event_log.hpp"

namespace velmora::platform {

inline constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";
// The journal field that carries an event's id.
inline constexpr std::string_view kEventIdField = "VELMORA_EVENT_ID";

// The event's fields MESSAGE, PRIORITY, SYSLOG_IDENTIFIER and VELMORA_EVENT_ID in the journal's
// encoding ("NAME=value\n", or for a value holding a line break "NAME\n", its length as 64-bit
// little-endian, the value and "\n"): the body of a native datagram and of an export-format entry.
std::string journal_fields(const audit::EventRecord& event);

class JournalEventLog final : public audit::EventLog {
public:
    // `socket_path` is journald's native socket; tests point it at a journald of their own.
    explicit JournalEventLog(std::string socket_path = std::string(kJournalSocket));

    // Opens a socket, sends the entry and closes the socket again. Fails with the errno of the
    // failed call: ENOENT or ECONNREFUSED when no journal listens at the socket path.
    Status write(const audit::EventRecord& event) override;

private:
    std::string socket_path_;
};

}  // namespace velmora::platform
