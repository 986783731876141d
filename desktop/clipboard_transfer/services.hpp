#pragma once
// What the clipboard transfers work with: the session's file transfers and this PC's clipboard,
// opened for one operation at a time.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop/transfers/transfers.hpp"
#include "engine/clipboard/backend.hpp"

namespace velmora::desktop::clipboard_transfer {

inline constexpr std::string_view kNoClipboard = "This computer's clipboard is not available";

struct ClipboardServices {
    transfers::TransferServices* transfers = nullptr;
    // This PC's clipboard; it fails when the desktop has none.
    std::function<Result<clipboard::ClipboardBackend*>()> clipboard;
};

// One clipboard operation at a time across the program's commands.
std::mutex& clipboard_turn();

// This PC's clipboard as the program uses it: its X display's, opened at the first use that
// finds it and kept from then on; a failure to open it is that use's error.
std::function<Result<clipboard::ClipboardBackend*>()> desktop_clipboard();

// Runs `use` on the clipboard in its turn.
template <class F>
auto with_clipboard(const ClipboardServices& s, F use) -> decltype(use(std::declval<clipboard::ClipboardBackend&>())) {
    if (!s.clipboard) return fail(std::string(kNoClipboard));
    Result<clipboard::ClipboardBackend*> backend = s.clipboard();
    if (!backend) return fail(std::move(backend.error()));
    std::lock_guard turn(clipboard_turn());
    return use(**backend);
}

}  // namespace velmora::desktop::clipboard_transfer
