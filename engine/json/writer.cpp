#include "engine/json/writer.hpp"

#include <charconv>
#include <cmath>

#include "engine/json/parser.hpp"

namespace velmora::json {

void append_quoted(std::string& out, std::string_view v) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t start = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(v[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(v.data() + start, i - start);
        start = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(v.data() + start, v.size() - start);
    out.push_back('"');
}

void Writer::null() {
    separate();
    out_ += "null";
}

void Writer::boolean(bool v) {
    separate();
    out_ += v ? "true" : "false";
}

void Writer::unsigned_integer(std::uint64_t v) {
    separate();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::signed_integer(std::int64_t v) {
    separate();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::float_number(double v) {
    separate();
    if (!std::isfinite(v)) {
        out_ += "null";
        return;
    }
    out_ += format_float(v);
}

void Writer::string(std::string_view v) {
    separate();
    append_quoted(out_, v);
}

void Writer::raw(std::string_view json) {
    separate();
    out_ += json;
}

void Writer::begin_object() {
    separate();
    out_.push_back('{');
    need_comma_ = false;
}

void Writer::key(std::string_view name) {
    separate();
    append_quoted(out_, name);
    out_.push_back(':');
    need_comma_ = false;
}

void Writer::end_object() {
    out_.push_back('}');
    need_comma_ = true;
}

void Writer::begin_array() {
    separate();
    out_.push_back('[');
    need_comma_ = false;
}

void Writer::end_array() {
    out_.push_back(']');
    need_comma_ = true;
}

}  // namespace velmora::json
