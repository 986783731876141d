// The launcher reader of the shortcut move on arbitrary file text: no crash, nothing held
// beyond a small multiple of the input, an accepted text comes back unchanged, and a launcher
// pointed at the current Host reads again as what was set with its other lines kept.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shortcuts/desktop_entry.hpp"
#include "fuzz/held_memory.hpp"

using velmora::platform::shortcuts::DesktopEntry;
using velmora::platform::shortcuts::kMaxShortcutBytes;
namespace fuzzing = velmora::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::optional<DesktopEntry> entry;
    {
        fuzzing::HeldMemory held;
        entry = DesktopEntry::read(input);
        // The kept text and the three decoded values with their parts, each at most the input.
        fuzzing::check_held(held, size, 6);
    }
    if (!entry) return 0;
    if (size > kMaxShortcutBytes || entry->text() != input) std::abort();

    const std::string program = "/opt/velmora/Velmora Host/Velmora-Host";
    const std::string folder = " \\a$b`c\"d%e";  // every character either layer escapes
    const bool had_exec = entry->set_program(program);
    const bool had_path = entry->set_working_folder(folder);
    const bool had_icon = entry->set_icon(program);
    const std::string text = entry->text();
    if (text.size() > kMaxShortcutBytes) return 0;
    const auto again = DesktopEntry::read(text);
    if (!again) std::abort();
    if (had_exec && again->program() != program) std::abort();
    if (had_path && again->working_folder() != folder) std::abort();
    if (had_icon && again->icon() != program) std::abort();
    if (!had_exec && !again->program().empty()) std::abort();
    return 0;
}
