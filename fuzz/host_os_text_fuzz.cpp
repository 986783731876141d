// The small readers of text that comes from outside the service or from a
// user's own files, on arbitrary bytes; the first byte chooses the reader:
//   0: a registry hive file (every root's values are read from one);
//   1: the wallpaper record "Saved" as its REG_SZ data (UTF-16LE), written in
//      the user's own hive and read back by the restore;
//   2: the output of the boot configuration tool.
// No crash, no leak, and a record the reader accepts reads back the same.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/clipboard/formats.hpp"
#include "engine/core/utf8.hpp"
#include "host/os/wallpaper.hpp"
#include "host/safemode/safemode.hpp"
#include "platform/registry/hive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            auto hive = registry::read_hive(bytes);
            if (hive) {
                auto again = registry::read_hive(registry::write_hive(*hive));
                if (!again || !(*again == *hive)) std::abort();
            }
            break;
        }
        case 1: {
            // The restore reads at most 32768 bytes and stops at the first 0 unit.
            if (bytes.size() > os::kMaxSavedBytes) break;
            const std::u16string units =
                clipboard::utf16_units(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            auto text = clipboard::utf16_to_utf8(units);
            if (!text) break;
            auto saved = os::parse_saved_wallpapers(*text);
            if (saved) {
                auto again = os::parse_saved_wallpapers(os::saved_wallpapers_json(*saved));
                if (!again || !(*again == *saved)) std::abort();
            }
            break;
        }
        default:
            (void)safemode::output_has_safe_boot(utf8::sanitized(bytes));
            break;
    }
    return 0;
}
