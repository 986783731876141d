#pragma once
// The Viewers open on the PC, which the update run waits for before it starts the installer and
// starts again afterwards in the sessions they ran in.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "platform/os/sessions.hpp"

namespace velmora::desktop::automatic {

// The Viewer's program file; our programs carry no ".exe" on disk.
inline constexpr std::string_view kViewerProgram = "Velmora-Viewer";

// The installed Viewer: kViewerProgram in the folder "Velmora Viewer" of the program files.
std::filesystem::path installed_viewer_file();

struct RunningViewer {
    std::uint32_t pid = 0;
    std::uint32_t session = 0;  // the signed-in session it runs in
    friend bool operator==(const RunningViewer&, const RunningViewer&) = default;
};

// Every process but `caller` that runs the installed Viewer's own file `installed` (started
// through it or through a link to it, also once that file was replaced since), in a session
// somebody is signed in to, in the order of the process list. A program of that name elsewhere
// is not the Viewer, and a process in no session or at the sign-in screen is nobody's open
// Viewer: any account could otherwise hold the update back by running one. A process whose
// session cannot be told is left out. Fails only when the processes cannot be listed.
Result<std::vector<RunningViewer>> running_viewers(os::SessionProvider& sessions, std::uint32_t caller,
                                                   const std::filesystem::path& installed);
// The same for the installed_viewer_file().
Result<std::vector<RunningViewer>> running_viewers(os::SessionProvider& sessions, std::uint32_t caller);

}  // namespace velmora::desktop::automatic
