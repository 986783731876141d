/*
 * Fills lines greedily: a word joins the current line while the measured result still fits, and
 * otherwise starts the next one.
 */
#include "platform/x11/text_wrap.hpp"

#include <sstream>

namespace velmora::platform::x11 {

std::vector<std::string> wrap_text(const std::string& text, int width,
                                   const std::function<int(const std::string&)>& measure) {
    std::vector<std::string> lines;
    std::istringstream paragraphs(text);
    std::string paragraph;
    while (std::getline(paragraphs, paragraph)) {
        std::istringstream words(paragraph);
        std::string word, line;
        while (words >> word) {
            const std::string longer = line.empty() ? word : line + " " + word;
            // The check for an empty line lets an overlong word through and keeps a blank line
            // from being pushed before it.
            if (!line.empty() && measure(longer) > width) {
                lines.push_back(line);
                line = word;
            } else {
                line = longer;
            }
        }
        // A blank paragraph reaches this with no words and so stays as an empty line.
        lines.push_back(line);
    }
    return lines;
}

}  // namespace velmora::platform::x11
