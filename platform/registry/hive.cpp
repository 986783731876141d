#include "platform/registry/hive.hpp"

#include <algorithm>

#include "engine/core/utf8.hpp"
#include "engine/json/parser.hpp"

namespace velmora::registry {
namespace {

constexpr std::string_view kMagic = "VELMORA-HIVE-1\n";

void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

void put_text(std::string& out, std::string_view s) {
    put32(out, static_cast<std::uint32_t>(s.size()));
    out += s;
}

void write_node(std::string& out, const Node& n) {
    put_text(out, n.name);
    put32(out, static_cast<std::uint32_t>(n.values.size()));
    for (const Value& v : n.values) {
        put_text(out, v.name);
        put32(out, v.type);
        put_text(out, v.data);
    }
    put32(out, static_cast<std::uint32_t>(n.subkeys.size()));
    for (const Node& k : n.subkeys) write_node(out, k);
}

// Two siblings of one name, letter case aside. Sorts views of the names: none is copied.
bool has_repeat(std::vector<std::string_view>& names) {
    std::sort(names.begin(), names.end(), name_less);
    return std::adjacent_find(names.begin(), names.end(), same_name) != names.end();
}

class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    bool u32(std::uint32_t& v) {
        if (bytes_.size() - at_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes_[at_ + i])) << (8 * i);
        at_ += 4;
        return true;
    }
    bool text(std::string_view& out) {
        std::uint32_t n = 0;
        if (!u32(n) || bytes_.size() - at_ < n) return false;
        out = bytes_.substr(at_, n);
        at_ += n;
        return true;
    }
    // A count of records each at least `least` bytes long, bounded by what is left.
    bool count(std::uint32_t& n, std::size_t least) { return u32(n) && n <= (bytes_.size() - at_) / least; }

    // One key, named `name`, and everything below it. Without `out` the key is only checked,
    // keeping views of its names for the repeat check, which grow as its records are read, so
    // what a damaged file costs is set by the records it really holds, never by its counts.
    // With `out` the key is built from records checked before, whose counts are then true.
    bool node(Node* out, std::size_t depth, std::string_view& name) {
        if (depth > kDepthLimit) return false;
        if (!text(name) || !json::is_utf8(name)) return false;
        if (depth > 0 && (name.empty() || name.find('\\') != std::string_view::npos)) return false;
        if (out != nullptr) out->name.assign(name);
        std::uint32_t values = 0;
        if (!count(values, 12)) return false;
        if (out != nullptr) out->values.reserve(values);
        std::vector<std::string_view> names;
        for (std::uint32_t i = 0; i < values; ++i) {
            std::string_view value_name, data;
            std::uint32_t type = 0;
            if (!text(value_name) || !json::is_utf8(value_name) || !u32(type) || !text(data)) return false;
            if (out != nullptr) {
                out->values.push_back(Value{std::string(value_name), type, std::string(data)});
                continue;
            }
            // A run of one name, as the hole of a sparse file reads, ends at its second record.
            if (!names.empty() && same_name(names.back(), value_name)) return false;
            names.push_back(value_name);
        }
        if (out == nullptr && has_repeat(names)) return false;
        names = {};
        std::uint32_t keys = 0;
        if (!count(keys, 12)) return false;
        if (out != nullptr) out->subkeys.reserve(keys);
        for (std::uint32_t i = 0; i < keys; ++i) {
            std::string_view key_name;
            if (!node(out != nullptr ? &out->subkeys.emplace_back() : nullptr, depth + 1, key_name)) return false;
            if (out == nullptr) names.push_back(key_name);
        }
        return out != nullptr || !has_repeat(names);
    }
    bool at_end() const { return at_ == bytes_.size(); }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

template <class T, class Self>
auto* find_named(Self& items, std::string_view name) {
    auto it = std::find_if(items.begin(), items.end(), [&](const T& x) { return same_name(x.name, name); });
    return it == items.end() ? nullptr : &*it;
}

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        // Two ASCII letters, the usual case, compare in place: a key is found among its siblings
        // by this comparison, thousands of times over for a listing.
        const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
        if ((x | y) < 0x80) {
            const unsigned lower = x | 0x20u;
            if (x != y && (lower != (y | 0x20u) || lower < 'a' || lower > 'z')) return false;
            ++i;
            ++j;
            continue;
        }
        if (utf8::to_lower(utf8::next(a, i)) != utf8::to_lower(utf8::next(b, j))) return false;
    }
    return i == a.size() && j == b.size();
}

bool name_less(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const char32_t x = utf8::to_lower(utf8::next(a, i));
        const char32_t y = utf8::to_lower(utf8::next(b, j));
        if (x != y) return x < y;
    }
    return i == a.size() && j < b.size();
}

Node* Node::subkey(std::string_view n) { return find_named<Node>(subkeys, n); }
const Node* Node::subkey(std::string_view n) const { return find_named<Node>(subkeys, n); }
Value* Node::value(std::string_view n) { return find_named<Value>(values, n); }
const Value* Node::value(std::string_view n) const { return find_named<Value>(values, n); }

Node* Node::find(const std::vector<std::string>& path) {
    Node* at = this;
    for (const std::string& name : path)
        if ((at = at->subkey(name)) == nullptr) return nullptr;
    return at;
}

const Node* Node::find(const std::vector<std::string>& path) const { return const_cast<Node*>(this)->find(path); }

std::string write_hive(const Node& root) {
    std::string out(kMagic);
    write_node(out, root);
    return out;
}

Result<Node> read_hive(std::string_view bytes) {
    if (!bytes.starts_with(kMagic)) return fail("The registry hive is damaged");
    // The whole file is checked first; only a sound one is built, its counts then true.
    const std::string_view body = bytes.substr(kMagic.size());
    std::string_view name;
    Reader check(body);
    if (!check.node(nullptr, 0, name) || !check.at_end()) return fail("The registry hive is damaged");
    Reader build(body);
    Node root;
    if (!build.node(&root, 0, name)) return fail("The registry hive is damaged");
    return root;
}

}  // namespace velmora::registry
