/*
 * Puts a virtual data object on the X11 clipboard as a lazily made text/uri-list.
 * X11OfferClipboard::set hands X11Clipboard a callback that holds the object; the first request
 * for the list runs it on the clipboard's serving thread, where materialize_offer copies the
 * streams to disk through FileWriter and returns the URIs. The pointer and the ownership number
 * remembered by set let is_current tell whether that same offer still stands. offer_on_x11
 * registers the maker through which the clipboard thread gets such a clipboard.
 */
#include "platform/clipboard/x11_offer_clipboard.hpp"

#include <algorithm>
#include <fstream>
#include <limits>

namespace velmora::platform::clipboard {

namespace vc = velmora::virtual_clipboard;

namespace {

// Lets a stream's copy_to write straight into a file. The path is opened with trunc, so a file
// left there under the same name is replaced.
class FileWriter final : public vc::SequentialWriter {
public:
    explicit FileWriter(const std::filesystem::path& path) : out_(path, std::ios::binary | std::ios::trunc) {}
    bool good() const { return out_.good(); }
    vc::HResult write(const std::uint8_t* data, std::uint32_t size, std::uint32_t* written) override {
        out_.write(reinterpret_cast<const char*>(data), size);
        // The stream's state is sticky: after one failed write each later one fails too, and
        // `written` is left untouched.
        if (!out_) return vc::kAccessDenied;
        *written = size;
        return vc::kOk;
    }

private:
    std::ofstream out_;
};

}  // namespace

// Handles the entries in list order and gives up at the first failure; what was already written
// stays on disk, but no URI of it is returned.
std::optional<std::string> materialize_offer(vc::VirtualDataObject& object) {
    auto listed = vc::paste_list(*object.state());
    if (!listed) return std::nullopt;
    const std::vector<vc::PasteEntry>& entries = **listed;
    const std::filesystem::path root = object.state()->paste_folder / "files";
    std::string uris;
    std::error_code ec;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Only this copy gets slashes: "docs\a.txt" becomes files/docs/a.txt below the paste
        // folder. The unchanged name is still needed further down, where a backslash marks an
        // entry inside a folder.
        std::string relative = entries[i].name;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        const std::filesystem::path path = root / relative;
        if (entries[i].directory) {
            std::filesystem::create_directories(path, ec);
            if (ec) return std::nullopt;
        } else {
            // A file's parents are made here too, so the result does not depend on a folder being
            // listed before its files.
            std::filesystem::create_directories(path.parent_path(), ec);
            if (ec) return std::nullopt;
            // The position in the whole list selects the stream, so folders count as well: with a
            // folder at 0 and its file at 1, the file is asked for as 1.
            vc::FormatEtc format{object.formats().contents, vc::kAspectContent, static_cast<std::int32_t>(i),
                                 vc::kTymedIStream};
            vc::Medium medium;
            if (object.get_data(&format, medium).result != vc::kOk) return std::nullopt;
            // The copy runs to the end of the stream, and only if the file could be opened.
            // Differing read and written counts fail the whole offer.
            FileWriter writer(path);
            std::uint64_t read = 0, written = 0;
            if (!writer.good() || medium.stream->copy_to(&writer, std::numeric_limits<std::uint64_t>::max(), &read, &written) != vc::kOk ||
                read != written)
                return std::nullopt;
        }
        // The offered items themselves; what lies below a folder comes with it.
        if (entries[i].name.find('\\') == std::string::npos) uris += file_uri(path.string()) + "\r\n";
    }
    return uris;
}

Result<std::unique_ptr<X11OfferClipboard>> X11OfferClipboard::open(const std::string& display) {
    auto clipboard = X11Clipboard::open(display);
    if (!clipboard) return fail(std::move(clipboard.error()));
    return std::unique_ptr<X11OfferClipboard>(new X11OfferClipboard(std::move(*clipboard)));
}

std::uint16_t X11OfferClipboard::register_format(std::string_view name) {
    return static_cast<std::uint16_t>(clipboard_->register_format(name));
}

Result<std::uint32_t> X11OfferClipboard::set(std::shared_ptr<vc::VirtualDataObject> object) {
    // The clipboard keeps the object for as long as the offer is on it, as a pasting program may come.
    auto taken = clipboard_->offer_lazily("text/uri-list", [object]() -> std::optional<velmora::clipboard::Bytes> {
        // Runs at a paste, not in set; an empty result means the request gets no data.
        auto uris = materialize_offer(*object);
        if (!uris) return std::nullopt;
        return velmora::clipboard::Bytes(uris->begin(), uris->end());
    });
    if (!taken) return fail(std::move(taken.error()));
    // Kept for comparing addresses only and never dereferenced; the callback above holds the
    // reference that keeps the object alive.
    current_ = object.get();
    generation_ = *taken;
    return clipboard_->sequence_number();
}

bool X11OfferClipboard::is_current(const vc::VirtualDataObject& object) {
    // The address alone is not enough: another program may have taken the selection since, and
    // then the generation is no longer owned.
    return current_ == &object && clipboard_->owns(generation_);
}

void X11OfferClipboard::clear() {
    clipboard_->give_up();
    // From here is_current is false for every object, though give_up does not wait.
    current_ = nullptr;
}

Result<std::unique_ptr<vc::OfferClipboard>> make_x11_offer_clipboard(const std::string& display) {
    auto clipboard = X11OfferClipboard::open(display);
    if (!clipboard) return fail(std::move(clipboard.error()));
    return std::unique_ptr<vc::OfferClipboard>(std::move(*clipboard));
}

void offer_on_x11(std::string display) {
    // The maker owns its copy of the display name, as it can run after this call has returned.
    vc::set_clipboard_maker([display = std::move(display)] { return make_x11_offer_clipboard(display); });
}

}  // namespace velmora::platform::clipboard
