#pragma once
// One Viewer per user: the first Viewer holds the lock file of the launch
// inbox; a later one hands its launch link over through a file in the inbox
// and ends once the running Viewer has taken it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/core/secret.hpp"

namespace velmora::desktop::launch {

inline constexpr std::size_t kMaxLaunchLink = 2048;

// "<local app data>/launch-inbox", or nothing when the user's data folder is unknown.
std::optional<std::filesystem::path> launch_inbox_dir();

enum class LockResult { acquired, held_elsewhere, failed };
// Takes "viewer.lock" in the folder, kept for the life of the process.
LockResult lock_viewer_instance(const std::filesystem::path& folder);
// Whether this process took the lock: only that Viewer watches the inbox.
bool holds_viewer_lock();

// Writes "<pid>-<ns>.pending" and renames it to ".launch" (a link of at most 2048 bytes, also
// an empty one) or ".show" (none, or one too long). Answers the renamed file.
Result<std::filesystem::path> hand_over(const std::filesystem::path& folder, const std::optional<std::string>& link);

struct InboxEntry {
    bool show_only = false;
    SecretBytes link;  // overwritten with zeros when the entry goes, whatever became of it
};
// Takes every ".launch" and ".show" file (renaming it to ".taken" first, so its writer sees it
// gone; a link over 2048 bytes or not UTF-8 is consumed without effect) and deletes "pending"
// and "taken" files older than 60 seconds.
std::vector<InboxEntry> take_inbox_entries(const std::filesystem::path& folder);

struct HandOffTiming {
    std::chrono::milliseconds wait{5000};
    std::chrono::milliseconds poll{100};
    std::chrono::milliseconds relock_for{10000};
    std::chrono::milliseconds relock_every{250};
};

// The single-Viewer step of the start: true when this process should end now (its link was
// handed to the running Viewer), false when it goes on to open its own window.
bool hand_off_to_running_viewer(const std::optional<std::string>& link, const HandOffTiming& timing = {});

}  // namespace velmora::desktop::launch
