#pragma once
// Reading the systemd journal as the Windows System and Application logs: System holds the
// entries of the kernel and of system units, Application every other (user units, programs,
// and our own "Velmora" entries). Critical is priority 0 to 2, error 3.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::platform {

enum class JournalLog : std::uint8_t { system, application };

struct JournalEvent {
    std::uint64_t realtime_usec = 0;  // when it was logged, microseconds since 1970
    int priority = 3;
    std::string provider;                   // SYSLOG_IDENTIFIER, else _COMM; may be empty
    std::optional<std::uint32_t> event_id;  // VELMORA_EVENT_ID, when it is a number
    std::optional<std::string> message;     // MESSAGE as logged
};

// Which log a journal entry belongs to, from its transport, its units and its identifier.
JournalLog journal_log_of(std::string_view transport, std::string_view system_unit, std::string_view user_unit,
                          std::string_view identifier);

// The newest `count` critical and error entries of `log`, newest first. `directory`: journal
// files of that folder only; empty: the machine's journal.
Result<std::vector<JournalEvent>> read_journal_errors(JournalLog log, std::uint32_t count,
                                                      const std::filesystem::path& directory = {});

}  // namespace velmora::platform
