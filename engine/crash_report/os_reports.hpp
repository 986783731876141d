#pragma once
// The system's own crash and hang reports of the program's executables: the
// report folders are scanned, each new report is turned into a summary and
// stored, and a seen list in the report folder makes each count once. On this
// platform the fatal-signal handler writes the "Report.wer" folders.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/clock.hpp"
#include "engine/crash_report/summary.hpp"
#include "engine/secure_store/secure_store.hpp"

namespace velmora::crash_report {

inline constexpr std::string_view kSeenListName = "seen-os-reports.txt";
inline constexpr std::size_t kMaxSeenEntries = 200;
inline constexpr std::uint64_t kOldestOsReport = 604800;   // seconds before the scan
inline constexpr std::uint64_t kMaxOsReportFile = 2097152;  // bytes; exactly that is still read
inline constexpr std::size_t kHangSignatureDigits = 16;

// The report folders of the user's and the machine's data folders, archive
// then queue: "<data>/WER/ReportArchive" and "<data>/WER/ReportQueue".
std::vector<std::filesystem::path> wer_report_dirs();

// Stores every report of the roots that is the program's (its entry name
// begins with an executable name's pattern), not older than kOldestOsReport
// and not seen before; the number the store took. Never fails.
std::uint32_t collect_os_reports(secure_store::KeyStore& keys, const std::filesystem::path& report_folder,
                                 std::string_view program, const std::vector<std::string>& executable_names,
                                 const std::vector<std::filesystem::path>& roots, const Clock& clock = system_clock());

// One "Report.wer" (UTF-16LE behind FF FE, else UTF-8) as a crash or hang summary.
std::optional<CrashSummary> summary_from_wer_report(std::string_view bytes, std::string_view program,
                                                    const Clock& clock = system_clock());

// The value of the signature named `name` (ASCII case ignored) of a report,
// whose names and values are keyed by their index texts ("Sig[<index>]").
using WerSignatures = std::map<std::string, std::string, std::less<>>;
std::optional<std::string> wer_signature(const WerSignatures& names, const WerSignatures& values,
                                         std::string_view name);

// The seen list: its entries (none when it cannot be read or is no UTF-8),
// and its writing (the last kMaxSeenEntries, joined by line feeds).
std::vector<std::string> read_seen_list(const std::filesystem::path& report_folder);
std::string seen_list_text(const std::vector<std::string>& entries);

}  // namespace velmora::crash_report
