#include "host/power/noticed_shutdown.hpp"

#include "host/power_jobs/people_at_pc.hpp"

namespace velmora::power {

Status NoticedShutdown::initiate(const os::ShutdownRequest& request) {
    Status done = inner_.initiate(request);
    if (!done || request.message.empty()) return done;
    // A notice box returns at once, so none holds up the caller.
    if (auto people = power_jobs::signed_in_sessions(sessions_))
        for (const std::uint32_t session : *people)
            os::show_session_notice(prompts_, session, "Velmora", request.message,
                                    static_cast<std::uint32_t>(request.grace.count()));
    return done;
}

}  // namespace velmora::power
