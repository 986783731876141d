#pragma once
// The service's unexpected ends as crash reports: a query program lists the
// service manager's stop notices as Event XML (event 7031 when the service was
// restarted afterwards, 7034 when it was not), each notice of one of the
// service's names not taken in before becomes a report of the folder, and the
// folder's seen list (shared with the scan of the system's report folders)
// keeps it from being taken twice.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "engine/crash_report/summary.hpp"
#include "engine/secure_store/secure_store.hpp"

namespace velmora::crash_report {

inline constexpr std::size_t kMaxQueryOutput = 4194304;  // bytes; exactly that is still read
inline constexpr std::chrono::seconds kQueryLimit{30};
inline constexpr std::string_view kServiceStopKind = "windows-service-stop";

// The trimmed text of the first matching element of `fragment`: with a filter, one whose
// attributes hold it (with apostrophes or quotation marks); without, one with no attributes or
// attributes behind a blank. Self-closing elements never match. References are not decoded.
std::optional<std::string> xml_element_text(std::string_view fragment, std::string_view tag,
                                            std::optional<std::string_view> attribute_filter = std::nullopt);

// ("evt-<record id>", summary) of every stop notice of one of `service_names` (ASCII case
// ignored), in the text's order.
std::vector<std::pair<std::string, CrashSummary>> parse_service_stop_events(
    std::string_view xml, const std::vector<std::string>& service_names, std::string_view program,
    std::string_view version, const Clock& clock = system_clock());

// Writes the last 200 entries joined by line feeds, creating the folder; failures are ignored.
void write_seen_os_reports(const std::filesystem::path& folder, const std::vector<std::string>& entries);

// A query program and its arguments, run with the null device as input and error output.
struct EventQuery {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::chrono::steady_clock::duration limit = kQueryLimit;
};
// Its whole output, read while it runs: fails when it cannot start, exits other than 0, writes
// more than kMaxQueryOutput bytes or is still running at its limit (it is then killed).
Result<std::string> run_event_query(const EventQuery& query);

// The service manager's journal records of `unit` (journalctl's JSON lines, newest first) as the
// Event XML of its failures: one after which a restart was scheduled is 7031, one without 7034;
// the record id is the decimal sequence number of the record's cursor; `display_name` stands as
// the service's name.
std::string journal_stop_events_xml(std::string_view json_lines, std::string_view display_name);
// journalctl over the unit's records of the last 7 days, newest 50, as JSON lines.
EventQuery journal_event_query(std::string_view unit);

// Gives the stop notices as Event XML (invalid UTF-8 is replaced here).
using StopEventQuery = std::function<Result<std::string>()>;

// Stores the new stop notices the query lists; how many the store took. Never fails: a query
// that fails stores nothing and leaves the seen list alone.
std::uint32_t service_crash_events(secure_store::KeyStore& keys, const std::filesystem::path& folder,
                                   std::string_view program, std::string_view version,
                                   const std::vector<std::string>& service_names, const StopEventQuery& query,
                                   const Clock& clock = system_clock());

}  // namespace velmora::crash_report
