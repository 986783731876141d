#include "host/daemon/local_rights.hpp"

#include <algorithm>

namespace velmora::daemon {
namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

}  // namespace

Status check_resume_allowed(const std::optional<identity::PausedBy>& paused_by, const Requester& requester) {
    if (!paused_by || requester.administrator || requester.target == paused_by->target ||
        same_ignoring_ascii_case(requester.sid, paused_by->sid))
        return {};
    return fail(std::string(kResumeRefused));
}

Status check_end_session_right(const std::optional<CurrentSession>& current, const Requester& requester,
                               std::string_view session_id) {
    if (!current || current->id != session_id) return fail(std::string(kSessionAlreadyEnded));
    if (requester.administrator || requester.target == current->target) return {};
    return fail(std::string(kEndSessionRefused));
}

}  // namespace velmora::daemon
