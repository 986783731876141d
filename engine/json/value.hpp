#pragma once
// A general JSON value, for texts whose shape is not a fixed record. Objects
// keep their members sorted by name (a name given twice keeps its last value),
// so writing one gives the members in name order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/json/codec.hpp"

namespace velmora::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool v) : v_(v) {}
    Value(int v) : v_(from_signed(v)) {}
    Value(unsigned v) : v_(from_unsigned(v)) {}
    Value(long v) : v_(from_signed(v)) {}
    Value(unsigned long v) : v_(from_unsigned(v)) {}
    Value(long long v) : v_(from_signed(v)) {}
    Value(unsigned long long v) : v_(from_unsigned(v)) {}
    Value(double v) {
        Number n;
        n.kind = Number::Kind::Float;
        n.f = v;
        v_ = n;
    }
    Value(const Number& n) : v_(n) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    bool is_bool() const noexcept { return kind() == Kind::Bool; }
    bool is_number() const noexcept { return kind() == Kind::Number; }
    bool is_string() const noexcept { return kind() == Kind::String; }
    bool is_array() const noexcept { return kind() == Kind::Array; }
    bool is_object() const noexcept { return kind() == Kind::Object; }

    const bool* as_bool() const noexcept { return std::get_if<bool>(&v_); }
    const Number* as_number() const noexcept { return std::get_if<Number>(&v_); }
    const std::string* as_string() const noexcept { return std::get_if<std::string>(&v_); }
    const Array* as_array() const noexcept { return std::get_if<Array>(&v_); }
    const Object* as_object() const noexcept { return std::get_if<Object>(&v_); }
    Array* as_array() noexcept { return std::get_if<Array>(&v_); }
    Object* as_object() noexcept { return std::get_if<Object>(&v_); }
    // A number that is a JSON integer within u64.
    std::optional<std::uint64_t> as_u64() const noexcept;
    std::optional<std::int64_t> as_i64() const noexcept;

    // The member of an object, or nothing (also when this is not an object).
    const Value* find(std::string_view key) const;
    // Member access for building objects; turns a null value into an object.
    Value& operator[](std::string_view key);

    friend bool operator==(const Value& a, const Value& b);

private:
    template <class I>
    static Number from_signed(I v) {
        Number n;
        if (v < 0) {
            n.kind = Number::Kind::Signed;
            n.i = v;
        } else {
            n.u = static_cast<std::uint64_t>(v);
        }
        return n;
    }
    template <class I>
    static Number from_unsigned(I v) {
        Number n;
        n.u = v;
        return n;
    }

    std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

// Object building: json::object({{"type", "ready"}, {"screens", 2}}).
Object object(std::initializer_list<std::pair<const std::string, Value>> members);

template <>
struct Codec<Value> {
    static constexpr std::string_view expecting = "any valid JSON value";
    static bool read(Parser& p, Value& out);
    static void write(Writer& w, const Value& v);
};

// Compact text of a value, object members in name order.
inline std::string to_text(const Value& v) {
    Writer w;
    Codec<Value>::write(w, v);
    return w.take();
}

}  // namespace velmora::json
