// The release-notes cleaner on arbitrary text: no crash, and what it gives
// keeps its promises: at most 24 lines and 1200 characters before the
// ellipsis, no control character but the line feed, no empty first or last
// line, never two empty lines in a row, and valid UTF-8.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/updates/manual.hpp"
#include "engine/core/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto cleaned = updates::clean_release_notes(text);
    if (!cleaned) return 0;
    std::string_view out = *cleaned;
    if (out.empty()) std::abort();
    if (out.ends_with("\u2026")) out.remove_suffix(3);
    std::size_t scalars = 0, lines = 1;
    bool previous_empty = false, line_empty = true;
    for (std::size_t at = 0; at < out.size();) {
        const char32_t c = utf8::next(out, at);
        if (c == utf8::kIllFormed) std::abort();
        ++scalars;
        if (c == '\n') {
            if (line_empty && (lines == 1 || previous_empty)) std::abort();
            previous_empty = line_empty;
            line_empty = true;
            ++lines;
        } else {
            if (utf8::is_control(c)) std::abort();
            line_empty = false;
        }
    }
    if (scalars > updates::kMaxNoteCharacters || lines > updates::kMaxNoteLines) std::abort();
    if (line_empty && cleaned->size() == out.size()) std::abort();  // an uncut text ends with a word
    return 0;
}
