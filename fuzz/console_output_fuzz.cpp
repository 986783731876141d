// The console output decoder fed random chunkings of random bytes under every code page it
// knows: the text is always UTF-8 and never longer than three bytes per byte read, and the
// pieces answered from a run's output never exceed their bound.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/core/utf8.hpp"
#include "engine/manage/console.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    if (size < 2) return 0;
    static constexpr unsigned kPages[] = {437, 850, 852, 866, 932, 936, 949, 950, 1252, 65001, 12345};
    const unsigned page = kPages[data[0] % std::size(kPages)];
    const std::uint8_t step = data[1];
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

    manage::OutputDecoder decoder(page);
    manage::ConsoleOutput output;
    std::size_t read = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        // Chunk lengths from 1 to 16, chosen by the input.
        const std::size_t length = std::min<std::size_t>(bytes.size() - at, 1 + (static_cast<std::uint8_t>(bytes[at]) ^ step) % 16);
        const std::string text = manage::decode_console_output(decoder, bytes.substr(at, length));
        read += length;
        std::size_t scalars = 0;
        if (!utf8::count(text, scalars)) std::abort();
        manage::append_console_output(output, text);
        at += length;
    }
    const std::string rest = manage::finish_console_output(decoder);
    std::size_t scalars = 0;
    if (!utf8::count(rest, scalars)) std::abort();
    manage::append_console_output(output, rest);
    if (output.text.size() > 3 * read + 3) std::abort();

    output.finished = (step & 1) != 0;
    for (std::size_t offset = 0; offset <= output.text.size();) {
        const manage::OutputChunk chunk = manage::output_chunk(output, offset);
        if (chunk.next > output.text.size() || chunk.next < offset) std::abort();
        if (chunk.next - offset > manage::kOutputChunkBytes) std::abort();
        if (!utf8::count(chunk.text, scalars)) std::abort();
        if (chunk.next == offset) break;
        offset = chunk.next;
    }
    return 0;
}
