#pragma once
// The report store: one program's crash and hang reports, kept until they are
// uploaded or expire. Each report is a sanitized CrashSummary sealed for the
// user and named after its id, so a repeat of a failure merges into its file.
// The folder is the whole state; every operation takes it, so the service's
// collectors keep theirs in a folder of their own.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/clock.hpp"
#include "engine/crash_report/summary.hpp"
#include "engine/secure_store/secure_store.hpp"

namespace velmora::crash_report {

inline constexpr std::size_t kMaxReportFiles = 20;
inline constexpr std::size_t kMaxReportText = 63488;
inline constexpr std::size_t kMaxReportFile = 65536;
inline constexpr std::uint64_t kReportLifetime = 604800;  // seconds after lastSeen
inline constexpr std::size_t kMaxListedReports = 20;

struct StoredReport {
    std::string id;
    std::filesystem::path path;
    CrashSummary summary;
};

// The user's data folder, "crash-reports" and `program`; none when the data
// folder cannot be told. Creates nothing.
std::optional<std::filesystem::path> report_dir(std::string_view program);

// Stores or merges one report; the report file's path when it was written.
// Stores of one process take turns, so two threads never share a temporary file.
std::optional<std::filesystem::path> store_report(secure_store::KeyStore& keys, const std::filesystem::path& folder,
                                                  const CrashSummary& summary);
// The same for the fault hook, which must never wait: gives none at once while
// another thread of the process is storing.
std::optional<std::filesystem::path> try_store_report(secure_store::KeyStore& keys,
                                                      const std::filesystem::path& folder,
                                                      const CrashSummary& summary);

// One sealed report file as read (not sanitized again); none when it is not a
// plain file of at most kMaxReportFile bytes, does not open, does not read as
// a record, or its name is not its record's id.
std::optional<CrashSummary> load_report(secure_store::KeyStore& keys, const std::filesystem::path& path);

// Seals plain ".json" reports, deletes unusable and expired reports, and gives
// the rest, oldest firstSeen first, at most kMaxListedReports.
std::vector<StoredReport> load_pending_reports(secure_store::KeyStore& keys, const std::filesystem::path& folder,
                                               const Clock& clock = system_clock());

// Deletes the report of `id` (16 hexadecimal digits of either case); any
// other id does nothing. Errors are ignored.
void remove_report(const std::filesystem::path& folder, std::string_view id);

// Entries "<16 hex digits>.<extension>", in the folder's order.
std::vector<std::filesystem::path> list_files_with_extension(const std::filesystem::path& folder,
                                                             std::string_view extension);
// The ".dat" entries, then the ".json" ones.
std::vector<std::filesystem::path> stored_report_files(const std::filesystem::path& folder);

}  // namespace velmora::crash_report
