/*
 * Lists the processes once and keeps those that run the given file in a session with a signed-in
 * user. The shorter overload only supplies the installed path to the longer one, which does the
 * filtering. Failing to list the processes is an error, while a failed lookup for one process or
 * for the sessions just leaves entries out.
 */
#include "desktop/automatic/running_viewers.hpp"

#include <algorithm>
#include <system_error>

#include "engine/paths/paths.hpp"
#include "platform/os/process.hpp"

namespace velmora::desktop::automatic {

std::filesystem::path installed_viewer_file() {
    return paths::program_files() / "Velmora Viewer" / std::string(kViewerProgram);
}

Result<std::vector<RunningViewer>> running_viewers(os::SessionProvider& sessions, std::uint32_t caller,
                                                   const std::filesystem::path& installed) {
    auto pids = os::process_ids();
    if (!pids) return fail(std::move(pids.error()));
    // The executable link names the program's real path, links resolved.
    std::error_code ec;
    // weakly_canonical also resolves a path whose last parts do not exist, so a missing program
    // file still gives something to compare with.
    std::filesystem::path file = std::filesystem::weakly_canonical(installed, ec);
    if (ec) file = installed;
    // The sessions somebody is signed in to; none known, no Viewer counts.
    std::vector<std::uint32_t> signed_in;
    if (auto all = sessions.sessions())
        for (const os::SessionRecord& r : *all)
            if (!r.greeter) signed_in.push_back(r.id);
    std::vector<RunningViewer> out;
    for (const std::uint32_t pid : *pids) {
        if (pid == caller) continue;
        const auto image = os::process_image(pid);
        if (!image || image->path != file) continue;
        const auto session = os::process_session_id(sessions, static_cast<pid_t>(pid));
        // Both layers must hold a value before `**session` is read, so the order of these tests
        // matters.
        if (!session || !*session || std::find(signed_in.begin(), signed_in.end(), **session) == signed_in.end())
            continue;
        out.push_back({pid, **session});
    }
    return out;
}

Result<std::vector<RunningViewer>> running_viewers(os::SessionProvider& sessions, std::uint32_t caller) {
    return running_viewers(sessions, caller, installed_viewer_file());
}

}  // namespace velmora::desktop::automatic
