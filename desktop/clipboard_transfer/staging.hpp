#pragma once
// The folders where clipboard files wait on this PC before they cross, inside the user's private
// temporary folder, never the system's shared one. Every use checks the folder again (a real
// folder, not a link, this account's, closed to others), and every file in it is created new,
// without following a link at its name, so nothing planted there is read, written or removed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::desktop::clipboard_transfer {

inline constexpr std::string_view kClipboardStaging = "Velmora clipboard";
inline constexpr std::string_view kPasteStaging = "Velmora paste";
inline constexpr std::string_view kPictureNamePrefix = "Clipboard picture ";

// The system's message for an errno value, as a file error is shown ("... (os error 2)").
std::string os_error_text(int code);
// A failure whose message is that text.
std::unexpected<Error> os_failure(int code);

// The folder `name` in the user's private temporary folder, made 0700 when missing. Its failure's
// message is the system's text.
Result<std::filesystem::path> staging_folder(std::string_view name);
// staging_folder("Velmora clipboard").
Result<std::filesystem::path> clipboard_temp_folder();

// Makes the new private folder `name` in the checked folder `parent`; EEXIST when anything is
// there.
Result<std::filesystem::path> make_private_folder(const std::filesystem::path& parent, std::string_view name);

// Writes `bytes` to a new file in the checked folder `folder` under the first of `candidate(1)`,
// `candidate(2)`, ... (at most 1000) that is not taken. A file it made but could not fill is
// removed again; nothing else is ever touched.
Result<std::filesystem::path> write_new_file(const std::filesystem::path& folder,
                                             const std::function<std::string(unsigned)>& candidate,
                                             std::span<const std::uint8_t> bytes);

// A file this program staged, removed when the holder goes, also when the call that staged it is
// abandoned part way.
class StagedFile {
public:
    explicit StagedFile(std::filesystem::path path) : path_(std::move(path)) {}
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// The file's bytes, at most `limit` + 1 of them, so that a file over the limit is told without
// reading it all. A link at `path` is refused.
Result<std::vector<std::uint8_t>> read_at_most(const std::filesystem::path& path, std::uint64_t limit);

// Candidate n of a picture staged at `seconds`: "Clipboard picture <seconds>-<k>.bmp", where k is
// new for every candidate the process asks for, so two pictures of one second never meet.
std::string picture_file_name(std::uint64_t seconds);

}  // namespace velmora::desktop::clipboard_transfer
