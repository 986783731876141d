#pragma once
// One registry hive: a tree of keys, each with its values, and the file form
// it is kept in. Key and value names keep their letter case and compare
// without it. A damaged file is refused whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::registry {

struct Value {
    std::string name;  // empty: the key's default value
    std::uint32_t type = 0;
    std::string data;  // the bytes as written
    friend bool operator==(const Value&, const Value&) = default;
};

struct Node {
    std::string name;
    std::vector<Value> values;  // in the order written
    std::vector<Node> subkeys;  // in the order created
    friend bool operator==(const Node&, const Node&) = default;

    Node* subkey(std::string_view name);
    const Node* subkey(std::string_view name) const;
    Value* value(std::string_view name);
    const Value* value(std::string_view name) const;
    // The key below this one along `path`; nothing when a name is missing.
    Node* find(const std::vector<std::string>& path);
    const Node* find(const std::vector<std::string>& path) const;
};

// Names are equal when they are equal with every letter lower-cased.
bool same_name(std::string_view a, std::string_view b);
// Orders names by their characters lower-cased: names that are the same_name
// sort side by side, neither before the other.
bool name_less(std::string_view a, std::string_view b);

// Keys nested deeper than this are refused, as Windows refuses them.
inline constexpr std::size_t kDepthLimit = 512;

// The file form: a header, then the root key, every key as its name, its
// values and its subkeys.
std::string write_hive(const Node& root);
// Refuses anything that write_hive would not have written: a bad header,
// counts past the end, names that are not UTF-8, hold a backslash (keys) or
// repeat a sibling's, nesting past the limit, and bytes after the root.
Result<Node> read_hive(std::string_view bytes);

}  // namespace velmora::registry
