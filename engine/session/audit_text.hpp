#pragma once
// Texts that quote outside data in audit details and in errors sent to a
// Viewer, and the details of the audit events for file transfers, clipboard
// reads from the PC and recording changes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json/value.hpp"

namespace velmora::session {

inline constexpr std::size_t kAuditTextLimit = 600;

// Control characters (U+0000-U+001F, U+007F-U+009F) become "?", and the text
// is cut to at most 600 characters. Bytes that are not UTF-8 become U+FFFD.
std::string clean_audit_text(std::string_view text);

// The folder that stands for an entry of the transfer folder itself.
inline constexpr std::string_view kTransferFolderText = "Velmora transfer folder";

// The cleaned full path of an entry `name` of `folder`: a folder that begins
// with "/" is joined with "/" after its trailing slashes go; any other has its
// slashes turned into backslashes, loses one trailing backslash and is joined
// with "\". No folder, or an empty one, is the transfer folder.
std::string describe_transfer_folder(std::optional<std::string_view> folder, std::string_view name);

// The `name` texts of the objects of a JSON array, in order, as views into
// it; other elements are skipped, and a missing or non-array value gives none.
std::vector<std::string_view> collect_names(const json::Value* array);
// The same for the array held by `member` of an object, copied.
std::vector<std::string> names_under_key(const json::Value& object, std::string_view member);

// Which answer a clipboard read's detail describes.
enum class ClipboardReadKind {
    formats,  // clipboardFormats
    text,     // clipboardRead, whose files without folders take the shorter form
};

// The detail of a "clipboard.read" event for what the PC's clipboard
// answered, not yet cleaned: the picture, the bundle, the files and folders,
// or the text.
std::string clipboard_read_audit_text(const json::Value& answer,
                                      ClipboardReadKind kind = ClipboardReadKind::formats);

// What was sent while the Viewer recorded.
struct RecordingProgress {
    std::optional<std::uint64_t> viewer_bytes;  // the Viewer's last reported byte count
    std::uint64_t frames = 0;                   // frames the PC sent while it recorded
    std::uint64_t bytes = 0;                    // bytes the PC sent while it recorded
};

// The detail of "session.recording_on" / "session.recording_off" at PC time
// `pc_time` (seconds since 1970 UTC).
std::string recording_notice(bool on, bool reports_progress, std::uint64_t pc_time,
                             const std::optional<RecordingProgress>& progress);

// "YYYY-MM-DDTHH:MM:SSZ" of seconds since 1970 UTC.
std::string format_utc(std::uint64_t seconds);

}  // namespace velmora::session
