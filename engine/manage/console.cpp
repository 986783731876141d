#include "engine/manage/console.hpp"

#include <iconv.h>

#include <cerrno>

#include "engine/core/utf8.hpp"

namespace velmora::manage {
namespace {

// The length of a UTF-8 sequence from its first byte; 1 for anything else.
std::size_t sequence_length(unsigned char b) {
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    return 1;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Whether `tail`, shorter than its character, can still become a valid UTF-8 character.
bool is_incomplete_character(std::string_view tail) {
    const auto b0 = static_cast<unsigned char>(tail[0]);
    const std::size_t need = sequence_length(b0);
    if (need == 1 || tail.size() >= need || b0 == 0xC0 || b0 == 0xC1 || b0 > 0xF4) return false;
    for (std::size_t i = 1; i < tail.size(); ++i)
        if (!is_continuation(static_cast<unsigned char>(tail[i]))) return false;
    if (tail.size() >= 2) {
        const auto b1 = static_cast<unsigned char>(tail[1]);
        if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F) || (b0 == 0xF0 && b1 < 0x90) ||
            (b0 == 0xF4 && b1 > 0x8F)) {
            return false;
        }
    }
    return true;
}

// How many bytes at the start of `bytes` are whole, valid UTF-8; `incomplete` when the rest is
// only the start of a character that more bytes may complete.
std::size_t valid_prefix(std::string_view bytes, bool& incomplete) {
    std::size_t at = 0;
    incomplete = false;
    while (at < bytes.size()) {
        const std::size_t from = at;
        if (utf8::next(bytes, at) != utf8::kIllFormed) continue;
        incomplete = is_incomplete_character(bytes.substr(from));
        return from;
    }
    return at;
}

struct IconvCloser {
    iconv_t cd;
    ~IconvCloser() {
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
};

}  // namespace

void append_console_output(ConsoleOutput& output, std::string_view piece) {
    std::lock_guard lock(output.lock);
    const std::size_t room =
        output.text.size() >= kConsoleOutputBytes ? 0 : kConsoleOutputBytes - output.text.size();
    if (piece.size() > room) output.truncated = true;
    output.text.append(piece.substr(0, room));
}

bool is_lead_byte(unsigned code_page, unsigned char b) noexcept {
    switch (code_page) {
        case 932: return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
        case 936:
        case 949:
        case 950: return b >= 0x81 && b <= 0xFE;
        default: return false;
    }
}

std::string decode_code_page(unsigned code_page, std::string_view bytes) {
    if (bytes.empty()) return {};
    const std::string name = "CP" + std::to_string(code_page);
    const IconvCloser cd{iconv_open("UTF-8", name.c_str())};
    if (cd.cd == reinterpret_cast<iconv_t>(-1)) return utf8::sanitized(bytes);
    std::string out;
    out.reserve(bytes.size() * 3);
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char buffer[1024];
    while (in_left > 0) {
        char* o = buffer;
        std::size_t o_left = sizeof buffer;
        const std::size_t r = iconv(cd.cd, &in, &in_left, &o, &o_left);
        out.append(buffer, static_cast<std::size_t>(o - buffer));
        if (r == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) continue;
            // A byte the page does not map, or a character cut short: one U+FFFD for its first byte.
            out += utf8::kReplacement;
            // glibc's CP949 reports a sequence it refused after taking its bytes in: nothing is
            // left to step over then.
            if (in_left == 0) break;
            ++in;
            --in_left;
            iconv(cd.cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    // Whatever the converter made is re-checked, so the text is always UTF-8.
    return utf8::sanitized(out);
}

std::string decode_console_output(OutputDecoder& decoder, std::string_view piece) {
    decoder.pending.append(piece);
    std::string bytes = std::move(decoder.pending);
    decoder.pending.clear();
    if (!decoder.code_page_mode) {
        bool incomplete = false;
        const std::size_t valid = valid_prefix(bytes, incomplete);
        if (valid == bytes.size()) return bytes;
        if (incomplete) {
            decoder.pending = bytes.substr(valid);
            bytes.resize(valid);
            return bytes;
        }
        decoder.code_page_mode = true;
    }
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (is_lead_byte(decoder.code_page, static_cast<unsigned char>(bytes[at]))) {
            if (at + 1 == bytes.size()) {
                decoder.pending = bytes.substr(at);
                break;
            }
            at += 2;
        } else {
            ++at;
        }
    }
    return decode_code_page(decoder.code_page, std::string_view(bytes).substr(0, at));
}

std::string finish_console_output(OutputDecoder& decoder) {
    std::string bytes = std::move(decoder.pending);
    decoder.pending.clear();
    std::size_t scalars = 0;
    if (!decoder.code_page_mode && utf8::count(bytes, scalars)) return bytes;
    return decode_code_page(decoder.code_page, bytes);
}

OutputChunk output_chunk(const ConsoleOutput& output, std::size_t offset) {
    const std::string& text = output.text;
    const std::size_t start = std::min(offset, text.size());
    std::size_t end = std::min(start + kOutputChunkBytes, text.size());
    const bool cut = start + kOutputChunkBytes < text.size();
    if ((cut || (!output.finished && !output.truncated)) && end > start) {
        // Back from the last byte over at most four continuation bytes to the character's first.
        std::size_t first = end - 1;
        for (int steps = 0; first > start && steps < 4 && is_continuation(static_cast<unsigned char>(text[first]));
             ++steps) {
            --first;
        }
        const bool found = !is_continuation(static_cast<unsigned char>(text[first]));
        if (found && first + sequence_length(static_cast<unsigned char>(text[first])) > end) end = first;
    }
    return OutputChunk{utf8::sanitized(std::string_view(text).substr(start, end - start)), end};
}

Error unknown_command_run_error(std::string_view reason) {
    return Error("Unknown command run", Error(std::string(reason)));
}

Result<std::uint32_t> parse_run_id(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return fail(unknown_command_run_error("cannot parse integer from empty string"));
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return fail(unknown_command_run_error("invalid digit found in string"));
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFULL) return fail(unknown_command_run_error("number too large to fit in target type"));
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace velmora::manage
