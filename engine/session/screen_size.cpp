#include "engine/session/screen_size.hpp"

namespace velmora::session {

Result<desktop::Size> size_from_value(const json::Value& value) {
    // Read again as held text, so that the error names what was wrong and not where.
    const std::string text = json::to_text(value);
    json::Parser held(text, json::Source::Held);
    desktop::Size size;
    if (!json::Codec<desktop::Size>::read(held, size) || !held.end()) return fail(held.error().text());
    return size;
}

}  // namespace velmora::session
