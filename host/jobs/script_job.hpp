#pragma once
// What a script job says of itself: the audit description of its run and the
// tail of its output that its answer carries (script jobs do not stream).

#include <cstddef>
#include <string>
#include <string_view>

#include "host/jobs/script_run.hpp"

namespace velmora::jobs {

inline constexpr std::size_t kOutputTailLimit = 4096;
// The script's name and the requester, each within this many characters.
inline constexpr std::size_t kAuditedTextCharacters = 120;

// "Library script "<name>" (revision R, SHA-256 <16 hex>) as SYSTEM, timeout T s; script run ID by
// "<requester>"": the name and the requester quoted with their quotes and backslashes escaped, so
// that neither can forge a field or a line of the record.
std::string script_audit_text(const VerifiedRun& run);

struct OutputTail {
    std::string text;  // ill-formed UTF-8 as U+FFFD
    bool cut = false;
};
// The last `limit` bytes of the output, less the continuation bytes at their start; the whole
// output when it is no longer.
OutputTail output_tail(std::string_view output, std::size_t limit = kOutputTailLimit);

}  // namespace velmora::jobs
