// The product version of a program file on arbitrary bytes: the walk of a
// Windows executable's version resource and the ELF version note. Every read
// is checked against the bytes held (AddressSanitizer sees the buffer's exact
// end), and the work is bounded whatever the section or resource counts say.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/signature/product_name.hpp"
#include "host/update/product_version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    // A copy of exactly the input's size, so a read past it is caught.
    const std::vector<std::uint8_t> bytes(data, data + size);
    auto pe = update::read_product_version(bytes);
    auto checked = update::verify_installer_version(bytes, "1.2.3");
    if (!signature::is_elf(bytes)) {
        if (pe && !checked && pe->major == 1 && pe->minor == 2 && pe->patch == 3) std::abort();
    } else {
        auto note = signature::product_version_of(bytes);
        if (note.has_value() != (checked.has_value() || checked.error().message().starts_with("Installer version")))
            std::abort();
        (void)signature::product_name_of(bytes);
    }
    if (size >= 64) {
        const std::uint32_t sections = data[size - 1];
        (void)update::resource_file_offset(bytes, sections, data[0], 0x1000);
    }
    return 0;
}
