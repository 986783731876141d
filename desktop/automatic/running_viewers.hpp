#pragma once
// The Viewers open on the PC, which the update run waits for before it starts the installer and
// starts again afterwards in the sessions they ran in.

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "platform/os/sessions.hpp"

namespace velmora::desktop::automatic {

// The Viewer's program file; our programs carry no ".exe" on disk.
inline constexpr std::string_view kViewerProgram = "Velmora-Viewer";

struct RunningViewer {
    std::uint32_t pid = 0;
    std::uint32_t session = 0;  // 0: in no login session
    friend bool operator==(const RunningViewer&, const RunningViewer&) = default;
};

// Every process but `caller` whose program file is named kViewerProgram, ASCII case ignored, in
// the order of the process list. A process whose session cannot be told is left out. Fails only
// when the processes cannot be listed.
Result<std::vector<RunningViewer>> running_viewers(os::SessionProvider& sessions, std::uint32_t caller);

}  // namespace velmora::desktop::automatic
