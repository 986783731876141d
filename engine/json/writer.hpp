#pragma once
// Compact JSON writing: no white space, the standard escapes, floats in their
// shortest form with a fraction or exponent ("30.0").

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::json {

class Writer {
public:
    Writer() { out_.reserve(128); }
    explicit Writer(std::size_t reserve) { out_.reserve(reserve); }

    const std::string& str() const noexcept { return out_; }
    std::string take() noexcept { return std::move(out_); }

    void null();
    void boolean(bool v);
    void unsigned_integer(std::uint64_t v);
    void signed_integer(std::int64_t v);
    // Non-finite values are written as null.
    void float_number(double v);
    void string(std::string_view v);
    // A value that is already JSON text.
    void raw(std::string_view json);

    void begin_object();
    void key(std::string_view name);
    void end_object();
    void begin_array();
    void end_array();

private:
    void separate() {
        if (need_comma_) out_.push_back(',');
        need_comma_ = true;
    }

    std::string out_;
    bool need_comma_ = false;
};

// Appends `v` as a JSON string literal.
void append_quoted(std::string& out, std::string_view v);

}  // namespace velmora::json
