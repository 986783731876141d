/*
 * Formats an error as a final report: its message, then its causes, nearest first. Platform codes
 * are left out, unlike in Error::chain().
 */
#include "engine/core/exit_report.hpp"

#include <vector>

namespace velmora {
namespace {
std::string indent_lines(const std::string& text, const std::string& pad) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        // The first line gets no pad here, since the caller has already written its prefix.
        if (c == '\n') out += pad;
    }
    return out;
}
}  // namespace

std::string exit_report(const Error& error) {
    std::string out = "Error: " + error.message();
    std::vector<const Error*> causes;
    for (const Error* c = error.cause(); c != nullptr; c = c->cause()) causes.push_back(c);
    if (!causes.empty()) {
        out += "\n\nCaused by:";
        for (std::size_t i = 0; i < causes.size(); ++i) {
            out += '\n';
            if (causes.size() == 1) {
                out += "    " + indent_lines(causes[i]->message(), "    ");
            } else {
                std::string index = std::to_string(i);
                // Right-aligns the index in five columns: 12 gets three spaces. With ": " the text
                // starts after seven, matching the pad below.
                out += std::string(index.size() < 5 ? 5 - index.size() : 0, ' ') + index + ": ";
                out += indent_lines(causes[i]->message(), std::string(7, ' '));
            }
        }
    }
    out += '\n';
    return out;
}

}  // namespace velmora
