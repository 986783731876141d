#pragma once
// One snapshot of the clipboard in the formats this system exchanges, the
// Windows format numbers they travel under, and the short summary the user
// interface shows for a snapshot.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::clipboard {

using Bytes = std::vector<std::uint8_t>;

// 64 MiB: the bound of every format of a snapshot, of pictures and of bundles.
inline constexpr std::size_t kMaxFormatBytes = 67'108'864;

// Standard clipboard format numbers.
inline constexpr std::uint32_t kCfDib = 8;
inline constexpr std::uint32_t kCfUnicodeText = 13;
inline constexpr std::uint32_t kCfHdrop = 15;

// Registered formats, looked up by these exact names.
inline constexpr std::string_view kHtmlFormat = "HTML Format";
inline constexpr std::string_view kRtfFormat = "Rich Text Format";
inline constexpr std::string_view kSpreadsheetFormat = "XML Spreadsheet";
inline constexpr std::string_view kExcludeFromMonitoring = "ExcludeClipboardContentFromMonitorProcessing";
inline constexpr std::string_view kViewerIgnore = "Clipboard Viewer Ignore";
inline constexpr std::string_view kIncludeInHistory = "CanIncludeInClipboardHistory";

struct ClipboardContents {
    std::optional<std::string> text{};
    std::optional<std::string> html{};  // a whole document, never the "HTML Format" header
    std::optional<std::string> rtf{};
    std::optional<std::string> spreadsheet{};
    std::optional<Bytes> picture{};  // a DIB as CF_DIB holds it

    bool empty() const noexcept { return !text && !html && !rtf && !spreadsheet && !picture; }
    friend bool operator==(const ClipboardContents&, const ClipboardContents&) = default;
};

// What `read_files_or_picture` found.
struct ClipboardKind {
    enum class Type { Files, Picture, TextOnly, Empty };
    Type type = Type::Empty;
    std::vector<std::string> files;  // for Files, in clipboard order
    Bytes picture;                   // for Picture, unchecked CF_DIB bytes
};

// "text (N characters), formatting, spreadsheet cells, a picture (N KiB)" for
// the fields present; empty text for an empty record.
std::string describe_contents(const ClipboardContents& contents);

}  // namespace velmora::clipboard
