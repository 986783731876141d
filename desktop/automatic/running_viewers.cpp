#include "desktop/automatic/running_viewers.hpp"

#include "engine/core/utf8.hpp"
#include "platform/os/known_folders.hpp"
#include "platform/os/process.hpp"

namespace velmora::desktop::automatic {

Result<std::vector<RunningViewer>> running_viewers(os::SessionProvider& sessions, std::uint32_t caller) {
    auto pids = os::process_ids();
    if (!pids) return fail(std::move(pids.error()));
    std::vector<RunningViewer> out;
    for (const std::uint32_t pid : *pids) {
        if (pid == caller) continue;
        const auto name = os::process_image_name(pid);
        if (!name || !os::equal_ascii_case(utf8::sanitized(*name), kViewerProgram)) continue;
        const auto session = os::process_session_id(sessions, static_cast<pid_t>(pid));
        if (!session) continue;
        out.push_back({pid, session->value_or(0)});
    }
    return out;
}

}  // namespace velmora::desktop::automatic
