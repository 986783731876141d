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

// Two siblings of one name, letter case aside.
template <class T>
bool has_repeat(const std::vector<T>& items) {
    std::vector<std::string> names;
    names.reserve(items.size());
    for (const T& x : items) names.push_back(utf8::lowered(x.name));
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) != names.end();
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
    bool text(std::string& out) {
        std::uint32_t n = 0;
        if (!u32(n) || bytes_.size() - at_ < n) return false;
        out.assign(bytes_.substr(at_, n));
        at_ += n;
        return true;
    }
    // A count of records each at least `least` bytes long, bounded by what is left.
    bool count(std::uint32_t& n, std::size_t least) { return u32(n) && n <= (bytes_.size() - at_) / least; }

    bool node(Node& out, std::size_t depth) {
        if (depth > kDepthLimit) return false;
        if (!text(out.name) || !json::is_utf8(out.name)) return false;
        if (depth > 0 && (out.name.empty() || out.name.find('\\') != std::string::npos)) return false;
        std::uint32_t values = 0;
        if (!count(values, 12)) return false;
        out.values.resize(values);
        for (Value& v : out.values) {
            if (!text(v.name) || !json::is_utf8(v.name) || !u32(v.type) || !text(v.data)) return false;
        }
        if (has_repeat(out.values)) return false;
        std::uint32_t keys = 0;
        if (!count(keys, 12)) return false;
        out.subkeys.resize(keys);
        for (Node& k : out.subkeys)
            if (!node(k, depth + 1)) return false;
        if (has_repeat(out.subkeys)) return false;
        return true;
    }
    bool at_end() const { return at_ == bytes_.size(); }
    void skip(std::size_t n) { at_ += n; }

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
    while (i < a.size() && j < b.size())
        if (utf8::to_lower(utf8::next(a, i)) != utf8::to_lower(utf8::next(b, j))) return false;
    return i == a.size() && j == b.size();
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
    Reader r(bytes);
    r.skip(kMagic.size());
    Node root;
    if (!r.node(root, 0) || !r.at_end()) return fail("The registry hive is damaged");
    return root;
}

}  // namespace velmora::registry
