#pragma once
// Typed reading and writing of JSON values.
//
// Every type read or written has a `Codec<T>` with
//   static bool read(Parser&, T&);        // false: the fault is in the parser
//   static void write(Writer&, const T&);
//   static constexpr std::string_view expecting;   // "u16", "a string", "struct X"
//
// Records declare their members once, next to the type, and get both:
//
//   struct Envelope { std::string payload; std::string signature; };
//   constexpr auto json_schema(std::type_identity<Envelope>) {
//       return json::record<Envelope>("struct Envelope",
//                                     json::field("payload", &Envelope::payload),
//                                     json::field("signature", &Envelope::signature));
//   }
//
// Reading rules: members match by exact name; unknown members are skipped; a
// member given twice fails ("duplicate field `x`"); the first missing required
// member in declared order fails ("missing field `x`"); std::optional members
// may be null or absent; members flagged `kDefault` may be absent and keep the
// record's initial value; the array form lists members in declared order and
// may stop early only where every member left out has `kDefault`.
//
// Enumerations declare their names, in order, next to the type:
//   constexpr std::array<std::string_view, 3> json_enum_names(std::type_identity<Quality>) { ... }
// and read as one of those strings (or a one-member object naming one).

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/json/parser.hpp"
#include "engine/json/writer.hpp"

namespace velmora::json {

template <class T>
struct Codec;

// ---------------------------------------------------------------- helpers

namespace detail {

inline bool value_start(Parser& p, int& c) {
    c = p.peek_ws();
    if (c == -1) return p.fail_peek("EOF while parsing a value");
    return true;
}

inline bool is_number_start(int c) { return c == '-' || (c >= '0' && c <= '9'); }

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else static_assert(sizeof(T) == 0, "use a fixed-width integer type");
}

// True for values a writer leaves out under kOmitEmpty. An enumeration is
// empty at its first value; a value without `empty()` (a nested record) never is.
template <class M>
bool is_empty_value(const M& v) {
    if constexpr (is_optional<M>::value) return !v.has_value();
    else if constexpr (std::is_same_v<M, bool>) return !v;
    else if constexpr (std::is_arithmetic_v<M> || std::is_enum_v<M>) return v == M{};
    else if constexpr (requires { v.empty(); }) return v.empty();
    else return false;
}

}  // namespace detail

// Stores a number into an integer of type T, with the texts of a value out of range.
template <class T>
bool number_to_integer(Parser& p, const Number& n, T& out) {
    constexpr std::string_view name = detail::integer_name<T>();
    switch (n.kind) {
        case Number::Kind::Unsigned:
            if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                out = static_cast<T>(n.u);
                return true;
            }
            return p.fail_value(invalid_value_text(describe(n), name));
        case Number::Kind::Signed:
            if constexpr (std::is_signed_v<T>) {
                if (n.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                    n.i <= static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
                    out = static_cast<T>(n.i);
                    return true;
                }
            }
            return p.fail_value(invalid_value_text(describe(n), name));
        case Number::Kind::Float: break;
    }
    return p.fail_value(invalid_type_text(describe(n), name));
}

// ---------------------------------------------------------------- scalars

template <>
struct Codec<bool> {
    static constexpr std::string_view expecting = "a boolean";
    static bool read(Parser& p, bool& out) {
        int c;
        if (!detail::value_start(p, c)) return false;
        if (c == 't') {
            p.bump();
            if (!p.parse_ident("rue")) return false;
            out = true;
            return true;
        }
        if (c == 'f') {
            p.bump();
            if (!p.parse_ident("alse")) return false;
            out = false;
            return true;
        }
        return p.invalid_type(expecting);
    }
    static void write(Writer& w, bool v) { w.boolean(v); }
};

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
struct Codec<T> {
    static constexpr std::string_view expecting = detail::integer_name<T>();
    static bool read(Parser& p, T& out) {
        int c;
        if (!detail::value_start(p, c)) return false;
        if (!detail::is_number_start(c)) return p.invalid_type(expecting);
        Number n;
        return p.parse_number(n) && number_to_integer(p, n, out);
    }
    static void write(Writer& w, T v) {
        if constexpr (std::is_signed_v<T>) w.signed_integer(v);
        else w.unsigned_integer(v);
    }
};

template <std::floating_point T>
struct Codec<T> {
    static constexpr std::string_view expecting = sizeof(T) == 4 ? "f32" : "f64";
    static bool read(Parser& p, T& out) {
        int c;
        if (!detail::value_start(p, c)) return false;
        if (!detail::is_number_start(c)) return p.invalid_type(expecting);
        Number n;
        if (!p.parse_number(n)) return false;
        switch (n.kind) {
            case Number::Kind::Unsigned: out = static_cast<T>(n.u); break;
            case Number::Kind::Signed: out = static_cast<T>(n.i); break;
            case Number::Kind::Float: out = static_cast<T>(n.f); break;
        }
        return true;
    }
    static void write(Writer& w, T v) { w.float_number(static_cast<double>(v)); }
};

template <>
struct Codec<std::string> {
    static constexpr std::string_view expecting = "a string";
    static bool read(Parser& p, std::string& out) {
        int c;
        if (!detail::value_start(p, c)) return false;
        if (c != '"') return p.invalid_type(expecting);
        std::string scratch;
        std::string_view s;
        if (!p.parse_string(s, scratch)) return false;
        if (s.data() == scratch.data()) out = std::move(scratch);
        else out.assign(s);
        return true;
    }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <class T>
struct Codec<std::optional<T>> {
    static constexpr std::string_view expecting = Codec<T>::expecting;
    static bool read(Parser& p, std::optional<T>& out) {
        if (p.peek_ws() == 'n') {
            p.bump();
            if (!p.parse_ident("ull")) return false;
            out.reset();
            return true;
        }
        T v{};
        if (!Codec<T>::read(p, v)) return false;
        out = std::move(v);
        return true;
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) Codec<T>::write(w, *v);
        else w.null();
    }
};

// ---------------------------------------------------------------- sources of members and elements

// The members of an object being read from the text, after its '{' (or,
// with `after_first`, after a first member that was read on its own).
class TextObject {
public:
    explicit TextObject(Parser& p, bool after_first = false) : p_(p), first_(!after_first) {}
    bool next(bool& has, std::string_view& key) { return p_.object_next_key(first_, has, key, scratch_); }
    // Moves the reading point to the value of the member just named.
    bool to_value() { return p_.object_colon(); }
    bool skip() { return p_.object_colon() && p_.skip_value(); }
    bool finish() { return p_.object_end(); }

private:
    Parser& p_;
    bool first_;
    std::string scratch_;
};

// A member that was read once and is held for reading as part of a record.
struct HeldMember {
    std::string key;
    std::size_t value = 0;  // where its value starts in the text
};

class HeldObject {
public:
    HeldObject(Parser& p, std::span<const HeldMember> members) : p_(p), members_(members) {}
    bool next(bool& has, std::string_view& key) {
        has = at_ < members_.size();
        if (has) key = members_[at_].key;
        return true;
    }
    bool to_value() {
        p_.seek(members_[at_++].value);
        return true;
    }
    bool skip() {
        ++at_;
        return true;
    }
    bool finish() { return true; }

private:
    Parser& p_;
    std::span<const HeldMember> members_;
    std::size_t at_ = 0;
};

// The elements of an array being read from the text, after its '[' (or,
// with `after_first`, after a first element that was read on its own).
class TextArray {
public:
    explicit TextArray(Parser& p, bool after_first = false) : p_(p), first_(!after_first) {}
    // Once the end is seen it stays seen; the ']' is read at that point.
    bool next(bool& has) {
        if (done_) {
            has = false;
            return true;
        }
        if (!p_.array_next(first_, has)) return false;
        if (!has) {
            done_ = true;
            p_.bump();
        }
        return true;
    }
    // After `wanted` elements were taken: refuses any more.
    bool finish(std::size_t wanted) {
        if (done_) return true;
        if (p_.source() == Source::Text) return p_.array_end();
        std::size_t extra = 0;
        for (;;) {
            bool has = false;
            if (!p_.array_next(first_, has)) return false;
            if (!has) break;
            if (!p_.skip_value()) return false;
            ++extra;
        }
        p_.bump();
        if (extra == 0) return true;
        return p_.fail_value(invalid_length_text(wanted + extra, elements_in_sequence(wanted)));
    }

private:
    Parser& p_;
    bool first_;
    bool done_ = false;
};

// Held elements, by where each starts in the text.
class HeldArray {
public:
    HeldArray(Parser& p, std::span<const std::size_t> elements) : p_(p), elements_(elements) {}
    bool next(bool& has) {
        has = at_ < elements_.size();
        if (has) p_.seek(elements_[at_++]);
        return true;
    }
    bool finish(std::size_t wanted) {
        if (at_ == elements_.size()) return true;
        return p_.fail_value(
            invalid_length_text(wanted + (elements_.size() - at_), elements_in_sequence(wanted)));
    }

private:
    Parser& p_;
    std::span<const std::size_t> elements_;
    std::size_t at_ = 0;
};

// ---------------------------------------------------------------- containers

template <class T>
struct Codec<std::vector<T>> {
    static constexpr std::string_view expecting = "a sequence";
    static bool read(Parser& p, std::vector<T>& out) {
        int c;
        if (!detail::value_start(p, c)) return false;
        if (c != '[') return p.invalid_type(expecting);
        if (!p.enter()) return false;
        p.bump();
        std::vector<T> items;
        TextArray src(p);
        for (;;) {
            bool has = false;
            if (!src.next(has)) return false;
            if (!has) break;
            T v{};
            if (!Codec<T>::read(p, v)) return false;
            items.push_back(std::move(v));
        }
        p.leave();
        out = std::move(items);
        return true;
    }
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& item : v) Codec<T>::write(w, item);
        w.end_array();
    }
};

// Maps keyed by text; a key given twice keeps its last value.
template <class T>
struct Codec<std::map<std::string, T, std::less<>>> {
    using Map = std::map<std::string, T, std::less<>>;
    static constexpr std::string_view expecting = "a map";
    static bool read(Parser& p, Map& out) {
        int c;
        if (!detail::value_start(p, c)) return false;
        if (c != '{') return p.invalid_type(expecting);
        if (!p.enter()) return false;
        p.bump();
        Map items;
        TextObject src(p);
        for (;;) {
            bool has = false;
            std::string_view key;
            if (!src.next(has, key)) return false;
            if (!has) break;
            std::string name(key);
            T v{};
            if (!src.to_value() || !Codec<T>::read(p, v)) return false;
            items.insert_or_assign(std::move(name), std::move(v));
        }
        if (!src.finish()) return false;
        p.leave();
        out = std::move(items);
        return true;
    }
    static void write(Writer& w, const Map& v) {
        w.begin_object();
        for (const auto& [k, item] : v) {
            w.key(k);
            Codec<T>::write(w, item);
        }
        w.end_object();
    }
};

// ---------------------------------------------------------------- enumerations

template <class E>
concept Enumeration = std::is_enum_v<E> && requires { json_enum_names(std::type_identity<E>{}); };

template <Enumeration E>
constexpr auto enum_names() {
    return json_enum_names(std::type_identity<E>{});
}

template <Enumeration E>
constexpr std::string_view enum_name(E v) {
    constexpr auto names = enum_names<E>();
    return names[static_cast<std::size_t>(v)];
}

template <Enumeration E>
struct Codec<E> {
    static constexpr auto names = enum_names<E>();
    static constexpr std::string_view expecting = "variant identifier";

    static bool lookup(Parser& p, std::string_view name, E& out) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) {
                out = static_cast<E>(i);
                return true;
            }
        }
        return p.fail_value(unknown_variant_text(name, names.data(), names.size()));
    }

    static bool read(Parser& p, E& out) {
        return p.source() == Source::Text ? read_text(p, out) : read_held(p, out);
    }

    static void write(Writer& w, E v) { w.string(enum_name(v)); }

private:
    // A name, or an object whose one member names it with a null value.
    static bool read_text(Parser& p, E& out) {
        int c;
        if (!detail::value_start(p, c)) return false;
        std::string scratch;
        std::string_view name;
        if (c == '"') return p.parse_string(name, scratch) && lookup(p, name, out);
        if (c != '{') return p.fail_peek("expected value");
        if (!p.enter()) return false;
        p.bump();
        if (!detail::value_start(p, c)) return false;
        if (c != '"') return p.invalid_type(expecting);
        if (!p.parse_string(name, scratch) || !lookup(p, name, out) || !p.object_colon()) return false;
        if (!detail::value_start(p, c)) return false;
        if (c != 'n') return p.invalid_type("unit");
        p.bump();
        if (!p.parse_ident("ull")) return false;
        c = p.peek_ws();
        if (c == '}') {
            p.bump();
            p.leave();
            return true;
        }
        return c == -1 ? p.fail("EOF while parsing an object") : p.fail("expected value");
    }

    // Held values also take an empty object as the member's value.
    static bool read_held(Parser& p, E& out) {
        int c;
        if (!detail::value_start(p, c)) return false;
        std::string scratch;
        std::string_view name;
        if (c == '"') return p.parse_string(name, scratch) && lookup(p, name, out);
        if (c != '{') return p.invalid_type("string or map");
        p.bump();
        bool first = true, has = false;
        std::string_view key;
        if (!p.object_next_key(first, has, key, scratch)) return false;
        if (!has) return p.fail_value(invalid_value_text("map", "map with a single key"));
        std::string variant(key);
        if (!p.object_colon()) return false;
        const std::size_t value_at = p.index();
        if (!p.skip_value()) return false;
        std::string_view other;
        if (!p.object_next_key(first, has, other, scratch)) return false;
        if (has) return p.fail_value(invalid_value_text("map", "map with a single key"));
        if (!lookup(p, variant, out)) return false;
        p.seek(value_at);
        c = p.peek_ws();
        if (c == 'n') return true;
        if (c == '{') {
            p.bump();
            if (p.peek_ws() == '}') return true;
            p.seek(value_at);
        }
        return p.invalid_type("unit");
    }
};

// ---------------------------------------------------------------- records

inline constexpr unsigned kRequired = 0;
// May be left out when read (both forms); keeps the record's initial value.
inline constexpr unsigned kDefault = 1u << 0;
// The writer leaves the member out when it is empty, false, zero or absent.
inline constexpr unsigned kOmitEmpty = 1u << 1;

template <class T, class M, class C>
struct Field {
    using record_type = T;
    using member_type = M;
    using codec = C;
    std::string_view name;
    M T::*member;
    unsigned flags;

    constexpr bool required_in_object() const {
        return (flags & kDefault) == 0 && !detail::is_optional<M>::value;
    }
    constexpr bool required_in_array() const { return (flags & kDefault) == 0; }
};

// A member read and written by `Codec<M>`, or by the codec given first.
template <class C = void, class T, class M>
constexpr auto field(std::string_view name, M T::*member, unsigned flags = kRequired) {
    using Used = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
    return Field<T, M, Used>{name, member, flags};
}

template <class T, class... F>
struct Schema {
    using record_type = T;
    static constexpr std::size_t size = sizeof...(F);
    static_assert(sizeof...(F) <= 64, "records hold at most 64 members");
    std::string_view expecting;  // "struct X", as faults name the record
    std::tuple<F...> fields;
    // Members the record does not name are refused instead of skipped.
    bool deny_unknown = false;
};

template <class T, class... F>
constexpr Schema<T, F...> record(std::string_view expecting, F... fields) {
    return Schema<T, F...>{expecting, std::tuple<F...>{fields...}};
}

// A record that refuses members it does not name ("unknown field `x`, expected one of …").
template <class T, class... F>
constexpr Schema<T, F...> strict_record(std::string_view expecting, F... fields) {
    return Schema<T, F...>{expecting, std::tuple<F...>{fields...}, true};
}

template <class T>
concept Record = requires { json_schema(std::type_identity<T>{}); };

template <Record T>
constexpr auto schema_of() {
    return json_schema(std::type_identity<T>{});
}

namespace detail {

template <class S, std::size_t... I>
int find_field(const S& s, std::string_view key, std::index_sequence<I...>) {
    int found = -1;
    (void)((std::get<I>(s.fields).name == key ? (found = static_cast<int>(I), true) : false) || ...);
    return found;
}

template <class S, class T, std::size_t... I>
bool read_field_at(Parser& p, const S& s, T& out, std::size_t index, std::index_sequence<I...>) {
    bool ok = false;
    (void)((I == index ? (ok = std::tuple_element_t<I, decltype(s.fields)>::codec::read(
                              p, out.*(std::get<I>(s.fields).member)),
                          true)
                       : false) ||
           ...);
    return ok;
}

}  // namespace detail

// Reads a record's members from `src` (TextObject or HeldObject) into `out`.
template <class S, class Src>
bool read_record_members(Parser& p, const S& s, typename S::record_type& out, Src& src) {
    constexpr auto indices = std::make_index_sequence<S::size>{};
    std::uint64_t seen = 0;
    for (;;) {
        bool has = false;
        std::string_view key;
        if (!src.next(has, key)) return false;
        if (!has) break;
        const int i = detail::find_field(s, key, indices);
        if (i < 0) {
            if (s.deny_unknown) {
                const auto names = std::apply([](const auto&... f) {
                    return std::array<std::string_view, S::size>{f.name...};
                }, s.fields);
                return p.fail_value(unknown_field_text(key, names.data(), names.size()));
            }
            if (!src.skip()) return false;
            continue;
        }
        const std::uint64_t bit = std::uint64_t{1} << i;
        if ((seen & bit) != 0) return p.fail_value("duplicate field `" + std::string(key) + "`");
        seen |= bit;
        if (!src.to_value() || !detail::read_field_at(p, s, out, static_cast<std::size_t>(i), indices)) return false;
    }
    if (!src.finish()) return false;
    bool ok = true;
    std::apply([&](const auto&... f) {
        std::size_t i = 0;
        (void)((f.required_in_object() && (seen & (std::uint64_t{1} << i)) == 0
                    ? (ok = p.fail_value("missing field `" + std::string(f.name) + "`"), true)
                    : (++i, false)) ||
               ...);
    }, s.fields);
    return ok;
}

// Reads a record's members by position from `src` (TextArray or HeldArray).
template <class S, class Src>
bool read_record_elements(Parser& p, const S& s, typename S::record_type& out, Src& src) {
    bool ok = true;
    std::size_t index = 0;
    std::apply([&](const auto&... f) {
        (void)((ok = [&](const auto& fd) {
                    using F = std::remove_cvref_t<decltype(fd)>;
                    bool has = false;
                    if (!src.next(has)) return false;
                    const std::size_t i = index++;
                    if (has) return F::codec::read(p, out.*(fd.member));
                    if (!fd.required_in_array()) return true;
                    return p.fail_value(invalid_length_text(i, with_elements(s.expecting, S::size)));
                }(f),
                !ok) ||
               ...);
    }, s.fields);
    return ok && src.finish(S::size);
}

// Writes the members in declared order, leaving out what the flags say.
template <class S>
void write_record_members(Writer& w, const S& s, const typename S::record_type& v) {
    std::apply([&](const auto&... f) {
        ([&](const auto& fd) {
            using F = std::remove_cvref_t<decltype(fd)>;
            const auto& m = v.*(fd.member);
            if ((fd.flags & kOmitEmpty) != 0 && detail::is_empty_value(m)) return;
            w.key(fd.name);
            F::codec::write(w, m);
        }(f), ...);
    }, s.fields);
}

template <Record T>
struct Codec<T> {
    static constexpr auto schema = schema_of<T>();
    static constexpr std::string_view expecting = schema.expecting;

    static bool read(Parser& p, T& out) {
        int c;
        if (!detail::value_start(p, c)) return false;
        if (c != '{' && c != '[') return p.invalid_type(expecting);
        if (!p.enter()) return false;
        p.bump();
        T v{};
        if (c == '{') {
            TextObject src(p);
            if (!read_record_members(p, schema, v, src)) return false;
        } else {
            TextArray src(p);
            if (!read_record_elements(p, schema, v, src)) return false;
        }
        p.leave();
        out = std::move(v);
        return true;
    }

    static void write(Writer& w, const T& v) {
        w.begin_object();
        write_record_members(w, schema, v);
        w.end_object();
    }
};

// ---------------------------------------------------------------- whole texts

// Reads one value of type T from the whole text: only white space may follow.
template <class T>
std::expected<T, Error> from_text(std::string_view text) {
    Parser p(text);
    T v{};
    if (!Codec<T>::read(p, v) || !p.end()) return std::unexpected(p.error());
    return v;
}

// The same, as a system error whose message ends with the place where reading stopped.
template <class T>
velmora::Result<T> read(std::string_view text) {
    auto r = from_text<T>(text);
    if (!r) return std::unexpected(r.error().to_error());
    return std::move(*r);
}

template <class T>
std::string to_text(const T& v) {
    Writer w;
    Codec<T>::write(w, v);
    return w.take();
}

}  // namespace velmora::json
