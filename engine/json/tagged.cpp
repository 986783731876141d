/*
 * Splits a tagged union into its tag and the places of its other values, in one forward pass.
 * `read_tagged_frame` looks at the opening bracket and hands over to the object or array reader,
 * which calls `read_tag` for the tag and skips the rest while noting offsets. Those offsets index
 * the parser's text, so they mean something only together with that text.
 */
#include "engine/json/tagged.hpp"

#include <string>

namespace velmora::json {
namespace {

std::string tag_fault(std::string_view what, std::string_view tag) {
    return std::string(what) + " `" + std::string(tag) + "`";
}

// Expects '{' read and its nesting level counted. In `{"a":1,"type":"x"}` with the tag "type", `a`
// is noted with offset 5 and the tag goes to `read_tag`.
bool read_object_frame(Parser& p, std::string_view tag, TagReader read_tag, std::size_t& index, TaggedFrame& frame) {
    frame.members.reserve(8);
    bool first = true, tagged = false;
    std::string scratch;
    for (;;) {
        bool has = false;
        std::string_view key;
        if (!p.object_next_key(first, has, key, scratch)) return false;
        if (!has) break;
        if (key == tag) {
            if (tagged) return p.fail_value(tag_fault("duplicate field", tag));
            tagged = true;
            if (!p.object_colon() || !read_tag(p, index)) return false;
            continue;
        }
        // The name is copied because `key` may point into `scratch`, which the next key reuses.
        frame.members.push_back(HeldMember{std::string(key), 0});
        if (!p.object_colon()) return false;
        frame.members.back().value = p.index();
        if (!p.skip_value()) return false;
    }
    p.bump();  // '}'
    p.leave();
    // A missing tag is known only once the object is closed, since it may be the last member.
    return tagged || p.fail_value(tag_fault("missing field", tag));
}

bool read_array_frame(Parser& p, std::string_view tag, TagReader read_tag, std::size_t& index, TaggedFrame& frame) {
    frame.object_form = false;
    bool first = true, has = false;
    if (!p.array_next(first, has)) return false;
    if (!has) {
        p.bump();  // ']'
        p.leave();
        return p.fail_value(tag_fault("missing field", tag));
    }
    // The first element is the tag, so it is not added to `elements`.
    if (!read_tag(p, index)) return false;
    for (;;) {
        if (!p.array_next(first, has)) return false;
        if (!has) break;
        frame.elements.push_back(p.index());
        if (!p.skip_value()) return false;
    }
    p.bump();  // ']'
    p.leave();
    return true;
}

}  // namespace

bool read_tag_name(Parser& p, std::span<const std::string_view> names, std::size_t& index) {
    const int c = p.peek_ws();
    if (c == -1) return p.fail_peek("EOF while parsing a value");
    if (c != '"') return p.invalid_type("variant identifier");
    std::string scratch;
    std::string_view name;
    if (!p.parse_string(name, scratch)) return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            // The position in `names` is the result, so the order of that list must match the
            // caller's numbering of variants.
            index = i;
            return true;
        }
    }
    return p.fail_value(unknown_variant_text(name, names.data(), names.size()));
}

bool read_tagged_frame(Parser& p, std::string_view tag, std::string_view expecting, TagReader read_tag,
                       std::size_t& index, TaggedFrame& frame) {
    const int c = p.peek_ws();
    if (c == -1) return p.fail_peek("EOF while parsing a value");
    if (c != '{' && c != '[') return p.invalid_type(expecting);
    // `enter` must come before `bump`, as it expects the bracket still unread; the frame readers
    // make the matching `leave`.
    if (!p.enter()) return false;
    p.bump();
    return c == '{' ? read_object_frame(p, tag, read_tag, index, frame) : read_array_frame(p, tag, read_tag, index, frame);
}

}  // namespace velmora::json
