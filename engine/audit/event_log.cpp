#include "engine/audit/event_log.hpp"

namespace velmora::audit {

Status report_event(EventLog& log, std::string_view text) {
    if (text.size() > kMaxEventBytes) return fail("Audit event too large");
    return log.write(EventRecord{.source = kEventSource, .priority = kInformation, .event_id = kEventId, .message = text});
}

std::string event_text(const EventTextParts& parts) {
    std::string out;
    out.reserve(32 + parts.tenant.size() + parts.host.size() + parts.session.size() + parts.event.size() +
                parts.detail.size());
    out.append("tenant=").append(parts.tenant);
    out.append(" host=").append(parts.host);
    out.append(" session=").append(parts.session);
    out.append(" event=").append(parts.event);
    out.append(" ").append(parts.detail);
    return out;
}

}  // namespace velmora::audit
