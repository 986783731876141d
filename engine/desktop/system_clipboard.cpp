#include "engine/desktop/system_clipboard.hpp"

#include <optional>

#include "engine/clipboard/bundle/bundle.hpp"
#include "engine/clipboard/clipboard.hpp"
#include "engine/clipboard/formats.hpp"

namespace velmora::desktop {

namespace cb = velmora::clipboard;

namespace {

const std::string kNoText;

// The record behind contents this clipboard made; contents from elsewhere carry their text alone.
cb::ClipboardContents record_of(const ClipboardContents& contents) {
    if (const auto* own = dynamic_cast<const SnapshotContents*>(&contents)) return own->record();
    cb::ClipboardContents r;
    if (!contents.text().empty()) r.text = contents.text();
    return r;
}

}  // namespace

bool SnapshotContents::has_rich_parts() const {
    return record_.html || record_.rtf || record_.spreadsheet || record_.picture;
}

const std::string& SnapshotContents::text() const { return record_.text ? *record_.text : kNoText; }

Result<cb::ClipboardBackend*> SystemClipboard::backend() {
    if (backend_ == nullptr) {
        if (!open_) return fail("The clipboard is not available on this Host");
        auto opened = open_();
        if (!opened) return fail(opened.error());
        backend_ = std::move(*opened);
    }
    return backend_.get();
}

std::uint32_t SystemClipboard::sequence() {
    auto b = backend();
    return b ? (*b)->sequence_number() : 0;
}

bool SystemClipboard::is_private_content() {
    auto b = backend();
    return b && cb::is_private_content(**b);
}

Result<std::string> SystemClipboard::read_text() {
    auto b = backend();
    if (!b) return fail(b.error());
    return cb::read_text(**b);
}

Status SystemClipboard::write_text(std::string_view text) {
    auto b = backend();
    if (!b) return fail(b.error());
    return cb::write_text(**b, text);
}

Result<Copied> SystemClipboard::read_files_or_picture() {
    auto b = backend();
    if (!b) return fail(b.error());
    auto kind = cb::read_files_or_picture(**b);
    if (!kind) return fail(kind.error());
    switch (kind->type) {
        case cb::ClipboardKind::Type::Files: {
            FilesCopied files;
            for (auto& f : kind->files) files.paths.emplace_back(std::move(f));
            return Copied{std::move(files)};
        }
        case cb::ClipboardKind::Type::Picture:
            return Copied{PictureCopied{std::move(kind->picture)}};
        case cb::ClipboardKind::Type::TextOnly:
            return Copied{TextCopied{}};
        case cb::ClipboardKind::Type::Empty:
            break;
    }
    return Copied{NothingCopied{}};
}

Result<std::unique_ptr<ClipboardContents>> SystemClipboard::read_contents() {
    auto b = backend();
    if (!b) return fail(b.error());
    auto record = cb::read_contents(**b);
    if (!record) return fail(record.error());
    return std::unique_ptr<ClipboardContents>(std::make_unique<SnapshotContents>(std::move(*record)));
}

Status SystemClipboard::write_picture(std::span<const std::uint8_t> dib) {
    auto b = backend();
    if (!b) return fail(b.error());
    return cb::write_picture(**b, Bytes(dib.begin(), dib.end()));
}

Status SystemClipboard::write_contents(const ClipboardContents& contents) {
    auto b = backend();
    if (!b) return fail(b.error());
    return cb::write_contents(**b, record_of(contents));
}

Status SystemClipboard::write_file_list(const std::vector<std::filesystem::path>& paths) {
    auto b = backend();
    if (!b) return fail(b.error());
    std::vector<std::string> list;
    list.reserve(paths.size());
    for (const auto& p : paths) list.push_back(p.string());
    return cb::write_file_list(**b, list);
}

Result<Bytes> SystemClipboard::dib_to_bmp_file(std::span<const std::uint8_t> dib) {
    return cb::dib_to_bmp_file(Bytes(dib.begin(), dib.end()));
}

Result<Bytes> SystemClipboard::bmp_file_to_dib(std::span<const std::uint8_t> file) {
    return cb::bmp_file_to_dib(Bytes(file.begin(), file.end()));
}

std::string SystemClipboard::bundle_file_name(std::uint64_t a, std::uint64_t b) {
    // The second number is the clipboard's 32-bit sequence number.
    return cb::bundle::file_name(a, static_cast<std::uint32_t>(b));
}

Result<Bytes> SystemClipboard::encode_bundle(const ClipboardContents& contents) {
    return cb::bundle::encode(record_of(contents));
}

Result<std::unique_ptr<ClipboardContents>> SystemClipboard::decode_bundle(std::span<const std::uint8_t> bundle) {
    auto record = cb::bundle::decode(Bytes(bundle.begin(), bundle.end()));
    if (!record) return fail(record.error());
    return std::unique_ptr<ClipboardContents>(std::make_unique<SnapshotContents>(std::move(*record)));
}

std::string SystemClipboard::describe_contents(const ClipboardContents& contents) {
    return cb::describe_contents(record_of(contents));
}

Result<std::vector<std::filesystem::path>> SystemClipboard::clipboard_paths(const std::vector<std::string>& names,
                                                                            const std::filesystem::path& folder) {
    std::optional<Error> error;
    cb::ClipboardPaths walk(folder, names, error);
    std::vector<std::filesystem::path> paths;
    while (auto next = walk.next()) paths.push_back(std::move(*next));
    if (error) return fail(std::move(*error));
    return paths;
}

}  // namespace velmora::desktop
