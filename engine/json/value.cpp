/*
 * Implements lookups on a general JSON value and its conversion from and to text. Reading chooses
 * a branch by the first byte and recurses for elements and members; writing recurses the same way
 * over the stored kinds. Integers and floats stay distinct throughout, which the integer getters
 * and equality rely on.
 */
#include "engine/json/value.hpp"

namespace velmora::json {

std::optional<std::uint64_t> Value::as_u64() const noexcept {
    const Number* n = as_number();
    // The stored kind decides, not the amount: a float 5.0 gives nothing, as does a negative
    // integer.
    if (n == nullptr || n->kind != Number::Kind::Unsigned) return std::nullopt;
    return n->u;
}

std::optional<std::int64_t> Value::as_i64() const noexcept {
    const Number* n = as_number();
    if (n == nullptr) return std::nullopt;
    if (n->kind == Number::Kind::Signed) return n->i;
    // Non-negative integers are normally stored as unsigned, so they are accepted up to INT64_MAX.
    // 9223372036854775808 is one too many and gives nothing instead of wrapping to a negative.
    if (n->kind == Number::Kind::Unsigned && n->u <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(n->u);
    return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
    const Object* o = as_object();
    if (o == nullptr) return nullptr;
    auto it = o->find(key);
    // The pointer refers into the map, so it lasts only as long as that member does.
    return it == o->end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
    if (is_null()) v_ = Object{};
    // For a value that is neither null nor an object, `std::get` throws `std::bad_variant_access`.
    Object& o = std::get<Object>(v_);
    auto it = o.find(key);
    // A new member starts as null, so `v["a"]["b"] = 1` on a null `v` builds both objects on the
    // way.
    if (it == o.end()) it = o.emplace(std::string(key), Value{}).first;
    return it->second;
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

Object object(std::initializer_list<std::pair<const std::string, Value>> members) { return Object(members); }

// `out` is assigned only after the whole value was read, so a fault leaves it as it was.
bool Codec<Value>::read(Parser& p, Value& out) {
    int c = p.peek_ws();
    switch (c) {
        case -1: return p.fail_peek("EOF while parsing a value");
        case 'n': p.bump(); if (!p.parse_ident("ull")) return false; out = Value(); return true;
        case 't': p.bump(); if (!p.parse_ident("rue")) return false; out = Value(true); return true;
        case 'f': p.bump(); if (!p.parse_ident("alse")) return false; out = Value(false); return true;
        case '"': {
            std::string s;
            if (!Codec<std::string>::read(p, s)) return false;
            out = Value(std::move(s));
            return true;
        }
        case '[': {
            // The nesting limit also bounds the recursion of `read`. A fault returns without
            // `leave`, so a failed parser's level count is not restored.
            if (!p.enter()) return false;
            p.bump();
            Array items;
            bool first = true;
            for (;;) {
                bool has = false;
                if (!p.array_next(first, has)) return false;
                if (!has) break;
                Value v;
                if (!read(p, v)) return false;
                items.push_back(std::move(v));
            }
            p.bump();
            p.leave();
            out = Value(std::move(items));
            return true;
        }
        case '{': {
            if (!p.enter()) return false;
            p.bump();
            Object members;
            bool first = true;
            std::string scratch;
            for (;;) {
                bool has = false;
                std::string_view key;
                if (!p.object_next_key(first, has, key, scratch)) return false;
                if (!has) break;
                std::string name(key);
                Value v;
                if (!p.object_colon() || !read(p, v)) return false;
                // A repeated name replaces the earlier value: `{"a":1,"a":2}` keeps 2.
                members.insert_or_assign(std::move(name), std::move(v));
            }
            p.bump();
            p.leave();
            out = Value(std::move(members));
            return true;
        }
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                Number n;
                if (!p.parse_number(n)) return false;
                out = Value(n);
                return true;
            }
            return p.fail_peek("expected value");
    }
}

void Codec<Value>::write(Writer& w, const Value& v) {
    // `kind()` is the variant's index, so the enumerators of `Kind` must stay in the order of the
    // variant's alternatives; otherwise the dereferences below would hit null pointers.
    switch (v.kind()) {
        case Value::Kind::Null: w.null(); return;
        case Value::Kind::Bool: w.boolean(*v.as_bool()); return;
        case Value::Kind::Number: {
            const Number& n = *v.as_number();
            if (n.kind == Number::Kind::Unsigned) w.unsigned_integer(n.u);
            else if (n.kind == Number::Kind::Signed) w.signed_integer(n.i);
            else w.float_number(n.f);
            return;
        }
        case Value::Kind::String: w.string(*v.as_string()); return;
        case Value::Kind::Array:
            w.begin_array();
            for (const Value& item : *v.as_array()) write(w, item);
            w.end_array();
            return;
        case Value::Kind::Object:
            w.begin_object();
            for (const auto& [k, item] : *v.as_object()) {
                w.key(k);
                write(w, item);
            }
            w.end_object();
            return;
    }
}

}  // namespace velmora::json
