#pragma once
// Offers of remote files on the X11 clipboard. X has no virtual files: the
// offer is a text/uri-list that is made only when a program asks for it. At
// that moment the offer's data object is driven as a pasting program drives
// it (the list, then each file's stream), the files land below the offer's
// paste folder under their own names, and the URIs of the offered items are
// the answer. Nothing is fetched before a paste.

#include <memory>
#include <string>

#include "engine/virtual_clipboard/clipboard_thread.hpp"
#include "platform/clipboard/x11_clipboard.hpp"

namespace velmora::platform::clipboard {

class X11OfferClipboard final : public velmora::virtual_clipboard::OfferClipboard {
public:
    static Result<std::unique_ptr<X11OfferClipboard>> open(const std::string& display);

    std::uint16_t register_format(std::string_view name) override;
    Result<std::uint32_t> set(std::shared_ptr<velmora::virtual_clipboard::VirtualDataObject> object) override;
    bool is_current(const velmora::virtual_clipboard::VirtualDataObject& object) override;
    void clear() override;

private:
    explicit X11OfferClipboard(std::unique_ptr<X11Clipboard> clipboard) : clipboard_(std::move(clipboard)) {}
    std::unique_ptr<X11Clipboard> clipboard_;
    const velmora::virtual_clipboard::VirtualDataObject* current_ = nullptr;
    std::uint64_t generation_ = 0;
};

// An offer clipboard on the X server `display`, as the clipboard thread takes it.
Result<std::unique_ptr<velmora::virtual_clipboard::OfferClipboard>> make_x11_offer_clipboard(const std::string& display);
// Makes the process's clipboard thread carry its offers on the X server `display` (DISPLAY
// when empty); called once by the program before its first offer.
void offer_on_x11(std::string display);

// The files of an offer below its paste folder, fetched through the data object as a
// pasting program would; the URI list of the offered items, or nothing when a step failed.
std::optional<std::string> materialize_offer(velmora::virtual_clipboard::VirtualDataObject& object);

}  // namespace velmora::platform::clipboard
