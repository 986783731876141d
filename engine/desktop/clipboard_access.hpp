#pragma once
// What the desktop side's operations thread needs of the clipboard, the file
// area and the technician tools, and nothing more. The clipboard and file
// storage modules implement it; the desktop side never touches the clipboard
// or the Downloads folder by itself.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "engine/session/command.hpp"
#include "engine/session/host_desktop.hpp"
#include "engine/tools/run_tool.hpp"

namespace velmora::desktop {

using Bytes = std::vector<std::uint8_t>;

// What was read of the whole clipboard: the operations thread asks only
// which parts are there and how long the text is, and hands the rest back.
class ClipboardContents {
public:
    virtual ~ClipboardContents() = default;
    // An HTML fragment, RTF, spreadsheet data or a picture is there.
    virtual bool has_rich_parts() const = 0;
    // The text, empty when there is none.
    virtual const std::string& text() const = 0;
};

// What was copied: nothing, only text, a picture (DIB) or a file list.
struct NothingCopied {};
struct TextCopied {};
struct PictureCopied {
    Bytes dib;
};
struct FilesCopied {
    std::vector<std::filesystem::path> paths;  // at most 100
};
using Copied = std::variant<NothingCopied, TextCopied, PictureCopied, FilesCopied>;

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The clipboard's sequence number: it changes with every change of the clipboard.
    virtual std::uint32_t sequence() = 0;
    // The clipboard carries a marker asking monitors and history to leave it alone.
    virtual bool is_private_content() = 0;
    // Text up to its first NUL, at most 32,768 bytes.
    virtual Result<std::string> read_text() = 0;
    virtual Status write_text(std::string_view text) = 0;
    virtual Result<Copied> read_files_or_picture() = 0;
    virtual Result<std::unique_ptr<ClipboardContents>> read_contents() = 0;
    virtual Status write_picture(std::span<const std::uint8_t> dib) = 0;
    virtual Status write_contents(const ClipboardContents& contents) = 0;
    virtual Status write_file_list(const std::vector<std::filesystem::path>& paths) = 0;

    virtual Result<Bytes> dib_to_bmp_file(std::span<const std::uint8_t> dib) = 0;
    virtual Result<Bytes> bmp_file_to_dib(std::span<const std::uint8_t> file) = 0;
    // "Velmora clipboard {a}-{b}.vlclip".
    virtual std::string bundle_file_name(std::uint64_t a, std::uint64_t b) = 0;
    virtual Result<Bytes> encode_bundle(const ClipboardContents& contents) = 0;
    virtual Result<std::unique_ptr<ClipboardContents>> decode_bundle(std::span<const std::uint8_t> bundle) = 0;
    // A short summary of the parts present, for the person at the PC.
    virtual std::string describe_contents(const ClipboardContents& contents) = 0;
    // The names joined to `folder`, each a regular file or a folder that is not a link; the first
    // name that is neither fails.
    virtual Result<std::vector<std::filesystem::path>> clipboard_paths(const std::vector<std::string>& names,
                                                                       const std::filesystem::path& folder) = 0;
};

// The Host's file area for file transfer.
class FileArea {
public:
    virtual ~FileArea() = default;
    virtual const std::filesystem::path& root() const = 0;
    // One file operation (fileList ... fileRead); "Unsupported file operation" for any other command.
    virtual Result<json::Value> handle(const session::Command& command) = 0;
    // As handle, with a binary read's chunk as bytes beside the answer rather than in its "data".
    virtual Result<session::DataAnswer> answer(session::Command command) {
        Result<json::Value> value = handle(command);
        if (!value) return fail(std::move(value.error()));
        return session::DataAnswer{std::move(*value), std::nullopt};
    }
};

// What the operations thread is given to work with.
struct OperationServices {
    std::shared_ptr<Clipboard> clipboard;
    // Opens the file area in the signed-in user's Downloads folder.
    std::function<Result<std::unique_ptr<FileArea>>()> open_downloads_area;
    // How the Host shows the Viewer a folder of this machine: as the drive path its file requests
    // take (C:\Users\me for /home/me where / is C:), none where no drive holds it. Unset: as it is.
    std::function<std::optional<std::string>(const std::filesystem::path& local)> drive_path;
    // Where the PC side hands management requests: empty in the desktop
    // program, which offers no management.
    std::function<Result<json::Value>(const manage::Request&)> manage;
    // Tests put a recording stand-in here.
    std::function<Result<json::Value>(tools::ToolName)> run_tool = [](tools::ToolName tool) {
        return tools::run_tool(tool);
    };
};

}  // namespace velmora::desktop
