#include "engine/manage/request.hpp"

#include <limits>

#include "engine/json/parser.hpp"

namespace velmora::manage {
namespace {

using json::Parser;

// Every member value was checked as JSON once already, when the command was
// read; these walks only interpret it, and their faults name no place.
Parser held(std::string_view text) { return Parser(text, json::Source::Held); }

Error value_error(const Parser& p) { return Error(p.error().message); }

bool read_text(Parser& p, std::string& out) {
    if (p.peek_ws() != '"') return p.invalid_type("a string");
    std::string_view s;
    std::string scratch;
    if (!p.parse_string(s, scratch)) return false;
    out.assign(s);
    return true;
}

template <class U>
bool read_unsigned(Parser& p, U& out, std::string_view expected) {
    const int c = p.peek_ws();
    if (c != '-' && (c < '0' || c > '9')) return p.invalid_type(expected);
    json::Number n;
    if (!p.parse_number(n)) return false;
    switch (n.kind) {
        case json::Number::Kind::Float: return p.fail_value(json::invalid_type_text(json::describe(n), expected));
        case json::Number::Kind::Signed:
            if (n.i != 0) return p.fail_value(json::invalid_value_text(json::describe(n), expected));
            out = 0;
            return true;
        case json::Number::Kind::Unsigned:
            if (n.u > std::numeric_limits<U>::max())
                return p.fail_value(json::invalid_value_text(json::describe(n), expected));
            out = static_cast<U>(n.u);
            return true;
    }
    return false;
}

// A value set's member: its name, its position (when taken), or an object
// whose one member is the name with null or an empty object.
template <std::size_t N>
bool read_choice(Parser& p, const std::array<std::string_view, N>& names, bool positions, std::size_t& out) {
    const int c = p.peek_ws();
    auto lookup = [&](std::string_view name) {
        for (std::size_t i = 0; i < N; ++i) {
            if (names[i] == name) {
                out = i;
                return true;
            }
        }
        return p.fail_value(json::unknown_variant_text(name, names.data(), N));
    };
    if (c == '"') {
        std::string name;
        return read_text(p, name) && lookup(name);
    }
    if (positions && (c == '-' || (c >= '0' && c <= '9'))) {
        json::Number n;
        if (!p.parse_number(n)) return false;
        if (n.kind == json::Number::Kind::Float)
            return p.fail_value(json::invalid_type_text(json::describe(n), "variant index"));
        if (n.kind == json::Number::Kind::Signed && n.i != 0) {
            return p.fail_value(
                json::invalid_value_text(json::describe(n), "variant index 0 <= i < " + std::to_string(N)));
        }
        const std::uint64_t at = n.kind == json::Number::Kind::Unsigned ? n.u : 0;
        if (at >= N) {
            return p.fail_value(
                json::invalid_value_text(json::describe(n), "variant index 0 <= i < " + std::to_string(N)));
        }
        out = static_cast<std::size_t>(at);
        return true;
    }
    if (c != '{') return p.invalid_type("variant identifier");
    if (!p.enter()) return false;
    p.bump();
    bool first = true, has = false;
    std::string_view key;
    std::string scratch;
    if (!p.object_next_key(first, has, key, scratch)) return false;
    if (!has) return p.fail_value(json::invalid_value_text("map with 0 members", "map with a single key"));
    const std::string name(key);
    if (!p.object_colon()) return false;
    const int inner = p.peek_ws();
    if (inner == 'n') {
        p.bump();
        if (!p.parse_ident("ull")) return false;
    } else if (inner == '{') {
        if (!p.enter()) return false;
        p.bump();
        bool f = true, h = false;
        std::string_view k;
        if (!p.object_next_key(f, h, k, scratch)) return false;
        if (h) return p.fail_value(json::invalid_type_text("map", "unit variant"));
        p.bump();
        p.leave();
    } else {
        return p.invalid_type("unit variant");
    }
    if (!p.object_next_key(first, has, key, scratch)) return false;
    if (has) return p.fail_value(json::invalid_value_text("map with more than one member", "map with a single key"));
    p.bump();
    p.leave();
    return lookup(name);
}

template <class E>
bool read_enum(Parser& p, E& out) {
    static constexpr auto names = json_enum_names(std::type_identity<E>{});
    std::size_t at = 0;
    if (!read_choice(p, names, true, at)) return false;
    out = static_cast<E>(at);
    return true;
}

bool read_texts(Parser& p, std::vector<std::string>& out) {
    if (p.peek_ws() != '[') return p.invalid_type("a sequence");
    if (!p.enter()) return false;
    p.bump();
    bool first = true, has = false;
    for (;;) {
        if (!p.array_next(first, has)) return false;
        if (!has) break;
        std::string s;
        if (!read_text(p, s)) return false;
        out.push_back(std::move(s));
    }
    p.bump();
    p.leave();
    return true;
}

bool read_data(Parser& p, std::size_t kind, RegistryValue& out) {
    switch (kind) {
        case 0: {
            Sz v;
            if (!read_text(p, v.text)) return false;
            out = std::move(v);
            return true;
        }
        case 1: {
            ExpandSz v;
            if (!read_text(p, v.text)) return false;
            out = std::move(v);
            return true;
        }
        case 2: {
            Dword v;
            if (!read_unsigned(p, v.number, "u32")) return false;
            out = v;
            return true;
        }
        case 3: {
            Qword v;
            if (!read_unsigned(p, v.number, "u64")) return false;
            out = v;
            return true;
        }
        default: {
            MultiSz v;
            if (!read_texts(p, v.strings)) return false;
            out = std::move(v);
            return true;
        }
    }
}

bool read_registry_value(Parser& p, RegistryValue& out) {
    const int c = p.peek_ws();
    if (c == '[') {
        if (!p.enter()) return false;
        p.bump();
        std::vector<std::size_t> elements;
        bool first = true, has = false;
        for (;;) {
            if (!p.array_next(first, has)) return false;
            if (!has) break;
            elements.push_back(p.index());
            if (!p.skip_value()) return false;
        }
        if (elements.size() != 2)
            return p.fail_value(json::invalid_length_text(elements.size(), "a registry value of 2 elements"));
        const std::size_t end = p.index();
        std::size_t kind = 0;
        p.seek(elements[0]);
        if (!read_choice(p, kRegistryKinds, true, kind)) return false;
        p.seek(elements[1]);
        if (!read_data(p, kind, out)) return false;
        p.seek(end);
        p.bump();
        p.leave();
        return true;
    }
    if (c != '{') return p.invalid_type("a registry value");
    if (!p.enter()) return false;
    p.bump();
    std::optional<std::size_t> kind;
    std::optional<std::size_t> data;  // where "data" starts
    bool first = true, has = false;
    std::string_view key;
    std::string scratch;
    for (;;) {
        if (!p.object_next_key(first, has, key, scratch)) return false;
        if (!has) break;
        const std::string name(key);
        if (!p.object_colon()) return false;
        if (name == "kind") {
            if (kind) return p.fail_value("duplicate field `kind`");
            std::size_t k = 0;
            if (!read_choice(p, kRegistryKinds, false, k)) return false;
            kind = k;
            if (data) {
                const std::size_t resume = p.index();
                p.seek(*data);
                if (!read_data(p, k, out)) return false;
                p.seek(resume);
            }
        } else if (name == "data") {
            if (data) return p.fail_value("duplicate field `data`");
            p.peek_ws();
            data = p.index();
            if (kind) {
                if (!read_data(p, *kind, out)) return false;
            } else if (!p.skip_value()) {
                return false;
            }
        } else if (!p.skip_value()) {
            return false;
        }
    }
    p.bump();
    p.leave();
    if (!kind) return p.fail_value("missing field `kind`");
    if (!data) return p.fail_value("missing field `data`");
    return true;
}

// One operation's members, each met at most once, by name.
class Fields {
public:
    explicit Fields(const std::vector<const RequestMember*>& rest) : rest_(rest) {}

    // Reads every known member with `read(name, parser)`; unknown ones are
    // skipped, a repeated known one refused.
    template <std::size_t N, class Read>
    Status each(const std::array<std::string_view, N>& names, std::array<bool, N>& seen, Read read) const {
        for (const RequestMember* m : rest_) {
            for (std::size_t i = 0; i < N; ++i) {
                if (m->name != names[i]) continue;
                if (seen[i]) return fail("duplicate field `" + std::string(names[i]) + "`");
                seen[i] = true;
                Parser p = held(m->value);
                if (!read(i, p)) return std::unexpected(value_error(p));
                break;
            }
        }
        return {};
    }

private:
    const std::vector<const RequestMember*>& rest_;
};

// Reads the members of `out`'s operation. `required` marks, by position in
// `names`, the members that must be met.
template <std::size_t N, class Read>
Status read_fields(const std::vector<const RequestMember*>& rest, const std::array<std::string_view, N>& names,
                   const std::array<bool, N>& required, Read read) {
    std::array<bool, N> seen{};
    if (Status s = Fields(rest).each(names, seen, read); !s) return s;
    for (std::size_t i = 0; i < N; ++i)
        if (required[i] && !seen[i]) return fail("missing field `" + std::string(names[i]) + "`");
    return {};
}

Result<Operation> read_operation(std::size_t op, const std::vector<const RequestMember*>& rest) {
    using A1 = std::array<std::string_view, 1>;
    using A2 = std::array<std::string_view, 2>;
    using A3 = std::array<std::string_view, 3>;
    using A4 = std::array<std::string_view, 4>;
    auto offset_only = [&](auto v) -> Result<Operation> {
        Status s = read_fields(rest, A1{"offset"}, {false}, [&](std::size_t, Parser& p) {
            return read_unsigned(p, v.offset, "u32");
        });
        if (!s) return std::unexpected(std::move(s.error()));
        return Operation(std::move(v));
    };
    auto name_only = [&](auto v, std::string_view key) -> Result<Operation> {
        Status s = read_fields(rest, A1{key}, {true}, [&](std::size_t, Parser& p) { return read_text(p, v.name); });
        if (!s) return std::unexpected(std::move(s.error()));
        return Operation(std::move(v));
    };
    auto path_only = [&](auto v) -> Result<Operation> {
        Status s = read_fields(rest, A1{"path"}, {true}, [&](std::size_t, Parser& p) { return read_text(p, v.path); });
        if (!s) return std::unexpected(std::move(s.error()));
        return Operation(std::move(v));
    };
    auto path_and_name = [&](auto v) -> Result<Operation> {
        Status s = read_fields(rest, A2{"path", "name"}, {true, true}, [&](std::size_t i, Parser& p) {
            return read_text(p, i == 0 ? v.path : v.name);
        });
        if (!s) return std::unexpected(std::move(s.error()));
        return Operation(std::move(v));
    };
    auto done = [](Status s, auto v) -> Result<Operation> {
        if (!s) return std::unexpected(std::move(s.error()));
        return Operation(std::move(v));
    };
    switch (op) {
        case 0: return offset_only(op::ProcessList{});
        case 1: {
            op::ProcessEnd v;
            Status s = read_fields(rest, A2{"pid", "name"}, {true, true}, [&](std::size_t i, Parser& p) {
                return i == 0 ? read_unsigned(p, v.pid, "u32") : read_text(p, v.name);
            });
            return done(std::move(s), std::move(v));
        }
        case 2: return offset_only(op::ServiceList{});
        case 3: {
            op::ServiceControl v;
            Status s = read_fields(rest, A2{"name", "action"}, {true, true}, [&](std::size_t i, Parser& p) {
                return i == 0 ? read_text(p, v.name) : read_enum(p, v.action);
            });
            return done(std::move(s), std::move(v));
        }
        case 4: return offset_only(op::AppList{});
        case 5: {
            op::AppUninstall v;
            Status s = read_fields(rest, A1{"id"}, {true}, [&](std::size_t, Parser& p) { return read_text(p, v.id); });
            return done(std::move(s), std::move(v));
        }
        case 6: return Operation(op::PrinterList{});
        case 7: return name_only(op::PrinterTestPage{}, "name");
        case 8: return name_only(op::PrinterClearQueue{}, "name");
        case 9: return name_only(op::PrinterSetDefault{}, "name");
        case 10: return Operation(op::SpoolerRestart{});
        case 11: {
            op::RegistryList v;
            Status s = read_fields(rest, A2{"path", "offset"}, {true, false}, [&](std::size_t i, Parser& p) {
                return i == 0 ? read_text(p, v.path) : read_unsigned(p, v.offset, "u32");
            });
            return done(std::move(s), std::move(v));
        }
        case 12: return path_and_name(op::RegistryRead{});
        case 13: {
            op::RegistrySet v;
            Status s = read_fields(rest, A3{"path", "name", "value"}, {true, true, true}, [&](std::size_t i, Parser& p) {
                return i == 0 ? read_text(p, v.path) : i == 1 ? read_text(p, v.name) : read_registry_value(p, v.value);
            });
            return done(std::move(s), std::move(v));
        }
        case 14: return path_and_name(op::RegistryDeleteValue{});
        case 15: return path_only(op::RegistryCreateKey{});
        case 16: return path_only(op::RegistryDeleteKey{});
        case 17: return Operation(op::CleanupScan{});
        case 18: {
            op::CleanupRun v;
            Status s = read_fields(rest, A1{"target"}, {true}, [&](std::size_t, Parser& p) {
                return read_enum(p, v.target);
            });
            return done(std::move(s), std::move(v));
        }
        case 19: {
            op::EventList v;
            Status s = read_fields(rest, A3{"log", "count", "offset"}, {true, true, false}, [&](std::size_t i, Parser& p) {
                return i == 0 ? read_enum(p, v.log) : read_unsigned(p, i == 1 ? v.count : v.offset, "u32");
            });
            return done(std::move(s), std::move(v));
        }
        case 20: {
            op::CommandStart v;
            Status s = read_fields(
                rest, A4{"shell", "text", "timeout", "script"}, {true, true, false, false}, [&](std::size_t i, Parser& p) {
                    switch (i) {
                        case 0: return read_enum(p, v.shell);
                        case 1: return read_text(p, v.text);
                        case 2: return read_unsigned(p, v.timeout, "u32");
                        default:
                            if (p.peek_ws() == 'n') {
                                p.bump();
                                return p.parse_ident("ull");
                            }
                            return read_text(p, v.script.emplace());
                    }
                });
            return done(std::move(s), std::move(v));
        }
        case 21: {
            op::CommandOutput v;
            Status s = read_fields(rest, A2{"runId", "offset"}, {true, true}, [&](std::size_t i, Parser& p) {
                return i == 0 ? read_text(p, v.run_id) : read_unsigned(p, v.offset, "u32");
            });
            return done(std::move(s), std::move(v));
        }
        default: {
            op::CommandCancel v;
            Status s = read_fields(rest, A1{"runId"}, {true}, [&](std::size_t, Parser& p) {
                return read_text(p, v.run_id);
            });
            return done(std::move(s), std::move(v));
        }
    }
}

template <class E>
void write_enum(json::Writer& w, E v) {
    w.string(json_enum_names(std::type_identity<E>{})[static_cast<std::size_t>(v)]);
}

void write_value(json::Writer& w, const RegistryValue& value) {
    w.begin_object();
    w.key("kind");
    w.string(kRegistryKinds[value.index()]);
    w.key("data");
    std::visit(
        [&w](const auto& v) {
            using V = std::remove_cvref_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Sz> || std::is_same_v<V, ExpandSz>) {
                w.string(v.text);
            } else if constexpr (std::is_same_v<V, MultiSz>) {
                w.begin_array();
                for (const std::string& s : v.strings) w.string(s);
                w.end_array();
            } else {
                w.unsigned_integer(v.number);
            }
        },
        value);
    w.end_object();
}

}  // namespace

Result<Request> deserialize_request(const std::vector<RequestMember>& members) {
    std::optional<std::size_t> op;
    std::vector<const RequestMember*> rest;
    rest.reserve(members.size());
    for (const RequestMember& m : members) {
        if (m.name != "op") {
            rest.push_back(&m);
            continue;
        }
        if (op) return fail("duplicate field `op`");
        Parser p = held(m.value);
        std::size_t at = 0;
        // "op" takes no object form: only a name or a position.
        const int c = p.peek_ws();
        if (c != '"' && c != '-' && (c < '0' || c > '9')) {
            p.invalid_type("variant identifier");
            return std::unexpected(value_error(p));
        }
        if (!read_choice(p, kOperationNames, true, at)) return std::unexpected(value_error(p));
        op = at;
    }
    if (!op) return fail("missing field `op`");
    auto operation = read_operation(*op, rest);
    if (!operation) return std::unexpected(std::move(operation.error()));
    return Request{std::move(*operation)};
}

void write_request_members(json::Writer& w, const Request& request) {
    w.key("op");
    w.string(request.op_name());
    std::visit(
        [&w](const auto& v) {
            using V = std::remove_cvref_t<decltype(v)>;
            auto text = [&w](std::string_view key, std::string_view s) {
                w.key(key);
                w.string(s);
            };
            auto number = [&w](std::string_view key, std::uint64_t n) {
                w.key(key);
                w.unsigned_integer(n);
            };
            if constexpr (std::is_same_v<V, op::ProcessList> || std::is_same_v<V, op::ServiceList> ||
                          std::is_same_v<V, op::AppList>) {
                number("offset", v.offset);
            } else if constexpr (std::is_same_v<V, op::ProcessEnd>) {
                number("pid", v.pid);
                text("name", v.name);
            } else if constexpr (std::is_same_v<V, op::ServiceControl>) {
                text("name", v.name);
                w.key("action");
                write_enum(w, v.action);
            } else if constexpr (std::is_same_v<V, op::AppUninstall>) {
                text("id", v.id);
            } else if constexpr (std::is_same_v<V, op::PrinterTestPage> || std::is_same_v<V, op::PrinterClearQueue> ||
                                 std::is_same_v<V, op::PrinterSetDefault>) {
                text("name", v.name);
            } else if constexpr (std::is_same_v<V, op::RegistryList>) {
                text("path", v.path);
                number("offset", v.offset);
            } else if constexpr (std::is_same_v<V, op::RegistryRead> || std::is_same_v<V, op::RegistryDeleteValue>) {
                text("path", v.path);
                text("name", v.name);
            } else if constexpr (std::is_same_v<V, op::RegistrySet>) {
                text("path", v.path);
                text("name", v.name);
                w.key("value");
                write_value(w, v.value);
            } else if constexpr (std::is_same_v<V, op::RegistryCreateKey> || std::is_same_v<V, op::RegistryDeleteKey>) {
                text("path", v.path);
            } else if constexpr (std::is_same_v<V, op::CleanupRun>) {
                w.key("target");
                write_enum(w, v.target);
            } else if constexpr (std::is_same_v<V, op::EventList>) {
                w.key("log");
                write_enum(w, v.log);
                number("count", v.count);
                number("offset", v.offset);
            } else if constexpr (std::is_same_v<V, op::CommandStart>) {
                w.key("shell");
                write_enum(w, v.shell);
                text("text", v.text);
                number("timeout", v.timeout);
                if (v.script) text("script", *v.script);
            } else if constexpr (std::is_same_v<V, op::CommandOutput>) {
                text("runId", v.run_id);
                number("offset", v.offset);
            } else if constexpr (std::is_same_v<V, op::CommandCancel>) {
                text("runId", v.run_id);
            }
        },
        request.operation);
}

}  // namespace velmora::manage
