// The bundle decoder on arbitrary bytes: it fails with one of its own
// messages or gives a record of which every field keeps the filter's
// promises, read from the output alone.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/clipboard/bundle/bundle.hpp"
#include "engine/core/little_endian.hpp"
#include "fuzz/support/clipboard_references.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::clipboard;
    const Bytes bytes(data, data + size);
    auto decoded = bundle::decode(bytes);
    if (!decoded) {
        // These five messages are the whole set the harness allows, so a sixth message in the
        // decoder aborts here until it is listed too.
        const std::string& m = decoded.error().message();
        if (m != "Not a Velmora clipboard" && m != "Truncated clipboard" && m != "Clipboard text is not UTF-8" &&
            m != "A clipboard format appears twice" && m != "Nothing on that clipboard can be pasted here")
            std::abort();
        return 0;
    }
    const ClipboardContents& c = *decoded;
    // A successful decode has to carry something; an empty record counts as a failure of the
    // decoder.
    if (c.empty()) std::abort();
    if (c.text && c.text->find('\0') != std::string::npos) std::abort();
    if (c.html && !velmora::fuzzing::markup_is_safe(*c.html)) std::abort();
    if (c.spreadsheet && (!velmora::fuzzing::markup_is_safe(*c.spreadsheet) ||
                          velmora::fuzzing::find_lower(*c.spreadsheet, "<!doctype") ||
                          velmora::fuzzing::find_lower(*c.spreadsheet, "<!entity")))
        std::abort();
    if (c.rtf && !velmora::fuzzing::rtf_is_safe(*c.rtf)) std::abort();
    if (c.picture) {
        // A plain 40-byte header whose colour data fills the rest exactly.
        const Bytes& p = *c.picture;
        // The size test comes first, so the fixed-offset reads here and below stay inside the 40
        // header bytes.
        if (p.size() < 40 || velmora::get_le<std::uint32_t>(p.data()) != 40 || velmora::get_le<std::uint16_t>(p.data() + 12) != 1)
            std::abort();
        const auto width = velmora::get_le<std::uint32_t>(p.data() + 4);
        const auto height = static_cast<std::int32_t>(velmora::get_le<std::uint32_t>(p.data() + 8));
        const auto bits = velmora::get_le<std::uint16_t>(p.data() + 14);
        const auto compression = velmora::get_le<std::uint32_t>(p.data() + 16);
        const auto colours = velmora::get_le<std::uint32_t>(p.data() + 32);
        // At 8 bits or fewer a colour count of 0 means the full palette, so 4 bits gives 16
        // entries. Deeper pictures have just the entries they declare.
        const std::uint64_t entries = bits <= 8 ? (colours == 0 ? (1u << bits) : colours) : colours;
        // Rows are padded to 4 bytes: 3 pixels of 24 bits are 72 bits, which take 12 bytes.
        // Widening first keeps the product from wrapping.
        const std::uint64_t rows = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
        // A negative height marks a top-down picture. It is widened before the sign flips, because
        // the lowest 32-bit value has no positive counterpart.
        const std::uint64_t magnitude = height < 0 ? -static_cast<std::int64_t>(height) : height;
        // Compression 3 adds three 4-byte colour masks after the header. A 3 by 2 picture at 24
        // bits with no palette must be exactly 40 + 12 * 2 = 64 bytes.
        if (40 + (compression == 3 ? 12 : 0) + 4 * entries + rows * magnitude != p.size()) std::abort();
    }
    // What was decoded encodes again.
    if (!bundle::encode(c)) std::abort();
    return 0;
}
