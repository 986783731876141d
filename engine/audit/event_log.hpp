#pragma once
// The audit event writer and the narrow event-log interface it writes through.
//
// How engine code reaches a facility of the operating system (every platform layer follows
// this pattern):
//   - the engine declares the interface it needs, next to the code that uses it (here `EventLog`);
//   - operations take that interface by reference from their caller; nothing is installed
//     globally and the engine never names a backend;
//   - platform/ implements the interface over the real Linux facility, together with any
//     test backend of the same interface (here platform/journal/: the systemd journal and a
//     file sink);
//   - each program (host/, desktop/) creates the real backend once at start-up and hands it
//     down; a test passes the backend it wants.
// A backend that cannot do what is asked returns an error; it never reports success for work
// it did not do.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::audit {

// Syslog priority of an audit event ("information").
inline constexpr int kInformation = 6;

// One event as the log stores it.
struct EventRecord {
    std::string_view source;    // who wrote it ("Velmora")
    int priority = kInformation;
    std::uint32_t event_id = 0;
    std::string_view message;   // the event text, as given
};

class EventLog {
public:
    virtual ~EventLog() = default;
    // Stores one event. Fails with the facility's error when the event did not reach the log.
    virtual Status write(const EventRecord& event) = 0;
};

inline constexpr std::string_view kEventSource = "Velmora";
inline constexpr std::uint32_t kEventId = 1000;
// The largest event text in UTF-8 bytes.
inline constexpr std::size_t kMaxEventBytes = 16384;

// Writes `text` (UTF-8, one line) as one information event 1000 of the source "Velmora".
// A text over 16384 bytes fails with "Audit event too large" without touching the log; a
// failed write returns the log's error. Keeps no state: callers post the event elsewhere
// only after this succeeded.
Status report_event(EventLog& log, std::string_view text);

// The pieces of the one-line event text.
struct EventTextParts {
    std::string_view tenant;
    std::string_view host;
    std::string_view session;
    std::string_view event;   // one of the names in event_names.hpp
    std::string_view detail;
};

// "tenant=<tenant> host=<host> session=<session> event=<event> <detail>", values unchanged.
std::string event_text(const EventTextParts& parts);

}  // namespace velmora::audit
