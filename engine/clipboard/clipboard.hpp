#pragma once
// The clipboard operations both programs use: plain text within the 32 KiB
// limit of session messages, whole snapshots, copied files and pictures, and
// whether what was copied is marked private. Each operation opens the
// clipboard itself and closes it again before it returns, whatever happens.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/clipboard/backend.hpp"
#include "engine/clipboard/contents.hpp"
#include "engine/clipboard/formats.hpp"
#include "engine/core/error.hpp"

namespace velmora::clipboard {

inline constexpr std::size_t kMaxText = 32'768;          // UTF-8 bytes
inline constexpr std::size_t kMaxTextStorage = 65'538;   // UTF-16 bytes with the 0 unit
inline constexpr std::size_t kMaxFiles = 100;
inline constexpr std::size_t kMaxFileNameUnits = 32'767;
inline constexpr std::size_t kMinPicture = 40;

// The clipboard's text (empty when it has none).
Result<std::string> read_text(ClipboardBackend& clipboard);
// Replaces the clipboard with this text alone.
Status write_text(ClipboardBackend& clipboard, std::string_view text);
// Every format of the snapshot that is there and usable; the others are absent.
Result<ClipboardContents> read_contents(ClipboardBackend& clipboard);
// Replaces the clipboard with every present field of a filtered record.
Status write_contents(ClipboardBackend& clipboard, const ClipboardContents& contents);
// Whether the copying program marked the content private; false when the clipboard cannot be opened.
bool is_private_content(ClipboardBackend& clipboard);
// Copied files before a picture, then whether text is there.
Result<ClipboardKind> read_files_or_picture(ClipboardBackend& clipboard);
// Replaces the clipboard with this picture, unchanged.
Status write_picture(ClipboardBackend& clipboard, const Bytes& dib);
// Replaces the clipboard with these absolute paths as a file list.
Status write_file_list(ClipboardBackend& clipboard, const std::vector<std::string>& paths);

// Steps of the operations above.
Status set_single_format(ClipboardBackend& clipboard, std::uint32_t format, Bytes bytes);
// With the clipboard open: the format's storage when it is there and holds 1 to `limit` bytes.
std::optional<Bytes> read_format_bytes(ClipboardBackend& clipboard, std::uint32_t format, std::size_t limit);
// An absolute path: a drive letter with a separator, a UNC, device or verbatim path, or a rooted
// path of this system's own file system.
bool is_absolute_clipboard_path(std::string_view path);

// The paths of names received into `folder`, one by one, as long as each is a plain file or
// folder there. The first that is not stores "{name} did not arrive" in `error` and ends the walk.
class ClipboardPaths {
public:
    ClipboardPaths(std::filesystem::path folder, std::vector<std::string> names, std::optional<Error>& error);
    std::optional<std::filesystem::path> next();

private:
    std::filesystem::path folder_;
    std::vector<std::string> names_;
    std::optional<Error>& error_;
    std::size_t at_ = 0;
    bool done_ = false;
};

}  // namespace velmora::clipboard
