#include "host/manage/registry.hpp"

#include <algorithm>

#include "engine/core/utf8.hpp"
#include "engine/core/utf16le.hpp"
#include "engine/manage/describe.hpp"

namespace velmora::manage {
namespace {

using registry::Store;

constexpr std::string_view kRootNames[] = {"HKLM", "HKU", "HKCR", "HKCU"};

Error windows_error(std::uint32_t status) { return registry::status_error(status); }

std::string without_trailing_nuls(std::string text) {
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

// The first `limit` characters of the text; whether more were left.
std::pair<std::string, bool> first_characters(std::string_view text, std::size_t limit) {
    std::size_t chars = 0, at = 0;
    while (at < text.size() && chars < limit) {
        utf8::next(text, at);
        ++chars;
    }
    return {std::string(text.substr(0, at)), at < text.size()};
}

std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size(); ++n) utf8::next(text, at);
    return n;
}

std::uint64_t little_endian(std::string_view data, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])) << (8 * i);
    return v;
}

std::string subkey_text(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        if (!out.empty()) out += '\\';
        out += n;
    }
    return out;
}

json::Value value_row(std::string_view name, const Result<RawRegistryValue>& value) {
    json::Value row = json::object({{"kind", "value"}, {"name", ellipsize(name, 1024)}});
    if (!value) {
        row["type"] = nullptr;
        row["error"] = value.error().message();
        return row;
    }
    auto [data, truncated] = registry_value_display(value->type, value->data, 200);
    row["type"] = registry_type_name(value->type);
    row["data"] = std::move(data);
    row["truncated"] = truncated;
    row["size"] = value->data.size();
    return row;
}

}  // namespace

std::string registry_path_text(const RegistryPath& path) {
    std::string out(kRootNames[static_cast<std::size_t>(path.root)]);
    if (!path.subkeys.empty()) out += "\\" + subkey_text(path.subkeys);
    return out;
}

std::string registry_type_name(std::uint32_t type) {
    switch (type) {
        case 0: return "REG_NONE";
        case 1: return "REG_SZ";
        case 2: return "REG_EXPAND_SZ";
        case 3: return "REG_BINARY";
        case 4: return "REG_DWORD";
        case 5: return "REG_DWORD_BIG_ENDIAN";
        case 6: return "REG_LINK";
        case 7: return "REG_MULTI_SZ";
        case 8: return "REG_RESOURCE_LIST";
        case 11: return "REG_QWORD";
        default: return "REG_TYPE_" + std::to_string(type);
    }
}

std::string registry_text_bytes(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        char32_t c = utf8::next(text, at);
        if (c == utf8::kIllFormed) c = 0xFFFD;
        auto put = [&out](std::uint32_t u) {
            out.push_back(static_cast<char>(u & 0xFF));
            out.push_back(static_cast<char>(u >> 8));
        };
        if (c >= 0x10000) {
            put(0xD800 + ((c - 0x10000) >> 10));
            put(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            put(c);
        }
    }
    out.append(2, '\0');
    return out;
}

Result<ResolvedRegistryPath> resolve_registry_path(const RegistryPath& path, const std::optional<std::string>& sid) {
    using registry::Predefined;
    ResolvedRegistryPath out;
    out.subkey = subkey_text(path.subkeys);
    switch (path.root) {
        case RegistryRoot::hklm: out.root = Predefined::local_machine; break;
        case RegistryRoot::hku: out.root = Predefined::users; break;
        case RegistryRoot::hkcr: out.root = Predefined::classes_root; break;
        case RegistryRoot::hkcu:
            if (!sid) return fail("No Windows user is signed in, so there is no HKCU");
            out.root = Predefined::users;
            out.subkey = out.subkey.empty() ? *sid : *sid + "\\" + out.subkey;
            break;
    }
    return out;
}

Result<registry::Key> open_registry_key(const Store& store, const registry::Key& root, std::string_view subkey,
                                        std::uint32_t access) {
    registry::Key key;
    if (std::uint32_t s = store.open_key(root, subkey, access, key); s != registry::kSuccess)
        return std::unexpected(windows_error(s));
    return key;
}

Result<registry::Key> open_registry_path(const Store& store, const RegistryPath& path,
                                         const std::optional<std::string>& sid, std::uint32_t access) {
    auto resolved = resolve_registry_path(path, sid);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    auto key = open_registry_key(store, Store::predefined(resolved->root), resolved->subkey,
                                 access | registry::kWow64_64Key);
    if (!key) return std::unexpected(Error(registry_path_text(path) + " cannot be opened", std::move(key.error())));
    return key;
}

Result<RawRegistryValue> read_registry_value(const Store& store, const registry::Key& key, std::string_view name) {
    for (int reads = 0; reads < 4; ++reads) {
        std::uint32_t type = 0, size = 0;
        if (std::uint32_t s = store.query_value(key, name, &type, nullptr, &size); s != registry::kSuccess)
            return std::unexpected(windows_error(s));
        if (size > kRegistryValueLimit) return fail("This value is too large to show");
        std::string buffer(size, '\0');
        std::uint32_t filled = size;
        const std::uint32_t s =
            store.query_value(key, name, &type, reinterpret_cast<std::uint8_t*>(buffer.data()), &filled);
        if (s == registry::kMoreData) continue;  // it grew between the two calls
        if (s != registry::kSuccess) return std::unexpected(windows_error(s));
        buffer.resize(std::min<std::size_t>(buffer.size(), filled));
        return RawRegistryValue{type, std::move(buffer)};
    }
    return fail("The value kept changing while it was read");
}

std::optional<std::string> read_registry_string(const Store& store, const registry::Key& key, std::string_view name) {
    auto value = read_registry_value(store, key, name);
    if (!value || (value->type != registry::kRegSz && value->type != registry::kRegExpandSz)) return std::nullopt;
    std::string text = without_trailing_nuls(utf8::utf16le_text(value->data));
    if (text.empty()) return std::nullopt;
    return text;
}

std::vector<std::string> registry_subkeys(const Store& store, const registry::Key& key, std::size_t limit) {
    std::vector<std::string> names;
    for (std::uint32_t i = 0; names.size() < limit; ++i) {
        std::string name;
        if (store.enum_key(key, i, 256, name) != registry::kSuccess) break;
        names.push_back(std::move(name));
    }
    return names;
}

std::pair<json::Value, bool> registry_value_display(std::uint32_t type, std::string_view data, std::size_t limit) {
    switch (type) {
        case registry::kRegSz:
        case registry::kRegExpandSz: {
            auto [shown, more] = first_characters(without_trailing_nuls(utf8::utf16le_text(data)), limit);
            return {json::Value(std::move(shown)), more};
        }
        case registry::kRegDword:
            if (data.size() >= 4) return {json::Value(little_endian(data, 4)), false};
            break;
        case 5:
            if (data.size() >= 4) {
                std::uint32_t v = 0;
                for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(data[i]);
                return {json::Value(v), false};
            }
            break;
        case registry::kRegQword:
            if (data.size() >= 8) return {json::Value(std::to_string(little_endian(data, 8))), false};
            break;
        case registry::kRegMultiSz: {
            const std::string text = utf8::utf16le_text(data);
            json::Array pieces;
            std::size_t used = 0;
            bool truncated = false;
            std::size_t from = 0;
            while (from <= text.size()) {
                const std::size_t cut = std::min(text.find('\0', from), text.size());
                const std::string_view piece = std::string_view(text).substr(from, cut - from);
                from = cut + 1;
                if (piece.empty()) continue;
                const std::size_t n = characters(piece);
                if (used + n > limit) {
                    truncated = true;
                    break;
                }
                used += n;
                pieces.emplace_back(std::string(piece));
            }
            return {json::Value(std::move(pieces)), truncated};
        }
        default: break;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t shown = std::min(data.size(), limit / 2);
    std::string hex;
    hex.reserve(shown * 2);
    for (std::size_t i = 0; i < shown; ++i) {
        hex.push_back(kHex[static_cast<unsigned char>(data[i]) >> 4]);
        hex.push_back(kHex[static_cast<unsigned char>(data[i]) & 0xF]);
    }
    return {json::Value(std::move(hex)), data.size() > shown};
}

Result<json::Value> registry_list(const Store& store, ManageState& state, std::string_view list_key,
                                  std::uint32_t offset, const RegistryPath& path, const std::optional<std::string>& sid) {
    return cached_page(state, list_key, offset, [&]() -> Result<std::vector<json::Value>> {
        auto key = open_registry_path(store, path, sid, registry::kRead);
        if (!key) return std::unexpected(std::move(key.error()));
        std::vector<std::pair<std::string, json::Value>> subkeys;
        for (std::string& name : registry_subkeys(store, *key, kListedSubkeys)) {
            json::Value row = json::object({{"kind", "key"}, {"name", name}});
            subkeys.emplace_back(std::move(name), std::move(row));
        }
        std::vector<std::pair<std::string, json::Value>> values;
        for (std::uint32_t i = 0; values.size() < kListedValues; ++i) {
            std::string name;
            if (store.enum_value(*key, i, 16384, name) != registry::kSuccess) break;
            values.emplace_back(std::move(name), json::Value());
        }
        sort_by_name(subkeys);
        sort_by_name(values);
        std::vector<json::Value> rows;
        rows.reserve(subkeys.size() + values.size());
        for (auto& [name, row] : subkeys) rows.push_back(std::move(row));
        for (auto& [name, row] : values) rows.push_back(value_row(name, read_registry_value(store, *key, name)));
        return rows;
    });
}

Result<json::Value> registry_read(const Store& store, const RegistryPath& path, std::string_view name,
                                  const std::optional<std::string>& sid) {
    auto key = open_registry_path(store, path, sid, registry::kRead);
    if (!key) return std::unexpected(std::move(key.error()));
    auto value = read_registry_value(store, *key, name);
    if (!value) return std::unexpected(Error("No value with that name", std::move(value.error())));
    auto [data, truncated] = registry_value_display(value->type, value->data, 16384);
    return json::Value(json::object({{"name", std::string(name)},
                                     {"type", registry_type_name(value->type)},
                                     {"data", std::move(data)},
                                     {"truncated", truncated},
                                     {"size", value->data.size()}}));
}

Result<json::Value> registry_set(const Store& store, const RegistryPath& path, std::string_view name,
                                 const RegistryValue& value, const std::optional<std::string>& sid) {
    if (path.subkeys.empty()) return fail("Values are not written to a root key");
    auto key = open_registry_path(store, path, sid, registry::kSetValue);
    if (!key) return std::unexpected(std::move(key.error()));
    std::uint32_t type = 0;
    std::string data;
    std::visit(
        [&](const auto& v) {
            using V = std::remove_cvref_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Sz>) {
                type = registry::kRegSz;
                data = registry_text_bytes(v.text);
            } else if constexpr (std::is_same_v<V, ExpandSz>) {
                type = registry::kRegExpandSz;
                data = registry_text_bytes(v.text);
            } else if constexpr (std::is_same_v<V, Dword>) {
                type = registry::kRegDword;
                for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>(v.number >> (8 * i) & 0xFF));
            } else if constexpr (std::is_same_v<V, Qword>) {
                type = registry::kRegQword;
                for (int i = 0; i < 8; ++i) data.push_back(static_cast<char>(v.number >> (8 * i) & 0xFF));
            } else {
                type = registry::kRegMultiSz;
                for (const std::string& s : v.strings) data += registry_text_bytes(s);
                data.append(2, '\0');
                if (v.strings.empty()) data.resize(2);
            }
        },
        value);
    if (std::uint32_t s = store.set_value(*key, name, type, data); s != registry::kSuccess)
        return std::unexpected(windows_error(s));
    return json::Value(json::object({{"written", true}}));
}

Result<json::Value> registry_delete_value(const Store& store, const RegistryPath& path, std::string_view name,
                                          const std::optional<std::string>& sid) {
    auto key = open_registry_path(store, path, sid, registry::kSetValue);
    if (!key) return std::unexpected(std::move(key.error()));
    if (std::uint32_t s = store.delete_value(*key, name); s != registry::kSuccess)
        return std::unexpected(Error("No value with that name", windows_error(s)));
    return json::Value(json::object({{"deleted", true}}));
}

Result<json::Value> registry_create_key(const Store& store, const RegistryPath& path,
                                        const std::optional<std::string>& sid) {
    if (path.subkeys.size() < 2) return fail("Keys are created at least two levels below the root");
    auto resolved = resolve_registry_path(path, sid);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    registry::Key key;
    std::uint32_t disposition = 0;
    if (std::uint32_t s = store.create_key(Store::predefined(resolved->root), resolved->subkey,
                                           registry::kRead | registry::kWow64_64Key, key, disposition);
        s != registry::kSuccess) {
        return std::unexpected(windows_error(s));
    }
    return json::Value(json::object({{"created", disposition == registry::kCreatedNewKey}}));
}

Result<json::Value> registry_delete_key(const Store& store, const RegistryPath& path,
                                        const std::optional<std::string>& sid) {
    if (path.subkeys.size() < 2)
        return fail(registry_path_text(path) + " is a root or hive key and is never deleted");
    auto key = open_registry_path(store, path, sid, registry::kRead);
    if (!key) return std::unexpected(std::move(key.error()));
    std::uint32_t subkeys = 0, values = 0;
    if (std::uint32_t s = store.query_info(*key, subkeys, values); s != registry::kSuccess)
        return std::unexpected(windows_error(s));
    if (subkeys > 0) {
        return fail("This key has " + std::to_string(subkeys) +
                    " subkey(s); delete those first (keys are never deleted recursively)");
    }
    auto resolved = resolve_registry_path(path, sid);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (std::uint32_t s = store.delete_key(Store::predefined(resolved->root), resolved->subkey, registry::kWow64_64Key);
        s != registry::kSuccess) {
        return std::unexpected(windows_error(s));
    }
    return json::Value(json::object({{"deleted", true}}));
}

}  // namespace velmora::manage

namespace velmora::os {

Status set_registry_string(const registry::Store& store, registry::Key& key, std::string_view name,
                           std::string_view text) {
    if (std::uint32_t s = store.set_value(key, name, registry::kRegSz, manage::registry_text_bytes(text));
        s != registry::kSuccess) {
        return std::unexpected(registry::status_error(s));
    }
    return {};
}

}  // namespace velmora::os
