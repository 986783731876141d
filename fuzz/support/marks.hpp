#pragma once
// The stand-ins of a fuzz input: each mark, quotes included, becomes the JSON
// string of its text (an envelope the run signed, say), so that the fuzzer can
// place a valid signed request anywhere in its JSON.

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/json/value.hpp"

namespace velmora::fuzzing {

using Mark = std::pair<std::string_view, const std::string*>;

inline std::string replace_marks(std::string text, std::span<const Mark> marks) {
    for (const auto& [mark, replacement] : marks) {
        const std::string quoted = json::to_text(json::Value(*replacement));
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + quoted.size()))
            text.replace(at, mark.size(), quoted);
    }
    return text;
}

}  // namespace velmora::fuzzing
