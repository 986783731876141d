/*
 * Lays out a JSON value as indented text by walking it recursively and appending to one shared
 * string. Both public functions run the same walk; the size limit only decides when it gives up.
 */
#include "engine/json/pretty.hpp"

#include "engine/json/writer.hpp"

namespace velmora::json {

namespace {

// Stops adding once the text is past `limit`, so that a deep or large value costs no more.
void write_pretty(std::string& out, const Value& v, std::size_t depth, std::size_t limit) {
    if (out.size() > limit) return;
    const auto indent = [&out](std::size_t level) { out.append(2 * level, ' '); };
    if (const Array* a = v.as_array(); a != nullptr && !a->empty()) {
        out += "[\n";
        for (std::size_t i = 0; i < a->size(); ++i) {
            if (out.size() > limit) return;
            indent(depth + 1);
            write_pretty(out, (*a)[i], depth + 1, limit);
            out += i + 1 < a->size() ? ",\n" : "\n";
        }
        indent(depth);
        out += ']';
        return;
    }
    if (const Object* o = v.as_object(); o != nullptr && !o->empty()) {
        out += "{\n";
        // A map iterator gives no position, so the members still to come are counted down to leave
        // the last one without a comma.
        std::size_t left = o->size();
        for (const auto& [key, item] : *o) {
            if (out.size() > limit) return;
            indent(depth + 1);
            append_quoted(out, key);
            out += ": ";
            write_pretty(out, item, depth + 1, limit);
            out += --left > 0 ? ",\n" : "\n";
        }
        indent(depth);
        out += '}';
        return;
    }
    // Scalars and empty containers end here in compact form. A long string is appended whole, so
    // `out` may overshoot `limit`.
    out += to_text(v);
}

}  // namespace

std::string to_pretty_text(const Value& v) {
    std::string out;
    // No string is longer than `npos`, so the walk never stops early.
    write_pretty(out, v, 0, std::string::npos);
    return out;
}

std::optional<std::string> to_pretty_text(const Value& v, std::size_t limit) {
    std::string out;
    write_pretty(out, v, 0, limit);
    // The text only grows, so a walk that was cut short is always past `limit` here, and partial
    // text is never returned.
    if (out.size() > limit) return std::nullopt;
    return out;
}

}  // namespace velmora::json
