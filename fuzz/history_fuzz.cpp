// History file contents through the splitter and redaction: every line is UTF-8, at most 200
// lines are kept, and a line in which nothing was hidden comes back as it was.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/core/utf8.hpp"
#include "engine/history/history.hpp"
#include "engine/history/redact.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    if (size < 1) return 0;
    const bool cut = (data[0] & 1) != 0;
    const char continuation = (data[0] & 2) != 0 ? '`' : '\\';
    const history::Lines lines = history::split_history(std::span(data + 1, size - 1), cut, continuation);
    if (lines.lines.size() > history::kLinesPerFile) std::abort();
    for (const std::string& line : lines.lines) {
        std::size_t scalars = 0;
        if (!utf8::count(line, scalars)) std::abort();
        const history::Redacted once = history::redact_line(line);
        if (!utf8::count(once.text, scalars)) std::abort();
        if (once.count == 0 && once.text != line) std::abort();
    }
    return 0;
}
