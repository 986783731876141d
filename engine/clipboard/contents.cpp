#include "engine/clipboard/contents.hpp"

#include "engine/core/utf8.hpp"

namespace velmora::clipboard {

std::string describe_contents(const ClipboardContents& contents) {
    std::vector<std::string> parts;
    if (contents.text) {
        std::size_t characters = 0;
        for (std::size_t at = 0; at < contents.text->size(); ++characters) utf8::next(*contents.text, at);
        parts.push_back("text (" + std::to_string(characters) + " characters)");
    }
    if (contents.html || contents.rtf) parts.emplace_back("formatting");
    if (contents.spreadsheet) parts.emplace_back("spreadsheet cells");
    if (contents.picture) parts.push_back("a picture (" + std::to_string((contents.picture->size() + 1023) / 1024) + " KB)");
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += ", ";
        out += part;
    }
    return out;
}

}  // namespace velmora::clipboard
