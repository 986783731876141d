#include "host/jobs/script_job.hpp"

#include "engine/core/utf8.hpp"
#include "host/commands/intake.hpp"

namespace velmora::jobs {

std::string script_audit_text(const VerifiedRun& run) {
    return "Library script " + commands::audit_quote(run.statement.name, kAuditedTextCharacters) + " (revision " +
           std::to_string(run.statement.revision) + ", SHA-256 " + run.statement.sha256.substr(0, 16) +
           ") as SYSTEM, timeout " + std::to_string(run.offer.timeout) + " s; script run " + run.offer.id + " by " +
           commands::audit_quote(run.offer.requested_by, kAuditedTextCharacters);
}

OutputTail output_tail(std::string_view output, std::size_t limit) {
    if (output.size() <= limit) return {utf8::sanitized(output), false};
    std::size_t start = output.size() - limit;
    while (start < output.size() && (static_cast<unsigned char>(output[start]) & 0xC0) == 0x80) ++start;
    return {utf8::sanitized(output.substr(start)), true};
}

}  // namespace velmora::jobs
