#pragma once
// The file area's view of this machine's folders: held directory descriptors
// and the drive map behind the engine's folder interface, and the session's
// default file area for the desktop side's operations.

#include <memory>

#include "engine/core/error.hpp"
#include "engine/desktop/clipboard_access.hpp"
#include "engine/files/storage/file_area.hpp"
#include "engine/files/storage/folders.hpp"
#include "platform/files/drives.hpp"

namespace velmora::platform::files {

// A held directory as the engine's held folder.
std::unique_ptr<velmora::files::storage::HeldFolder> held_folder(HeldDirectory directory);

// The folders of this machine under the drive map `drives`.
std::shared_ptr<velmora::files::storage::Folders> area_folders(DriveMap drives);

// The session's file area in the user's Downloads folder ("Velmora"), as the
// desktop side's operations use it; "No interactive user profile" without a
// usable $HOME.
Result<std::unique_ptr<desktop::FileArea>> open_downloads_file_area();

}  // namespace velmora::platform::files
