#pragma once
// The operations thread's clipboard over the clipboard module: the snapshot,
// picture, file-list and bundle operations run against one clipboard backend
// (the X server's in production), opened at the first use and kept.

#include <functional>
#include <memory>

#include "engine/clipboard/backend.hpp"
#include "engine/clipboard/contents.hpp"
#include "engine/desktop/clipboard_access.hpp"

namespace velmora::desktop {

// A whole clipboard record as the operations thread hands it back.
class SnapshotContents final : public ClipboardContents {
public:
    explicit SnapshotContents(clipboard::ClipboardContents record) : record_(std::move(record)) {}
    bool has_rich_parts() const override;
    const std::string& text() const override;
    const clipboard::ClipboardContents& record() const noexcept { return record_; }

private:
    clipboard::ClipboardContents record_;
};

class SystemClipboard final : public Clipboard {
public:
    using OpenBackend = std::function<Result<std::unique_ptr<clipboard::ClipboardBackend>>()>;
    // `open` is tried again at the next use while it fails.
    explicit SystemClipboard(OpenBackend open) : open_(std::move(open)) {}

    // 0 while the clipboard cannot be opened.
    std::uint32_t sequence() override;
    // False while the clipboard cannot be opened, as for a clipboard held by another program.
    bool is_private_content() override;
    Result<std::string> read_text() override;
    Status write_text(std::string_view text) override;
    Result<Copied> read_files_or_picture() override;
    Result<std::unique_ptr<ClipboardContents>> read_contents() override;
    Status write_picture(std::span<const std::uint8_t> dib) override;
    Status write_contents(const ClipboardContents& contents) override;
    Status write_file_list(const std::vector<std::filesystem::path>& paths) override;

    Result<Bytes> dib_to_bmp_file(std::span<const std::uint8_t> dib) override;
    Result<Bytes> bmp_file_to_dib(std::span<const std::uint8_t> file) override;
    std::string bundle_file_name(std::uint64_t a, std::uint64_t b) override;
    Result<Bytes> encode_bundle(const ClipboardContents& contents) override;
    Result<std::unique_ptr<ClipboardContents>> decode_bundle(std::span<const std::uint8_t> bundle) override;
    std::string describe_contents(const ClipboardContents& contents) override;
    Result<std::vector<std::filesystem::path>> clipboard_paths(const std::vector<std::string>& names,
                                                               const std::filesystem::path& folder) override;

private:
    Result<clipboard::ClipboardBackend*> backend();

    OpenBackend open_;
    std::unique_ptr<clipboard::ClipboardBackend> backend_;
};

}  // namespace velmora::desktop
