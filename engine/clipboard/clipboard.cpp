#include "engine/clipboard/clipboard.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "engine/core/little_endian.hpp"
#include "engine/core/utf8.hpp"

namespace velmora::clipboard {

namespace {

// Closes the clipboard on every way out of an operation.
class Opened {
public:
    explicit Opened(ClipboardBackend& clipboard) : clipboard_(clipboard) {}
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    ~Opened() { clipboard_.close(); }

private:
    ClipboardBackend& clipboard_;
};

// The bytes before the first 0 byte as UTF-8 text; nothing when empty or not UTF-8.
std::optional<std::string> nul_ended_text(const std::optional<Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    text = text.substr(0, text.find('\0'));
    std::size_t scalars = 0;
    if (text.empty() || !utf8::count(text, scalars)) return std::nullopt;
    return std::string(text);
}

Bytes with_nul(std::string_view text) {
    Bytes out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

}  // namespace

std::optional<Bytes> read_format_bytes(ClipboardBackend& clipboard, std::uint32_t format, std::size_t limit) {
    if (format == 0 || !clipboard.is_format_available(format)) return std::nullopt;
    auto data = clipboard.get_data(format, limit);
    if (!data || data->empty() || data->size() > limit) return std::nullopt;
    return std::move(*data);
}

Result<std::string> read_text(ClipboardBackend& clipboard) {
    if (auto opened = clipboard.open(false); !opened) return fail(std::move(opened.error()));
    Opened guard(clipboard);
    if (!clipboard.is_format_available(kCfUnicodeText)) return std::string();
    constexpr const char* kTooLarge = "Clipboard exceeds 32K text limit or has invalid UTF-16 storage";
    auto data = clipboard.get_data(kCfUnicodeText, kMaxTextStorage);
    if (!data && data.error().code() == kFormatTooLarge) return fail(kTooLarge);
    if (!data) return fail(std::move(data.error()));
    if (data->size() > kMaxTextStorage || data->size() % 2 != 0) return fail(kTooLarge);
    auto text = utf16_to_utf8(utf16_units(data->data(), data->size()));
    if (!text) return text;
    if (text->size() > kMaxText) return fail("Clipboard exceeds 32K text limit");
    return text;
}

Status set_single_format(ClipboardBackend& clipboard, std::uint32_t format, Bytes bytes) {
    if (auto opened = clipboard.open(true); !opened) return opened;
    Opened guard(clipboard);
    if (auto emptied = clipboard.empty(); !emptied) return emptied;
    return clipboard.set_data(format, std::move(bytes));
}

Status write_text(ClipboardBackend& clipboard, std::string_view text) {
    if (text.size() > kMaxText || text.find('\0') != std::string_view::npos) return fail("Invalid clipboard text");
    return set_single_format(clipboard, kCfUnicodeText, utf16_with_terminator(text));
}

Result<ClipboardContents> read_contents(ClipboardBackend& clipboard) {
    if (auto opened = clipboard.open(false); !opened) return fail(std::move(opened.error()));
    Opened guard(clipboard);
    ClipboardContents contents;
    if (auto units = read_format_bytes(clipboard, kCfUnicodeText, kMaxFormatBytes)) {
        auto text = utf16_to_utf8(utf16_units(units->data(), units->size() & ~std::size_t{1}));
        if (text && !text->empty()) contents.text = std::move(*text);
    }
    if (auto html = read_format_bytes(clipboard, clipboard.register_format(kHtmlFormat), kMaxFormatBytes))
        contents.html = decode_html_format(*html);
    contents.rtf = nul_ended_text(read_format_bytes(clipboard, clipboard.register_format(kRtfFormat), kMaxFormatBytes));
    contents.spreadsheet =
        nul_ended_text(read_format_bytes(clipboard, clipboard.register_format(kSpreadsheetFormat), kMaxFormatBytes));
    contents.picture = read_format_bytes(clipboard, kCfDib, kMaxFormatBytes);
    return contents;
}

Status write_contents(ClipboardBackend& clipboard, const ClipboardContents& contents) {
    std::vector<std::pair<std::uint32_t, Bytes>> entries;
    if (contents.text) entries.emplace_back(kCfUnicodeText, utf16_with_terminator(*contents.text));
    if (contents.html) entries.emplace_back(clipboard.register_format(kHtmlFormat), encode_html_format(*contents.html));
    if (contents.rtf) entries.emplace_back(clipboard.register_format(kRtfFormat), with_nul(*contents.rtf));
    if (contents.spreadsheet)
        entries.emplace_back(clipboard.register_format(kSpreadsheetFormat), with_nul(*contents.spreadsheet));
    if (contents.picture) entries.emplace_back(kCfDib, *contents.picture);
    std::erase_if(entries, [](const auto& entry) { return entry.first == 0; });
    if (entries.empty()) return fail("Nothing to put on the clipboard");

    if (auto opened = clipboard.open(true); !opened) return opened;
    Opened guard(clipboard);
    if (auto emptied = clipboard.empty(); !emptied) return emptied;
    std::size_t set = 0;
    for (auto& [format, bytes] : entries)
        if (clipboard.set_data(format, std::move(bytes))) ++set;
    if (set == 0) return fail("The clipboard did not take what was copied");
    return {};
}

bool is_private_content(ClipboardBackend& clipboard) {
    if (!clipboard.open(false)) return false;
    Opened guard(clipboard);
    for (std::string_view name : {kExcludeFromMonitoring, kViewerIgnore}) {
        const std::uint32_t id = clipboard.register_format(name);
        if (id != 0 && clipboard.is_format_available(id)) return true;
    }
    const auto history = read_format_bytes(clipboard, clipboard.register_format(kIncludeInHistory), 64);
    return history && history->size() >= 4 && get_le<std::uint32_t>(history->data()) == 0;
}

Result<ClipboardKind> read_files_or_picture(ClipboardBackend& clipboard) {
    if (auto opened = clipboard.open(false); !opened) return fail(std::move(opened.error()));
    Opened guard(clipboard);
    ClipboardKind kind;
    if (clipboard.is_format_available(kCfHdrop)) {
        auto data = clipboard.get_data(kCfHdrop, kMaxFormatBytes);
        if (!data) return fail(std::move(data.error()));
        const auto names = drop_file_names(*data);
        if (names.size() > kMaxFiles) return fail("More than 100 files are on the clipboard");
        kind.type = ClipboardKind::Type::Files;
        for (const auto& units : names) {
            if (units.empty() || units.size() > kMaxFileNameUnits) return fail("Invalid copied file name");
            auto name = utf16_to_utf8(units);
            if (!name) return fail(std::move(name.error()));
            kind.files.push_back(std::move(*name));
        }
        return kind;
    }
    if (clipboard.is_format_available(kCfDib)) {
        constexpr const char* kTooLarge = "The picture on the clipboard is too large";
        auto data = clipboard.get_data(kCfDib, kMaxFormatBytes);
        if (!data && data.error().code() == kFormatTooLarge) return fail(kTooLarge);
        if (!data) return fail(std::move(data.error()));
        if (data->size() < kMinPicture || data->size() > kMaxFormatBytes) return fail(kTooLarge);
        kind.type = ClipboardKind::Type::Picture;
        kind.picture = std::move(*data);
        return kind;
    }
    kind.type = clipboard.is_format_available(kCfUnicodeText) ? ClipboardKind::Type::TextOnly : ClipboardKind::Type::Empty;
    return kind;
}

Status write_picture(ClipboardBackend& clipboard, const Bytes& dib) {
    if (dib.size() < kMinPicture || dib.size() > kMaxFormatBytes) return fail("Invalid clipboard picture");
    return set_single_format(clipboard, kCfDib, dib);
}

bool is_absolute_clipboard_path(std::string_view path) {
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (path.size() >= 3 && letter(path[0]) && path[1] == ':' && separator(path[2])) return true;
    // UNC (\\server\share), device (\\.\) and verbatim (\\?\) paths.
    if (path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2])) return true;
    return path.starts_with('/') && !path.starts_with("//");
}

Status write_file_list(ClipboardBackend& clipboard, const std::vector<std::string>& paths) {
    if (paths.empty() || paths.size() > kMaxFiles) return fail("Invalid clipboard files");
    for (const auto& path : paths)
        if (!is_absolute_clipboard_path(path) || path.find('\0') != std::string::npos)
            return fail("Invalid clipboard file");
    return set_single_format(clipboard, kCfHdrop, build_drop_files(paths));
}

ClipboardPaths::ClipboardPaths(std::filesystem::path folder, std::vector<std::string> names, std::optional<Error>& error)
    : folder_(std::move(folder)), names_(std::move(names)), error_(error) {}

std::optional<std::filesystem::path> ClipboardPaths::next() {
    if (done_ || at_ >= names_.size()) return std::nullopt;
    const std::string& name = names_[at_++];
    std::filesystem::path path = folder_ / name;
    struct stat own {};
    // The entry itself, never what a link points to: links and special files did not arrive as files.
    if (::lstat(path.c_str(), &own) != 0 || !(S_ISREG(own.st_mode) || S_ISDIR(own.st_mode))) {
        error_ = Error(name + " did not arrive");
        done_ = true;
        return std::nullopt;
    }
    return path;
}

}  // namespace velmora::clipboard
