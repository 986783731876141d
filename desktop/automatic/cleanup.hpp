#pragma once
// Removal of the folders an earlier automatic update left in the temporary
// folder. The update jobs run as root, so nothing here ever follows a link:
// a link planted inside a staging folder is removed, never what it points to.

#include <filesystem>
#include <optional>

namespace velmora::desktop::automatic {

// Whether `folder` is one of the update's own folders that may be deleted: named "Velmora-setup-…"
// directly in the temporary folder, or "Velmora-update-…" directly in it or in the installer's
// private folder; never a path with a "." or ".." component. Paths are compared component by component.
bool is_update_folder(const std::filesystem::path& folder, const std::filesystem::path& temp,
                      const std::optional<std::filesystem::path>& installer_folder);

// The installer's private folder: the recorded scratch folder when it lies directly in the
// temporary folder and is named "Velmora-setup-…".
std::optional<std::filesystem::path> installer_folder(const std::optional<std::filesystem::path>& scratch,
                                                      const std::filesystem::path& temp);

// Deletes the absolute `path` and everything below it by descriptor, following no link, neither
// on the way to it nor inside it (a link is removed as itself). Errors are ignored, as the
// cleanup ignores them.
void remove_tree(const std::filesystem::path& path) noexcept;

// Deletes the recorded staging and scratch folders that pass `is_update_folder`.
void clean_update_folders(const std::filesystem::path& temp, const std::optional<std::filesystem::path>& staging,
                          const std::optional<std::filesystem::path>& scratch);

}  // namespace velmora::desktop::automatic
