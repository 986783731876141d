#pragma once
// Readers of two report formats of the system's own crash collector: JSON
// crash reports (".ips": a JSON header line, then a JSON body) and text hang
// reports (".hang": "key: value" lines). Pure functions of the text and the
// clock; the caller finds the file and bounds its size.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/clock.hpp"
#include "engine/crash_report/summary.hpp"

namespace velmora::crash_report {

inline constexpr std::size_t kReportFieldLines = 80;
inline constexpr std::size_t kIpsFrames = 40;

std::optional<CrashSummary> summary_from_ips_report(std::string_view text, std::string_view program,
                                                    const Clock& clock = system_clock());
std::optional<CrashSummary> summary_from_hang_report(std::string_view text, std::string_view program,
                                                     const Clock& clock = system_clock());

// The trimmed value of the first "key: value" line of `key` among the first
// kReportFieldLines lines.
std::optional<std::string> report_field(std::string_view text, std::string_view key);

// The frame texts of the faulting thread of a parsed ".ips" body: its symbol,
// else "<image>+<offset>", at most kIpsFrames.
std::vector<std::string> ips_frame_texts(const json::Value& body);

}  // namespace velmora::crash_report
