#include "desktop/clipboard_transfer/services.hpp"

#include <memory>

#include "platform/clipboard/x11_clipboard.hpp"

namespace velmora::desktop::clipboard_transfer {

std::mutex& clipboard_turn() {
    // Tasks may run side by side; the clipboard is opened for one operation at a time.
    static std::mutex m;
    return m;
}

std::function<Result<clipboard::ClipboardBackend*>()> desktop_clipboard() {
    struct Opened {
        std::mutex mutex;
        std::unique_ptr<clipboard::ClipboardBackend> backend;
    };
    auto opened = std::make_shared<Opened>();
    return [opened]() -> Result<clipboard::ClipboardBackend*> {
        std::lock_guard lock(opened->mutex);
        if (!opened->backend) {
            auto x11 = platform::clipboard::X11Clipboard::open(std::string());
            if (!x11) return fail(x11.error());
            opened->backend = std::move(*x11);
        }
        return opened->backend.get();
    };
}

}  // namespace velmora::desktop::clipboard_transfer
