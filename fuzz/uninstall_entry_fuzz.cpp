// The uninstaller chooser on uninstall entries as other programs write them: no crash, and
// whatever it chooses is a product code in its one form or an .exe program outside the shells.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/manage/apps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::manage;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Quiet command, uninstall command and key name, separated by NUL bytes.
    const auto first = text.find('\0');
    const auto second = first == std::string_view::npos ? first : text.find('\0', first + 1);
    UninstallEntry entry;
    entry.quiet = std::string(text.substr(0, first));
    if (first != std::string_view::npos) entry.uninstall = std::string(text.substr(first + 1, second - first - 1));
    entry.windows_installer = size > 0 && (data[0] & 1) != 0;
    const std::string key(second == std::string_view::npos ? std::string_view() : text.substr(second + 1));
    // Every Windows path names a file that exists: the chooser's own rules decide alone.
    const ProgramPlace place = [](std::string_view) { return std::optional<std::filesystem::path>("/bin/true"); };
    auto chosen = choose_uninstaller(entry, key, place);
    if (!chosen) return 0;
    if (const auto* msi = std::get_if<MsiProduct>(&*chosen)) {
        if (normalize_product_code(msi->code) != msi->code) std::abort();
    } else if (std::get<UninstallProgram>(*chosen).program != "/bin/true") {
        std::abort();
    }
    if (auto code = find_product_code(text); code && code->size() != 38) std::abort();
    return 0;
}
