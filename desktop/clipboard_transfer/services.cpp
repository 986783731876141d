#include "desktop/clipboard_transfer/services.hpp"

namespace velmora::desktop::clipboard_transfer {

std::mutex& clipboard_turn() {
    // Tasks may run side by side; the clipboard is opened for one operation at a time.
    static std::mutex m;
    return m;
}

}  // namespace velmora::desktop::clipboard_transfer
