#include "host/daemon/local_controls.hpp"

#include "host/daemon/local_rights.hpp"

namespace velmora::daemon {
namespace {

Status save(Daemon& d) {
    if (!d.steps.save_identity) return fail("No identity store to save to");
    return d.steps.save_identity(d);
}

Status write_audit(Daemon& d, const std::string& text) {
    if (d.log == nullptr) return fail("No event log");
    return audit::report_event(*d.log, text);
}

}  // namespace

Status pause_remote_access(Daemon& d, const Requester& requester) {
    if (d.session && !requester.administrator && requester.target != d.session->facts.target) {
        set_problem(*d.status, std::string(kPauseRefused));
        return {};
    }
    d.paused = true;
    d.config.locally_paused = true;
    d.config.paused_by = identity::PausedBy{requester.target, requester.sid};
    if (auto saved = save(d); !saved) return saved;
    const std::string message = "Remote access paused locally by " + requester.sid;
    (void)write_audit(d, "host=" + d.config.host_id + " " + message);
    if (d.session) end_session_locally(*d.session->control, message);
    return {};
}

Status resume_remote_access(Daemon& d, const Requester& requester) {
    if (auto allowed = check_resume_allowed(d.config.paused_by, requester); !allowed) {
        set_problem(*d.status, allowed.error().message());
        return {};
    }
    if (auto audited = write_audit(d, "host=" + d.config.host_id + " Remote access resumed locally by " + requester.sid);
        !audited) {
        set_problem(*d.status, "Remote access stays paused; Windows audit failed: " + audited.error().chain());
        return {};
    }
    d.paused = false;
    d.config.locally_paused = false;
    d.config.paused_by.reset();
    return save(d);
}

void end_session_on_request(Daemon& d, const Requester& requester, std::string_view session_id) {
    if (!d.session) return;
    const CurrentSession current{d.session->id, d.session->facts.target};
    if (auto allowed = check_end_session_right(current, requester, session_id); !allowed) {
        set_problem(*d.status, allowed.error().message());
        return;
    }
    const std::string message = "Support session ended locally by " + requester.sid;
    (void)write_audit(d, "host=" + d.config.host_id + " session=" + d.session->id + " " + message);
    end_session_locally(*d.session->control, message);
}

}  // namespace velmora::daemon
